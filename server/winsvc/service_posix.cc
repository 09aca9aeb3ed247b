// Systems without a Windows service control manager: the manager and the dispatcher refuse
// plainly, the process is never a service, and the body's failures go to standard error.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/log/log.h"
#include "lib/paths/paths.h"
#include "lib/syserr/syserr.h"
#include "server/winsvc/service.h"
#include "server/winsvc/service_body.h"
#include "server/winsvc/service_control.h"

namespace tp::winsvc {

namespace {

Error NoManager() {
  return Error::New("no Windows service control manager exists on this platform");
}

class NoServiceManager final : public ServiceManager {
 public:
  Result<std::string> GetModuleFileNameW() override {
    std::string path(256, '\0');
    for (;;) {
      // readlink adds no terminating null and cuts a longer target to the buffer's size, so a
      // result that fills the buffer may be cut short; a failing call, such as where /proc is
      // absent, comes back as a system error with its errno.
      const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
      if (n < 0) {
        return syserr::SystemErrorf("readlink /proc/self/exe", errno);
      }
      // Only a result shorter than the buffer is known to be whole: a 300-byte path returns 256
      // into the first buffer, the buffer grows to 512, and the second call returns 300, which is
      // kept.
      if (static_cast<std::size_t>(n) < path.size()) {
        path.resize(static_cast<std::size_t>(n));
        return path;
      }
      path.resize(path.size() * 2);
    }
  }
  Result<std::string> GetFullPathNameW(std::string_view path) override {
    return paths::MakeAbsolute(path);
  }
  // Each call that would reach the manager fails with NoManager's error, so no handle is ever
  // produced for CloseServiceHandle to release.
  Result<ScHandle> OpenSCManagerW(uint32_t) override { return NoManager(); }
  Result<ScHandle> OpenServiceW(ScHandle, const std::string&, uint32_t) override {
    return NoManager();
  }
  Result<ScHandle> CreateServiceW(ScHandle, const ServiceRegistration&) override {
    return NoManager();
  }
  Error ChangeServiceConfig2W(ScHandle, uint32_t, const std::string&) override {
    return NoManager();
  }
  Error DeleteService(ScHandle) override { return NoManager(); }
  Error StartServiceW(ScHandle) override { return NoManager(); }
  Result<ServiceStatus> ControlService(ScHandle, uint32_t) override { return NoManager(); }
  void CloseServiceHandle(ScHandle) override {}
};

class NoDispatcher final : public ServiceDispatcher {
 public:
  Error StartServiceCtrlDispatcherW(const std::string&, ServiceMain) override {
    return NoManager();
  }
  Result<StatusHandle> RegisterServiceCtrlHandlerExW(const std::string&, ControlHandler) override {
    return NoManager();
  }
  Error SetServiceStatus(StatusHandle, const ServiceStatus&) override { return NoManager(); }
};

// Nobody reads a service's event log here; standard error is the nearest thing.
class StderrEventLog final : public ServiceEventLog {
 public:
  void ReportError(std::string_view message) override { log::Print(message); }
};

}  // namespace

ServiceManager& PlatformServiceManager() {
  // One instance for the whole process, built on the first call.
  static NoServiceManager manager;
  return manager;
}

// A new dispatcher on each call; its StartServiceCtrlDispatcherW fails, so ServeUnder returns that
// error before any body runs.
std::unique_ptr<ServiceDispatcher> PlatformDispatcher() { return std::make_unique<NoDispatcher>(); }

std::unique_ptr<ServiceEventLog> PlatformEventLog(const std::string&) {
  return std::make_unique<StderrEventLog>();
}

// Never a service here, whatever started the process.
bool RunningAsService() { return false; }

}  // namespace tp::winsvc
