// Windows: the service management commands' view of the service control manager, over the
// Win32 functions with UTF-16 strings.
#include <windows.h>

#include <string>

#include "lib/paths/paths.h"
#include "lib/syserr/syserr.h"
#include "lib/syserr/utf16.h"
#include "server/ingest/service_control.h"

namespace tp::ingest {

namespace {

// ScHandle and SC_HANDLE hold the same pointer value; these casts only change its type for the
// interface.
SC_HANDLE native(ScHandle h) { return reinterpret_cast<SC_HANDLE>(h); }
ScHandle wrap(SC_HANDLE h) { return reinterpret_cast<ScHandle>(h); }

// Every failing Win32 call is turned into the thread's last system error, read right after the
// call.
class Win32ServiceManager final : public ServiceManager {
 public:
  Result<std::string> GetModuleFileNameW() override {
    // Starts at MAX_PATH and doubles: with a 260-character buffer a result of 260 may be
    // truncated, so the buffer grows to 520 and the call is repeated until the result is shorter
    // than the buffer.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n =
          ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (n == 0) {
        return syserr::LastSystemError();
      }
      // A path that fills the buffer may have been cut off.
      if (n < path.size()) {
        path.resize(n);
        return syserr::Narrow(path);
      }
      path.resize(path.size() * 2);
    }
  }

  Result<std::string> GetFullPathNameW(std::string_view path) override {
    // GetFullPathNameW, then the clean form.
    return paths::MakeAbsolute(path);
  }

  Result<ScHandle> OpenSCManagerW(uint32_t desiredAccess) override {
    // Null machine and database names open the manager on the local machine and its active
    // database.
    SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, desiredAccess);
    if (h == nullptr) {
      return syserr::LastSystemError();
    }
    return wrap(h);
  }

  Result<ScHandle> OpenServiceW(ScHandle manager, const std::string& name,
                               uint32_t desiredAccess) override {
    const std::wstring wide = syserr::Widen(name);
    SC_HANDLE h = ::OpenServiceW(native(manager), wide.c_str(), desiredAccess);
    if (h == nullptr) {
      return syserr::LastSystemError();
    }
    return wrap(h);
  }

  Result<ScHandle> CreateServiceW(ScHandle manager, const ServiceRegistration& reg) override {
    const std::wstring name = syserr::Widen(reg.serviceName);
    const std::wstring display = syserr::Widen(reg.displayName);
    const std::wstring commandLine = syserr::Widen(reg.binaryPathName);
    // The trailing nulls give no load order group, tag, dependencies, account name or password, so
    // the service runs under LocalSystem.
    SC_HANDLE h = ::CreateServiceW(native(manager), name.c_str(), display.c_str(),
                                   reg.desiredAccess, reg.serviceType, reg.startType,
                                   reg.errorControl, commandLine.c_str(), nullptr, nullptr,
                                   nullptr, nullptr, nullptr);
    if (h == nullptr) {
      return syserr::LastSystemError();
    }
    return wrap(h);
  }

  Error ChangeServiceConfig2W(ScHandle service, uint32_t infoLevel,
                             const std::string& description) override {
    // info points into text, which must stay alive until ChangeServiceConfig2W returns; the
    // structure is passed as a service description whatever infoLevel says.
    std::wstring text = syserr::Widen(description);
    SERVICE_DESCRIPTIONW info{};
    info.lpDescription = text.data();
    if (!::ChangeServiceConfig2W(native(service), infoLevel, &info)) {
      return syserr::LastSystemError();
    }
    return Error();
  }

  Error DeleteService(ScHandle service) override {
    if (!::DeleteService(native(service))) {
      return syserr::LastSystemError();
    }
    return Error();
  }

  Error StartServiceW(ScHandle service) override {
    // The service is started with no arguments.
    if (!::StartServiceW(native(service), 0, nullptr)) {
      return syserr::LastSystemError();
    }
    return Error();
  }

  Result<ServiceStatus> ControlService(ScHandle service, uint32_t control) override {
    SERVICE_STATUS s{};
    if (!::ControlService(native(service), control, &s)) {
      return syserr::LastSystemError();
    }
    // Copies the status the manager returned after the control, field by field.
    ServiceStatus out;
    out.serviceType = s.dwServiceType;
    out.currentState = s.dwCurrentState;
    out.controlsAccepted = s.dwControlsAccepted;
    out.win32ExitCode = s.dwWin32ExitCode;
    out.serviceSpecificExitCode = s.dwServiceSpecificExitCode;
    out.checkPoint = s.dwCheckPoint;
    out.waitHint = s.dwWaitHint;
    return out;
  }

  // CloseServiceHandle's result is not checked.
  void CloseServiceHandle(ScHandle handle) override { ::CloseServiceHandle(native(handle)); }
};

}  // namespace

ServiceManager& platformServiceManager() {
  // A function-local static, constructed once on first use, so every caller shares the same
  // manager object.
  static Win32ServiceManager manager;
  return manager;
}

}  // namespace tp::ingest
