// Windows: the service management commands' view of the service control manager, over the
// Win32 functions with UTF-16 strings.
#include <windows.h>

#include <string>

#include "lib/paths/paths.h"
#include "lib/syserr/syserr.h"
#include "lib/syserr/utf16.h"
#include "server/winsvc/service_control.h"

namespace tp::winsvc {

namespace {

SC_HANDLE ToNative(ScHandle h) { return reinterpret_cast<SC_HANDLE>(h); }
ScHandle FromNative(SC_HANDLE h) { return reinterpret_cast<ScHandle>(h); }

class Win32ServiceManager final : public ServiceManager {
 public:
  Result<std::string> GetModuleFileNameW() override {
    // Starts at MAX_PATH wide characters, 260.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n =
          ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (n == 0) {
        // Zero means failure; LastSystemError reads the thread's last error, so nothing may run
        // between the call and here.
        return syserr::LastSystemError();
      }
      // A path that fills the buffer may have been cut off.
      if (n < path.size()) {
        // n excludes the terminating null, so resizing to n drops the unused tail before
        // syserr::Narrow converts the text.
        path.resize(n);
        return syserr::Narrow(path);
      }
      // A full buffer means the path may be longer, so the buffer doubles and the call repeats:
      // 260, 520, 1040 characters, until n is below the size.
      path.resize(path.size() * 2);
    }
  }

  // No Win32 call is made here; the answer is whatever paths::MakeAbsolute returns, errors
  // included.
  Result<std::string> GetFullPathNameW(std::string_view path) override {
    // GetFullPathNameW, then the clean form.
    return paths::MakeAbsolute(path);
  }

  Result<ScHandle> OpenSCManagerW(uint32_t desired_access) override {
    // Null machine and database names open the local machine's active services database.
    SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, desired_access);
    if (h == nullptr) {
      return syserr::LastSystemError();
    }
    return FromNative(h);
  }

  Result<ScHandle> OpenServiceW(ScHandle manager, const std::string& name,
                               uint32_t desired_access) override {
    const std::wstring wide = syserr::Widen(name);
    // wide lives until the end of the method, so the pointer handed to the call stays valid
    // throughout.
    SC_HANDLE h = ::OpenServiceW(ToNative(manager), wide.c_str(), desired_access);
    if (h == nullptr) {
      return syserr::LastSystemError();
    }
    return FromNative(h);
  }

  Result<ScHandle> CreateServiceW(ScHandle manager, const ServiceRegistration& reg) override {
    const std::wstring name = syserr::Widen(reg.service_name);
    const std::wstring display = syserr::Widen(reg.display_name);
    const std::wstring command_line = syserr::Widen(reg.binary_path_name);
    // The null arguments leave out load order group, tag, dependencies, account and password, so
    // the service runs as LocalSystem. The binary path is passed exactly as given, so any quoting
    // must already be in binary_path_name.
    SC_HANDLE h = ::CreateServiceW(ToNative(manager), name.c_str(), display.c_str(),
                                   reg.desired_access, reg.service_type, reg.start_type,
                                   reg.error_control, command_line.c_str(), nullptr, nullptr,
                                   nullptr, nullptr, nullptr);
    if (h == nullptr) {
      return syserr::LastSystemError();
    }
    return FromNative(h);
  }

  Error ChangeServiceConfig2W(ScHandle service, uint32_t info_level,
                             const std::string& description) override {
    // Not const, because lpDescription takes a mutable wide pointer; text outlives the call that
    // reads it.
    std::wstring text = syserr::Widen(description);
    SERVICE_DESCRIPTIONW info{};
    info.lpDescription = text.data();
    if (!::ChangeServiceConfig2W(ToNative(service), info_level, &info)) {
      return syserr::LastSystemError();
    }
    return Error();
  }

  Error DeleteService(ScHandle service) override {
    // This only marks the service for deletion; the system removes it once every handle to it is
    // closed.
    if (!::DeleteService(ToNative(service))) {
      return syserr::LastSystemError();
    }
    return Error();
  }

  Error StartServiceW(ScHandle service) override {
    // Starts with no arguments.
    if (!::StartServiceW(ToNative(service), 0, nullptr)) {
      return syserr::LastSystemError();
    }
    return Error();
  }

  Result<ServiceStatus> ControlService(ScHandle service, uint32_t control) override {
    SERVICE_STATUS s{};
    if (!::ControlService(ToNative(service), control, &s)) {
      return syserr::LastSystemError();
    }
    // Filled field by field only on success; a failed control yields the error and no status.
    ServiceStatus out;
    out.service_type = s.dwServiceType;
    out.current_state = s.dwCurrentState;
    out.controls_accepted = s.dwControlsAccepted;
    out.win32_exit_code = s.dwWin32ExitCode;
    out.service_specific_exit_code = s.dwServiceSpecificExitCode;
    out.check_point = s.dwCheckPoint;
    out.wait_hint = s.dwWaitHint;
    return out;
  }

  // The handle must not be used after this; any failure of the close is not reported.
  void CloseServiceHandle(ScHandle handle) override { ::CloseServiceHandle(ToNative(handle)); }
};

}  // namespace

ServiceManager& PlatformServiceManager() {
  // A function-local static, built once on first call, with thread-safe initialisation; the class
  // has no fields, so all callers share it freely.
  static Win32ServiceManager manager;
  return manager;
}

}  // namespace tp::winsvc
