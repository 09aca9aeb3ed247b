/*
 * Implements an in-memory model of the Windows service control manager for tests: every call is
 * logged in `calls`, can be made to fail through `failures` keyed by function name, and otherwise
 * reads or changes the `services` map. Handles are numbers handed out in order and kept in
 * `open_`, each tagged as a manager or a service handle. A call on a closed handle or one of the
 * wrong kind adds a line to `problems` and fails as an invalid handle. The handle check comes
 * before the injected failure, so a bad handle is reported even when a failure is injected.
 */
#include "server/ingest/svc_fake_scm.h"

#include <cstdio>

#include "lib/syserr/syserr.h"

namespace tp::ingest::testing {

namespace {

constexpr int kErrorInvalidHandle = 6;
constexpr int kErrorServiceAlreadyRunning = 1056;
constexpr int kErrorServiceDoesNotExist = 1060;
constexpr int kErrorServiceNotActive = 1062;
constexpr int kErrorServiceMarkedForDelete = 1072;
constexpr int kErrorServiceExists = 1073;

// Formats a value as lowercase hex with a 0x prefix, e.g. 1056 gives "0x420"; the largest 32-bit
// value needs 10 characters plus the terminator, which fits the 16-byte buffer.
std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
  return buf;
}

}  // namespace

// An injected failure comes back as a system error with the mapped code; an empty Error means the
// call goes on.
Error FakeServiceManager::injected(const std::string& function) const {
  auto it = failures.find(function);
  return it == failures.end() ? Error() : syserr::SystemError(it->second);
}

// Handles grow by one per open and are never handed out again, so a closed handle stays unknown
// for the rest of the fake's life.
ScHandle FakeServiceManager::add(Open o) {
  const ScHandle h = next_++;
  open_.emplace(h, std::move(o));
  return h;
}

bool FakeServiceManager::isManager(ScHandle h, const char* function) {
  auto it = open_.find(h);
  if (it == open_.end() || !it->second.manager) {
    problems.push_back(std::string(function) + " on " + hex(static_cast<uint32_t>(h)) +
                       ", which is no open manager handle");
    return false;
  }
  return true;
}

FakeServiceManager::Service* FakeServiceManager::serviceOf(ScHandle h, const char* function) {
  auto it = open_.find(h);
  if (it == open_.end() || it->second.manager) {
    problems.push_back(std::string(function) + " on " + hex(static_cast<uint32_t>(h)) +
                       ", which is no open service handle");
    return nullptr;
  }
  // A service handle whose name is no longer in `services` yields null without a problem line, and
  // the caller fails it as an invalid handle.
  auto s = services.find(it->second.service);
  return s == services.end() ? nullptr : &s->second;
}

Result<std::string> FakeServiceManager::GetModuleFileNameW() {
  calls.push_back("GetModuleFileNameW");
  if (Error err = injected("GetModuleFileNameW"); !err.ok()) {
    return err;
  }
  return exePath;
}

Result<std::string> FakeServiceManager::GetFullPathNameW(std::string_view path) {
  calls.push_back("GetFullPathNameW(" + std::string(path) + ")");
  if (Error err = injected("GetFullPathNameW"); !err.ok()) {
    return err;
  }
  return fullPathFromCwd(path, cwd);
}

Result<ScHandle> FakeServiceManager::OpenSCManagerW(uint32_t desiredAccess) {
  calls.push_back("OpenSCManagerW(" + hex(desiredAccess) + ")");
  if (Error err = injected("OpenSCManagerW"); !err.ok()) {
    return err;
  }
  // A manager handle carries no service name.
  return add(Open{true, ""});
}

Result<ScHandle> FakeServiceManager::OpenServiceW(ScHandle manager, const std::string& name,
                                                 uint32_t desiredAccess) {
  calls.push_back("OpenServiceW(" + name + ", " + hex(desiredAccess) + ")");
  if (!isManager(manager, "OpenServiceW")) {
    return syserr::SystemError(kErrorInvalidHandle);
  }
  if (Error err = injected("OpenServiceW"); !err.ok()) {
    return err;
  }
  // A service marked for delete is still found, since marking does not remove it from `services`.
  if (services.count(name) == 0) {
    return syserr::SystemError(kErrorServiceDoesNotExist);
  }
  return add(Open{false, name});
}

Result<ScHandle> FakeServiceManager::CreateServiceW(ScHandle manager,
                                                   const ServiceRegistration& reg) {
  calls.push_back("CreateServiceW(" + reg.serviceName + ")");
  if (!isManager(manager, "CreateServiceW")) {
    return syserr::SystemError(kErrorInvalidHandle);
  }
  if (Error err = injected("CreateServiceW"); !err.ok()) {
    return err;
  }
  if (services.count(reg.serviceName) != 0) {
    return syserr::SystemError(kErrorServiceExists);
  }
  // Only `reg` is assigned; the new entry's other fields keep the values of a default Service.
  services[reg.serviceName].reg = reg;
  return add(Open{false, reg.serviceName});
}

Error FakeServiceManager::ChangeServiceConfig2W(ScHandle service, uint32_t infoLevel,
                                               const std::string& description) {
  calls.push_back("ChangeServiceConfig2W(" + std::to_string(infoLevel) + ")");
  Service* s = serviceOf(service, "ChangeServiceConfig2W");
  if (s == nullptr) {
    return syserr::SystemError(kErrorInvalidHandle);
  }
  if (Error err = injected("ChangeServiceConfig2W"); !err.ok()) {
    return err;
  }
  s->description = description;
  return Error();
}

Error FakeServiceManager::DeleteService(ScHandle service) {
  calls.push_back("DeleteService");
  Service* s = serviceOf(service, "DeleteService");
  if (s == nullptr) {
    return syserr::SystemError(kErrorInvalidHandle);
  }
  if (Error err = injected("DeleteService"); !err.ok()) {
    return err;
  }
  // A second DeleteService on the same service fails with the marked-for-delete code and leaves it
  // marked.
  if (s->markedForDelete) {
    return syserr::SystemError(kErrorServiceMarkedForDelete);
  }
  s->markedForDelete = true;
  return Error();
}

Error FakeServiceManager::StartServiceW(ScHandle service) {
  calls.push_back("StartServiceW");
  Service* s = serviceOf(service, "StartServiceW");
  if (s == nullptr) {
    return syserr::SystemError(kErrorInvalidHandle);
  }
  if (Error err = injected("StartServiceW"); !err.ok()) {
    return err;
  }
  // Any state other than stopped, stop pending included, counts as already running.
  if (s->state != kServiceStopped) {
    return syserr::SystemError(kErrorServiceAlreadyRunning);
  }
  s->state = kServiceRunning;
  return Error();
}

Result<ServiceStatus> FakeServiceManager::ControlService(ScHandle service, uint32_t control) {
  calls.push_back("ControlService(" + std::to_string(control) + ")");
  Service* s = serviceOf(service, "ControlService");
  if (s == nullptr) {
    return syserr::SystemError(kErrorInvalidHandle);
  }
  if (Error err = injected("ControlService"); !err.ok()) {
    return err;
  }
  // Every control on a stopped service fails; only kControlStop changes the state, to stop
  // pending, and any other control just reports the current state.
  if (s->state == kServiceStopped) {
    return syserr::SystemError(kErrorServiceNotActive);
  }
  if (control == kControlStop) {
    s->state = kServiceStopPending;
  }
  ServiceStatus status;
  status.serviceType = kServiceWin32OwnProcess;
  status.currentState = s->state;
  return status;
}

void FakeServiceManager::CloseServiceHandle(ScHandle handle) {
  // An unknown handle, such as one closed twice, is logged as "CloseServiceHandle(?)" and recorded
  // as a problem; closing never fails the caller.
  auto it = open_.find(handle);
  if (it == open_.end()) {
    calls.push_back("CloseServiceHandle(?)");
    problems.push_back("CloseServiceHandle on " + hex(static_cast<uint32_t>(handle)) +
                       ", which is not open");
    return;
  }
  calls.push_back(it->second.manager ? "CloseServiceHandle(manager)"
                                     : "CloseServiceHandle(service)");
  open_.erase(it);
}

}  // namespace tp::ingest::testing
