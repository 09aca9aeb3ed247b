#include "server/ingest/service_body.h"

#include <mutex>
#include <thread>
#include <utility>

#include "lib/http/server.h"
#include "server/ingest/config.h"

namespace tp::ingest {

namespace {

constexpr StatusReport kStartPendingReport{kServiceStartPending, 0, 0, 0};
constexpr StatusReport kRunningReport{kServiceRunning, kAcceptStop | kAcceptShutdown, 0, 0};
constexpr StatusReport kStopPendingReport{kServiceStopPending, 0, 0, 0};
constexpr StatusReport kStoppedReport{kServiceStopped, 0, 0, 0};

// The listener task: serves on the built server and puts its end into a one-slot queue that
// only it writes, so its one put never waits, also once the body has stopped reading.
class Listener {
 public:
  Listener(http::Server& server, Config cfg, std::function<void(unsigned short)> listening)
      : server_(server), cfg_(std::move(cfg)), listening_(std::move(listening)) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { Join(); }

  void Start() {
    thread_ = std::thread([this] { run(); });
  }

  Channel<Error>& ended() { return ended_; }

  // Gracefully shuts the server down, giving up at `deadline`.
  void Shutdown(std::chrono::steady_clock::time_point deadline) {
    {
      // The server's shutdown closes only a listener that is already bound: wait for a bind in
      // progress, and stop one that has not begun from binding, since nothing would close it.
      std::lock_guard lock(gate_);
      stopping_ = true;
    }
    // A request still running at the deadline is not waited for any longer.
    (void)server_.Shutdown(deadline);
  }

  // Waits for the listener's thread; after Shutdown its serving returns at once.
  void Join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  void run() {
    Error err;
    {
      std::lock_guard lock(gate_);
      if (stopping_) {
        (void)ended_.Send(Error::Of(http::kServerClosed, std::string(http::kServerClosed.name)));
        return;
      }
      err = server_.Listen(cfg_.TLSCertPath, cfg_.TLSKeyPath);
    }
    if (err.ok()) {
      if (listening_) {
        listening_(server_.Port());
      }
      err = server_.Serve();
    }
    (void)ended_.Send(std::move(err));
  }

  http::Server& server_;
  const Config cfg_;
  std::function<void(unsigned short)> listening_;
  Channel<Error> ended_{1};
  std::mutex gate_;
  bool stopping_ = false;
  std::thread thread_;
};

// Serves control requests until a stop or shutdown request arrives or the listener ends,
// whichever comes first. Returns the listener's error when it ended, else ok.
Error awaitEnd(Channel<ControlRequest>& requests, Channel<Error>& ended,
               Channel<StatusReport>& status) {
  WatchSet watch;
  watch.Add(requests);
  watch.Add(ended);
  for (;;) {
    if (auto err = ended.TryReceive()) {
      return err->ok() ? Error::New("http: listener ended") : *err;
    }
    if (auto request = requests.TryReceive()) {
      switch (request->code) {
        case kControlStop:
        case kControlShutdown:
          return Error();
        case kControlInterrogate:
          (void)status.Send(request->current);
          break;
        default:
          break;
      }
      continue;
    }
    watch.Wait();
  }
}

}  // namespace

ExitPair ingestSvc::Execute(const std::vector<std::string>& /*args*/,
                            Channel<ControlRequest>& requests, Channel<StatusReport>& status) {
  auto report = [&status](const StatusReport& r) { (void)status.Send(r); };
  report(kStartPendingReport);

  auto cfg = loadConfig(configPath_);
  if (!cfg.ok()) {
    events_.ReportError("server exited: " + Error::Wrap("config error", cfg.error()).message());
    report(kStoppedReport);
    return ExitPair{false, 1};
  }
  auto built = buildServer(*cfg, options_.limits);
  if (!built.ok()) {
    events_.ReportError("server exited: " + built.error().message());
    report(kStoppedReport);
    return ExitPair{false, 1};
  }

  // Declared after `built`, so the listener's thread is joined before the server goes.
  Listener listener(*(*built)->http, *cfg, options_.listening);
  listener.Start();
  // Made without waiting for the bind: a listener that fails at once is noticed below.
  report(kRunningReport);

  const Error listenerEnd = awaitEnd(requests, listener.ended(), status);
  if (!listenerEnd.ok()) {
    events_.ReportError("server exited: " + listenerEnd.message());
  }
  report(kStopPendingReport);
  listener.Shutdown(std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        options_.shutdownBound));
  report(kStoppedReport);
  listener.Join();
  // A listener that ended on its own is a failure of the service, not an ordinary stop.
  return ExitPair{false, listenerEnd.ok() ? 0u : 1u};
}

}  // namespace tp::ingest
