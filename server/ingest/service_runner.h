// The service runner: what sits between a service body and the Windows service control
// manager.
//
// serveUnder hands a ServiceHandler to the service dispatcher. When the system calls the
// service main function, the runner registers a control handler, starts the handler's Execute
// on a thread of its own and relays between the two sides: control requests from the control
// handler go to the body one at a time, each carrying the status last passed to the manager;
// status reports from the body go to SetServiceStatus. The control handler returns to the
// system once the relay has its request; for a stop, shutdown or interrogation only once the
// body has taken it and its answering report has gone to the manager, so the caller of
// ControlService gets that status back (stop pending after a stop). When Execute returns, the runner makes
// the final stopped report that carries the body's exit code.
//
// The Windows functions the runner needs come through ServiceDispatcher, so the same runner
// works over the real Win32 functions and over an in-process stand-in in tests.
//
// Threads: the dispatcher's thread (which also runs the control handler), the service main
// thread (the relay) and the body's thread. They meet only through hand-off queues.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "server/ingest/service_channel.h"

namespace tp::ingest {

// Service states (SERVICE_*).
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

// Control codes (SERVICE_CONTROL_*).
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlContinue = 3;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;

// Accepted-control bits (SERVICE_ACCEPT_*).
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;

inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kErrorServiceSpecificError = 1066;

// One report from the body to the service control manager.
struct StatusReport {
  uint32_t state = kServiceStopped;
  uint32_t accepts = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

// One control request from the manager to the body, with the status last passed to the
// manager (a stopped report with all else 0 before the first).
struct ControlRequest {
  uint32_t code = 0;
  uint32_t eventType = 0;
  uintptr_t eventData = 0;
  StatusReport current;
};

// What a body returns: the exit code and whether it is service-specific.
struct ExitPair {
  bool serviceSpecific = false;
  uint32_t code = 0;
  friend bool operator==(const ExitPair&, const ExitPair&) = default;
};

// The fields of the Win32 SERVICE_STATUS record, in its order.
struct ServiceStatus {
  uint32_t serviceType = 0;
  uint32_t currentState = 0;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// A service body.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the service until it stops. `args` are the start arguments; requests arrive on
  // `requests`; every report goes on `status`, which waits until the runner has taken it.
  virtual ExitPair Execute(const std::vector<std::string>& args,
                           Channel<ControlRequest>& requests, Channel<StatusReport>& status) = 0;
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
std::unique_ptr<ServiceDispatcher> platformDispatcher();

// The SERVICE_STATUS for a body's report.
ServiceStatus statusFor(const StatusReport& report);

// The runner's final stopped report for the body's exit pair: code 0 gives no error; a code
// that is not service-specific goes to win32ExitCode; a service-specific one gives 1066 and
// the code in serviceSpecificExitCode.
ServiceStatus finalStatus(const ExitPair& exit);

// Runs `handler` as the service `name` under `dispatcher` and returns once the service has
// stopped and the final report was made. The error is the dispatcher's when it could not
// start, or the control handler's registration failure.
Error serveUnder(ServiceDispatcher& dispatcher, const std::string& name, ServiceHandler& handler);

}  // namespace tp::ingest
