#include "server/ingest/service_runner.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tp::ingest {

namespace {

constexpr uint32_t kNoError = 0;

// What the control handler passes to the relay.
struct HandlerCall {
  uint32_t code = 0;
  uint32_t eventType = 0;
  uintptr_t eventData = 0;
};

// Whether the control handler holds the system's call until the body has answered `code` with
// a report: a stop or shutdown is answered with stop pending and an interrogation with the
// current status, and the system hands back the status it has when the handler returns (as
// "sc stop" shows it). Any other code gets no report, so its call returns once the relay has
// it.
bool awaitsReport(uint32_t code) {
  return code == kControlStop || code == kControlShutdown || code == kControlInterrogate;
}

// Relays between the control handler, the body and the manager until Execute returns, and
// gives back the body's exit pair.
ExitPair relay(ServiceDispatcher& dispatcher, ServiceDispatcher::StatusHandle handle,
               Channel<HandlerCall>& fromHandler, Channel<ControlRequest>& requests,
               Channel<StatusReport>& reports, Channel<ExitPair>& done) {
  WatchSet watch;
  watch.Add(fromHandler);
  watch.Add(requests);
  watch.Add(reports);
  watch.Add(done);
  StatusReport current;  // stopped, everything else 0, until a report has reached the manager
  uint64_t offered = 0;  // the number of the request waiting for the body, or 0
  // The control handler's call in progress, for the codes of awaitsReport: held until the body
  // has taken its request and its next report has gone to the manager.
  bool holding = false;
  auto releaseHandler = [&] {
    if (holding) {
      fromHandler.Release();
      holding = false;
    }
  };
  for (;;) {
    if (offered != 0 && requests.Taken(offered)) {
      offered = 0;
      continue;
    }
    // The body goes on only once its report is with the manager and a request waiting for
    // the body carries it, so the body never takes a request with an older status.
    if (auto report = reports.TryReceiveHeld()) {
      if (dispatcher.SetServiceStatus(handle, statusFor(*report)).ok()) {
        current = *report;
        requests.UpdateWaiting([&](ControlRequest& r) { r.current = current; });
      }
      reports.Release();
      if (offered == 0) {
        releaseHandler();
      }
      continue;
    }
    if (offered == 0 && !holding) {
      if (auto call = fromHandler.TryReceiveHeld()) {
        // Not taking the next call while this one waits for the body keeps the control
        // handler blocked, so requests reach the body one at a time and in order.
        holding = true;
        offered =
            requests.Offer(ControlRequest{call->code, call->eventType, call->eventData, current});
        if (!awaitsReport(call->code) || offered == 0) {
          releaseHandler();  // nothing to wait for, or closed: nobody will take it
        }
        continue;
      }
    }
    if (auto exit = done.TryReceive()) {
      releaseHandler();
      return *exit;
    }
    watch.Wait();
  }
}

Error serviceMain(ServiceDispatcher& dispatcher, const std::string& name,
                  ServiceHandler& handler, const std::vector<std::string>& args) {
  // Shared with the control handler, which the system may still call after this function
  // has returned.
  auto fromHandler = std::make_shared<Channel<HandlerCall>>();
  auto handle = dispatcher.RegisterServiceCtrlHandlerExW(
      name, [fromHandler](uint32_t code, uint32_t eventType, uintptr_t eventData) {
        // Once the service has stopped the channel is closed and this returns at once.
        (void)fromHandler->Send(HandlerCall{code, eventType, eventData});
        return kNoError;
      });
  if (!handle.ok()) {
    return Error::Wrap("registering the service control handler", handle.error());
  }

  Channel<ControlRequest> requests;
  Channel<StatusReport> reports;
  Channel<ExitPair> done(1);
  std::thread body([&] { done.Send(handler.Execute(args, requests, reports)); });
  const ExitPair exit = relay(dispatcher, *handle, *fromHandler, requests, reports, done);
  fromHandler->Close();
  body.join();
  // A failed final report leaves nobody to tell.
  (void)dispatcher.SetServiceStatus(*handle, finalStatus(exit));
  return Error();
}

}  // namespace

ServiceStatus statusFor(const StatusReport& report) {
  ServiceStatus s;
  s.serviceType = kServiceWin32OwnProcess;
  s.currentState = report.state;
  s.controlsAccepted = report.accepts;
  s.checkPoint = report.checkPoint;
  s.waitHint = report.waitHint;
  return s;
}

ServiceStatus finalStatus(const ExitPair& exit) {
  ServiceStatus s;
  s.serviceType = kServiceWin32OwnProcess;
  s.currentState = kServiceStopped;
  if (exit.code == 0) {
    return s;
  }
  if (exit.serviceSpecific) {
    s.win32ExitCode = kErrorServiceSpecificError;
    s.serviceSpecificExitCode = exit.code;
  } else {
    s.win32ExitCode = exit.code;
  }
  return s;
}

Error serveUnder(ServiceDispatcher& dispatcher, const std::string& name, ServiceHandler& handler) {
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
    Error result = serviceMain(dispatcher, name, handler, args);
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

}  // namespace tp::ingest
