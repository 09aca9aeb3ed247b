// The service runner: what sits between a service body and the Windows service control
// manager.
//
// ServeUnder hands a ServiceHandler to the service dispatcher. When the system calls the
// service main function, the runner registers a control handler that passes each control
// request to the body through a ServiceLink (service_link.h), runs the handler's Execute on
// the service main thread, and passes the body's status reports to SetServiceStatus. When
// Execute returns, the runner makes the final stopped report that carries the body's exit
// code.
//
// The Windows functions the runner needs come through ServiceDispatcher, so the same runner
// works over the real Win32 functions and over an in-process stand-in in tests.
//
// Threads: the dispatcher's thread (which also runs the control handler) and the service main
// thread (the body and its reports). They meet only in the ServiceLink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "server/winsvc/service_link.h"
#include "server/winsvc/service_types.h"

namespace tp::winsvc {

// A service body.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the service until it stops. `args` are the start arguments; requests come from
  // `link.Receive` and every report goes to `link.Report`.
  virtual ExitPair Execute(const std::vector<std::string>& args, ServiceLink& link) = 0;
};

// The Windows service functions the runner calls, named after them. Strings are UTF-8 here;
// the Win32 implementation converts them to UTF-16.
class ServiceDispatcher {
 public:
  using StatusHandle = uintptr_t;
  using ServiceMain = std::function<void(std::vector<std::string> args)>;
  // (control code, event type, event data) -> the value returned to the system.
  using ControlHandler = std::function<uint32_t(uint32_t, uint32_t, uintptr_t)>;

  virtual ~ServiceDispatcher() = default;

  // Connects to the manager with a table of one service `name` whose service main is `main`,
  // and occupies the calling thread until the service has stopped.
  virtual Error StartServiceCtrlDispatcherW(const std::string& name, ServiceMain main) = 0;
  // Registers `handler` for the control requests of `name`; it is called on the dispatcher's
  // thread and stays callable until StartServiceCtrlDispatcherW returns.
  virtual Result<StatusHandle> RegisterServiceCtrlHandlerExW(const std::string& name,
                                                            ControlHandler handler) = 0;
  virtual Error SetServiceStatus(StatusHandle handle, const ServiceStatus& status) = 0;
};

// The dispatcher of this platform: the Win32 functions, or, where no Windows service control
// manager exists, one whose StartServiceCtrlDispatcherW fails saying so.
std::unique_ptr<ServiceDispatcher> PlatformDispatcher();

// The SERVICE_STATUS for a body's report.
ServiceStatus StatusFor(const StatusReport& report);

// The runner's final stopped report for the body's exit pair: code 0 gives no error; a code
// that is not service-specific goes to win32_exit_code; a service-specific one gives 1066 and
// the code in service_specific_exit_code.
ServiceStatus FinalStatus(const ExitPair& exit);

// Runs `handler` as the service `name` under `dispatcher` and returns once the service has
// stopped and the final report was made. The error is the dispatcher's when it could not
// start, or the control handler's registration failure.
Error ServeUnder(ServiceDispatcher& dispatcher, const std::string& name, ServiceHandler& handler);

}  // namespace tp::winsvc
