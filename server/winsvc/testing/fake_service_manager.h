// An in-memory service control manager for tests of the management commands.
//
// It keeps services by name with their registration, description and state, answers as the
// Windows manager does (1060 for a service that does not exist, 1073 for one that exists
// already, 1056 for starting a running one, 1062 for stopping a stopped one, 1072 for deleting
// one marked for deletion), can be told to fail any function with a given system code, records
// every call in order, and checks the handles: each handle closed once, only open handles
// used, and none left open.
//
// Threads: one test thread. Ownership: the test owns it and reads its members directly.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server/winsvc/service_control.h"

namespace tp::winsvc::testing {

class FakeServiceManager final : public ServiceManager {
 public:
  struct Service {
    ServiceRegistration reg;
    std::string description;
    uint32_t state = kServiceStopped;
    bool marked_for_delete = false;
  };

  // What GetModuleFileNameW answers, and the current directory GetFullPathNameW resolves against.
  std::string exe_path = R"(C:\Program Files\tp\tallyport.exe)";
  std::string cwd = R"(C:\srv)";
  // Function name ("OpenServiceW", "CreateServiceW", ...) -> the system code its calls fail with.
  std::map<std::string, int> failures;
  std::map<std::string, Service> services;

  // Every call, in order: the function's name and, where it tells calls apart, the arguments
  // ("OpenSCManagerW(0xf003f)", "OpenServiceW(VantrelTallyport, 0xf01ff)",
  // "ControlService(1)", "CloseServiceHandle(service)", "CloseServiceHandle(manager)").
  std::vector<std::string> calls;
  // Handle misuse seen so far: closing or using a handle that is not open.
  std::vector<std::string> problems;

  // How many handles are open now.
  std::size_t OpenHandles() const { return open_.size(); }

  Result<std::string> GetModuleFileNameW() override;
  Result<std::string> GetFullPathNameW(std::string_view path) override;
  Result<ScHandle> OpenSCManagerW(uint32_t desired_access) override;
  Result<ScHandle> OpenServiceW(ScHandle manager, const std::string& name,
                               uint32_t desired_access) override;
  Result<ScHandle> CreateServiceW(ScHandle manager, const ServiceRegistration& reg) override;
  Error ChangeServiceConfig2W(ScHandle service, uint32_t info_level,
                             const std::string& description) override;
  Error DeleteService(ScHandle service) override;
  Error StartServiceW(ScHandle service) override;
  Result<ServiceStatus> ControlService(ScHandle service, uint32_t control) override;
  void CloseServiceHandle(ScHandle handle) override;

 private:
  struct Open {
    bool manager;
    std::string service;  // the service's name, for a service handle
  };

  // The Injected failure of `function`, or ok.
  Error Injected(const std::string& function) const;
  // The service that handle `h` names, or null (recording a problem) when it is not one.
  Service* ServiceOf(ScHandle h, const char* function);
  bool IsManager(ScHandle h, const char* function);
  ScHandle Add(Open o);

  std::map<ScHandle, Open> open_;
  ScHandle next_ = 0x100;
};

}  // namespace tp::winsvc::testing
