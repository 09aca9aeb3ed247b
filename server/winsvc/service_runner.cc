#include "server/winsvc/service_runner.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace tp::winsvc {

namespace {

constexpr uint32_t kNoError = 0;

Error RunServiceMain(ServiceDispatcher& dispatcher, const std::string& name,
                     ServiceHandler& handler, const std::vector<std::string>& args) {
  // Shared with the control handler, which the system may still call after this function
  // has returned; the link is closed by then, so the call returns at once.
  auto link = std::make_shared<ServiceLink>();
  auto handle = dispatcher.RegisterServiceCtrlHandlerExW(
      name, [link](uint32_t code, uint32_t event_type, uintptr_t event_data) {
        link->Control(code, event_type, event_data);
        return kNoError;
      });
  if (!handle.ok()) {
    return Error::Wrap("registering the service control handler", handle.error());
  }
  link->Open([&dispatcher, h = *handle](const StatusReport& report) {
    return dispatcher.SetServiceStatus(h, StatusFor(report));
  });
  const ExitPair exit = handler.Execute(args, *link);
  link->Close();
  // A failed final report leaves nobody to tell.
  (void)dispatcher.SetServiceStatus(*handle, FinalStatus(exit));
  return Error();
}

}  // namespace

ServiceStatus StatusFor(const StatusReport& report) {
  ServiceStatus s;
  s.service_type = kServiceWin32OwnProcess;
  s.current_state = report.state;
  s.controls_accepted = report.accepts;
  s.check_point = report.check_point;
  s.wait_hint = report.wait_hint;
  return s;
}

ServiceStatus FinalStatus(const ExitPair& exit) {
  ServiceStatus s;
  s.service_type = kServiceWin32OwnProcess;
  s.current_state = kServiceStopped;
  if (exit.code == 0) {
    return s;
  }
  if (exit.service_specific) {
    s.win32_exit_code = kErrorServiceSpecificError;
    s.service_specific_exit_code = exit.code;
  } else {
    s.win32_exit_code = exit.code;
  }
  return s;
}

Error ServeUnder(ServiceDispatcher& dispatcher, const std::string& name, ServiceHandler& handler) {
  struct MainState {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool finished = false;
    Error result;
  };
  MainState state;
  Error err = dispatcher.StartServiceCtrlDispatcherW(name, [&](std::vector<std::string> args) {
    {
      std::lock_guard lock(state.mu);
      state.started = true;
    }
    Error result = RunServiceMain(dispatcher, name, handler, args);
    std::lock_guard lock(state.mu);
    state.result = std::move(result);
    state.finished = true;
    state.cv.notify_all();
  });
  // The dispatcher may return as soon as the body has reported stopped, before the final
  // report with the exit code is made; the process must not end before that.
  std::unique_lock lock(state.mu);
  state.cv.wait(lock, [&] { return !state.started || state.finished; });
  if (!err.ok()) {
    return err;
  }
  return state.result;
}

}  // namespace tp::winsvc
