#include "server/ingest/entry.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "lib/flags/flags.h"
#include "lib/log/log.h"
#include "server/ingest/api.h"
#include "server/ingest/config.h"
#include "server/ingest/redact.h"
#include "server/ingest/service_server.h"
#include "server/ingest/stop_signal.h"
#include "server/winsvc/service.h"

namespace tp::ingest {

namespace {

// How long the requests in flight may take to finish once a stop signal came.
constexpr std::chrono::seconds kStopBound{10};

// How the foreground run ends: by the first stop signal, or by the listener on its own.
struct Ending {
  std::optional<std::string> signal;  // the signal's name
  Error listener;                     // the listener's end, when no signal came first
};

// Where the watcher's thread and the serving thread report, and the entry's thread waits.
class RunEnd {
 public:
  void Signalled(std::string_view name) {
    std::lock_guard lock(mu_);
    signal_ = std::string(name);
    changed_.notify_all();
  }
  void ListenerEnded(Error err) {
    std::lock_guard lock(mu_);
    listener_ = std::move(err);
    changed_.notify_all();
  }
  // Waits for the first of the two.
  Ending Wait() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return signal_.has_value() || listener_.has_value(); });
    if (signal_) {
      return Ending{signal_, Error()};
    }
    return Ending{std::nullopt, *listener_};
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<std::string> signal_;
  std::optional<Error> listener_;
};

}  // namespace

Error RunForeground(const std::string& config_path) {
  auto cfg = LoadConfig(config_path);
  if (!cfg.ok()) {
    return Error::Wrap("config error", cfg.error());
  }
  // Before any other thread exists, so that only the watcher's thread takes the signals.
  RunEnd end;
  auto signals = StopSignals::Watch([&end](std::string_view name) { end.Signalled(name); });
  if (!signals.ok()) {
    return signals.error();
  }
  auto built = BuildServer(*cfg);
  if (!built.ok()) {
    return built.error();
  }
  log::Logger startup(1, "[tallyport] ");
  startup.Print("listening on " + cfg->listen_addr + " (TLS), " +
                std::to_string(cfg->api_keys.size()) + " agent key(s) configured, opensearch=" +
                RedactURL(cfg->opensearch_url));
  http::Server& server = *(*built)->http;
  if (Error err = server.Listen(cfg->tls_cert_path, cfg->tls_key_path); !err.ok()) {
    return err;
  }
  if (Error err = (*built)->StartMetrics(); !err.ok()) {
    return err;
  }
  // Joined before the server goes when the listener ends on its own; after a stop signal the
  // process ends first.
  std::jthread serving([&server, &end] { end.ListenerEnded(server.Serve()); });

  const Ending ending = end.Wait();
  if (!ending.signal) {
    return ending.listener;
  }
  // Serve returns as soon as the listener is closed; Shutdown returns once the requests in
  // flight have been answered or the bound has passed, and only then may the process end.
  const Error drained = server.Shutdown(std::chrono::steady_clock::now() + kStopBound);
  log::Print("stopped by " + *ending.signal +
             (drained.ok() ? std::string()
                           : "; requests still running after " +
                                 std::to_string(kStopBound.count()) + "s were cut off"));
  // The process ends here, without tearing the server down: requests cut off at the bound may
  // still run on its threads, and the threads' own ends would only cost time (with mingw-w64
  // they may even touch thread-local storage that is already freed).
  std::fflush(nullptr);
  std::_Exit(0);
}

int Main(const std::vector<std::string>& args) {
  if (args.size() >= 2) {
    const std::string& word = args[1];
    if (word == "install" || word == "remove" || word == "start" || word == "stop") {
      std::vector<std::string> rest(args.begin() + 2, args.end());
      if (Error err = winsvc::ControlService(word, rest); !err.ok()) {
        log::Fatal(word + ": " + err.message());
      }
      return 0;
    }
  }

  flags::FlagSet set(args.empty() ? "tallyport" : args[0]);
  std::string* config = set.String("config", "config.json", "path to tallyport config JSON");
  flags::Outcome outcome = set.ParseCommandLine(args, std::cerr);
  if (outcome != flags::Outcome::kOk) {
    return flags::ExitStatus(outcome);
  }

  if (!winsvc::RunningAsService()) {
    Error err = RunForeground(*config);
    log::Fatal("server exited: " + err.message());
  }
  if (Error err = winsvc::RunService([path = *config] { return MakeServiceServer(path); });
      !err.ok()) {
    log::Fatal("service exited: " + err.message());
  }
  return 0;
}

}  // namespace tp::ingest
