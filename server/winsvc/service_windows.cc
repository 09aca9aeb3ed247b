// Windows: the service dispatcher over the Win32 service functions, the Application event log,
// and how the process tells that the service control manager started it.
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/syserr/syserr.h"
#include "lib/syserr/utf16.h"
#include "server/winsvc/service.h"
#include "server/winsvc/service_body.h"
#include "server/winsvc/service_runner.h"

namespace tp::winsvc {

namespace {

class Win32Dispatcher final : public ServiceDispatcher {
 public:
  Win32Dispatcher() = default;
  Win32Dispatcher(const Win32Dispatcher&) = delete;
  Win32Dispatcher& operator=(const Win32Dispatcher&) = delete;

  Error StartServiceCtrlDispatcherW(const std::string& name, ServiceMain main) override {
    name_ = syserr::Widen(name);
    main_ = std::move(main);
    // The service main function gets no context from the system: it finds its way here.
    active_.store(this);
    SERVICE_TABLE_ENTRYW table[] = {{name_.data(), &Win32Dispatcher::SystemServiceMain},
                                    {nullptr, nullptr}};
    const BOOL ok = ::StartServiceCtrlDispatcherW(table);
    const DWORD code = ok ? 0 : ::GetLastError();
    active_.store(nullptr);
    if (!ok) {
      return syserr::SystemError(static_cast<int>(code));
    }
    return Error();
  }

  Result<StatusHandle> RegisterServiceCtrlHandlerExW(const std::string& name,
                                                    ControlHandler handler) override {
    // Kept until this object goes, after the dispatcher has returned: the system may call the
    // handler up to then.
    handler_ = std::make_unique<ControlHandler>(std::move(handler));
    const std::wstring wide = syserr::Widen(name);
    SERVICE_STATUS_HANDLE h =
        ::RegisterServiceCtrlHandlerExW(wide.c_str(), &Win32Dispatcher::HandlerEx, handler_.get());
    if (h == nullptr) {
      return syserr::LastSystemError();
    }
    return reinterpret_cast<StatusHandle>(h);
  }

  Error SetServiceStatus(StatusHandle handle, const ServiceStatus& status) override {
    SERVICE_STATUS s{};
    s.dwServiceType = status.service_type;
    s.dwCurrentState = status.current_state;
    s.dwControlsAccepted = status.controls_accepted;
    s.dwWin32ExitCode = status.win32_exit_code;
    s.dwServiceSpecificExitCode = status.service_specific_exit_code;
    s.dwCheckPoint = status.check_point;
    s.dwWaitHint = status.wait_hint;
    if (!::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &s)) {
      return syserr::LastSystemError();
    }
    return Error();
  }

 private:
  static void WINAPI SystemServiceMain(DWORD argc, LPWSTR* argv) {
    Win32Dispatcher* self = active_.load();
    if (self == nullptr) {
      return;
    }
    std::vector<std::string> args;
    args.reserve(argc);
    for (DWORD i = 0; i < argc; ++i) {
      args.push_back(syserr::Narrow(argv[i] == nullptr ? L"" : argv[i]));
    }
    self->main_(std::move(args));
  }

  static DWORD WINAPI HandlerEx(DWORD control, DWORD event_type, LPVOID event_data,
                                LPVOID context) {
    const auto& handler = *static_cast<ControlHandler*>(context);
    return handler(control, event_type, reinterpret_cast<uintptr_t>(event_data));
  }

  static inline std::atomic<Win32Dispatcher*> active_{nullptr};

  std::wstring name_;
  ServiceMain main_;
  std::unique_ptr<ControlHandler> handler_;
};

// Errors of the service in the Application log, under the service's name as the source.
class WindowsEventLog final : public ServiceEventLog {
 public:
  explicit WindowsEventLog(const std::string& source) : source_(syserr::Widen(source)) {}

  void ReportError(std::string_view message) override {
    HANDLE log = ::RegisterEventSourceW(nullptr, source_.c_str());
    if (log == nullptr) {
      return;  // nowhere else to say it
    }
    const std::wstring text = syserr::Widen(message);
    LPCWSTR strings[] = {text.c_str()};
    (void)::ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, kEventId, nullptr, 1, 0, strings, nullptr);
    ::DeregisterEventSource(log);
  }

 private:
  static constexpr DWORD kEventId = 1;
  std::wstring source_;
};

// The snapshot's entry for process `pid`, if it has one.
std::optional<PROCESSENTRY32W> FindProcess(HANDLE snapshot, DWORD pid) {
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) {
      return entry;
    }
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<ServiceDispatcher> PlatformDispatcher() {
  return std::make_unique<Win32Dispatcher>();
}

std::unique_ptr<ServiceEventLog> PlatformEventLog(const std::string& service_name) {
  return std::make_unique<WindowsEventLog>(service_name);
}

bool RunningAsService() {
  // The service control manager (services.exe) is the parent of every service process it
  // starts. Asking the dispatcher instead would hold a console start for seconds, and other
  // signs (session 0, the SERVICE group) do not hold on every Windows-like system.
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return false;
  }
  bool service = false;
  if (auto self = FindProcess(snapshot, ::GetCurrentProcessId())) {
    // No entry: the parent has ended, and the manager never does.
    if (auto parent = FindProcess(snapshot, self->th32ParentProcessID)) {
      service = IsServiceManagerImage(syserr::Narrow(parent->szExeFile));
    }
  }
  ::CloseHandle(snapshot);
  return service;
}

}  // namespace tp::winsvc
