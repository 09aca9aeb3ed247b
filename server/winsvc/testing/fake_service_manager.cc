/*
 * Implements the manager as two maps: services holds each registered service by name, and open_
 * maps every live handle to either the manager or a service name. Calls are appended to calls
 * before anything else is checked. The functions taking a handle, CloseServiceHandle aside, check
 * it first, then any injected failure, and only then the rule the real manager applies. So a bad
 * handle outranks an injected failure, which outranks a state error. Handle misuse is not thrown
 * but appended to problems for the test to assert on.
 */
#include "server/winsvc/testing/fake_service_manager.h"

#include <cstdio>

#include "lib/syserr/syserr.h"

namespace tp::winsvc::testing {

namespace {

constexpr int kErrorInvalidHandle = 6;
constexpr int kErrorServiceAlreadyRunning = 1056;
constexpr int kErrorServiceDoesNotExist = 1060;
constexpr int kErrorServiceNotActive = 1062;
constexpr int kErrorServiceMarkedForDelete = 1072;
constexpr int kErrorServiceExists = 1073;

// Lowercase hex without padding, e.g. 983103 → "0xf003f"; 16 bytes hold any 32-bit value ("0x",
// eight digits and the terminator).
std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
  return buf;
}

}  // namespace

// Failures are keyed by the bare function name, so one entry fails every call of that function,
// not only the next.
Error FakeServiceManager::Injected(const std::string& function) const {
  auto it = failures.find(function);
  return it == failures.end() ? Error() : syserr::SystemError(it->second);
}

ScHandle FakeServiceManager::Add(Open o) {
  // Handles count up from 0x100 (0x100, 0x101, ...) and are never reused, so a closed handle stays
  // unknown to open_ and any later use of it is caught.
  const ScHandle h = next_++;
  open_.emplace(h, std::move(o));
  return h;
}

bool FakeServiceManager::IsManager(ScHandle h, const char* function) {
  auto it = open_.find(h);
  // A service handle passed where a manager is needed counts as misuse, as does a closed one.
  if (it == open_.end() || !it->second.manager) {
    problems.push_back(std::string(function) + " on " + Hex(static_cast<uint32_t>(h)) +
                       ", which is no open manager handle");
    return false;
  }
  return true;
}

FakeServiceManager::Service* FakeServiceManager::ServiceOf(ScHandle h, const char* function) {
  auto it = open_.find(h);
  if (it == open_.end() || it->second.manager) {
    problems.push_back(std::string(function) + " on " + Hex(static_cast<uint32_t>(h)) +
                       ", which is no open service handle");
    return nullptr;
  }
  // A handle whose service is no longer in services yields null without a problem recorded; the
  // callers answer invalid handle all the same.
  auto s = services.find(it->second.service);
  return s == services.end() ? nullptr : &s->second;
}

Result<std::string> FakeServiceManager::GetModuleFileNameW() {
  calls.push_back("GetModuleFileNameW");
  if (Error err = Injected("GetModuleFileNameW"); !err.ok()) {
    return err;
  }
  return exe_path;
}

Result<std::string> FakeServiceManager::GetFullPathNameW(std::string_view path) {
  calls.push_back("GetFullPathNameW(" + std::string(path) + ")");
  if (Error err = Injected("GetFullPathNameW"); !err.ok()) {
    return err;
  }
  return FullPathFromCwd(path, cwd);
}

Result<ScHandle> FakeServiceManager::OpenSCManagerW(uint32_t desired_access) {
  calls.push_back("OpenSCManagerW(" + Hex(desired_access) + ")");
  if (Error err = Injected("OpenSCManagerW"); !err.ok()) {
    return err;
  }
  // Each call yields a fresh manager handle that must be closed on its own; desired_access only
  // shows in calls.
  return Add(Open{true, ""});
}

Result<ScHandle> FakeServiceManager::OpenServiceW(ScHandle manager, const std::string& name,
                                                 uint32_t desired_access) {
  calls.push_back("OpenServiceW(" + name + ", " + Hex(desired_access) + ")");
  if (!IsManager(manager, "OpenServiceW")) {
    return syserr::SystemError(kErrorInvalidHandle);
  }
  if (Error err = Injected("OpenServiceW"); !err.ok()) {
    return err;
  }
  // Existence is by name only, so a service marked for deletion is still found.
  if (services.count(name) == 0) {
    return syserr::SystemError(kErrorServiceDoesNotExist);
  }
  return Add(Open{false, name});
}

Result<ScHandle> FakeServiceManager::CreateServiceW(ScHandle manager,
                                                   const ServiceRegistration& reg) {
  calls.push_back("CreateServiceW(" + reg.service_name + ")");
  if (!IsManager(manager, "CreateServiceW")) {
    return syserr::SystemError(kErrorInvalidHandle);
  }
  if (Error err = Injected("CreateServiceW"); !err.ok()) {
    return err;
  }
  if (services.count(reg.service_name) != 0) {
    return syserr::SystemError(kErrorServiceExists);
  }
  // The new entry starts with an empty description, stopped and unmarked; the returned handle is
  // open and must be closed like one from OpenServiceW.
  services[reg.service_name].reg = reg;
  return Add(Open{false, reg.service_name});
}

Error FakeServiceManager::ChangeServiceConfig2W(ScHandle service, uint32_t info_level,
                                               const std::string& description) {
  calls.push_back("ChangeServiceConfig2W(" + std::to_string(info_level) + ")");
  Service* s = ServiceOf(service, "ChangeServiceConfig2W");
  if (s == nullptr) {
    return syserr::SystemError(kErrorInvalidHandle);
  }
  if (Error err = Injected("ChangeServiceConfig2W"); !err.ok()) {
    return err;
  }
  // info_level is only recorded; the description replaces any earlier one whatever the level.
  s->description = description;
  return Error();
}

Error FakeServiceManager::DeleteService(ScHandle service) {
  calls.push_back("DeleteService");
  Service* s = ServiceOf(service, "DeleteService");
  if (s == nullptr) {
    return syserr::SystemError(kErrorInvalidHandle);
  }
  if (Error err = Injected("DeleteService"); !err.ok()) {
    return err;
  }
  // Marking is all deletion does here: the service stays in services and keeps answering
  // OpenServiceW, and a second DeleteService gets 1072.
  if (s->marked_for_delete) {
    return syserr::SystemError(kErrorServiceMarkedForDelete);
  }
  s->marked_for_delete = true;
  return Error();
}

Error FakeServiceManager::StartServiceW(ScHandle service) {
  calls.push_back("StartServiceW");
  Service* s = ServiceOf(service, "StartServiceW");
  if (s == nullptr) {
    return syserr::SystemError(kErrorInvalidHandle);
  }
  if (Error err = Injected("StartServiceW"); !err.ok()) {
    return err;
  }
  // Only a stopped service can start, and it goes straight to running with no start-pending state;
  // a stop-pending one also answers 1056.
  if (s->state != kServiceStopped) {
    return syserr::SystemError(kErrorServiceAlreadyRunning);
  }
  s->state = kServiceRunning;
  return Error();
}

Result<ServiceStatus> FakeServiceManager::ControlService(ScHandle service, uint32_t control) {
  calls.push_back("ControlService(" + std::to_string(control) + ")");
  Service* s = ServiceOf(service, "ControlService");
  if (s == nullptr) {
    return syserr::SystemError(kErrorInvalidHandle);
  }
  if (Error err = Injected("ControlService"); !err.ok()) {
    return err;
  }
  if (s->state == kServiceStopped) {
    return syserr::SystemError(kErrorServiceNotActive);
  }
  // Only kControlStop changes state, and only to stop pending; nothing in this class moves a
  // service on to stopped, though services is public so a test can set it. Any other control on a
  // running service returns its state unchanged.
  if (control == kControlStop) {
    s->state = kServiceStopPending;
  }
  // Only the type and state are filled in; the other fields keep what ServiceStatus
  // default-initialises them to.
  ServiceStatus status;
  status.service_type = kServiceWin32OwnProcess;
  status.current_state = s->state;
  return status;
}

void FakeServiceManager::CloseServiceHandle(ScHandle handle) {
  auto it = open_.find(handle);
  // An unknown or already closed handle is recorded as "CloseServiceHandle(?)" plus a problem, so
  // a double close shows in both lists and OpenHandles stays as it was.
  if (it == open_.end()) {
    calls.push_back("CloseServiceHandle(?)");
    problems.push_back("CloseServiceHandle on " + Hex(static_cast<uint32_t>(handle)) +
                       ", which is not open");
    return;
  }
  calls.push_back(it->second.manager ? "CloseServiceHandle(manager)"
                                     : "CloseServiceHandle(service)");
  open_.erase(it);
}

}  // namespace tp::winsvc::testing
