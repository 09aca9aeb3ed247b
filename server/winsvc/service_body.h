// The service body: what the service does while the service control manager runs it.
//
// ServiceBody makes the server through the factory it was given (tallyport's entry hands it
// the one that loads the configuration and builds the HTTPS server), serves on a thread of its
// own until a stop or shutdown request arrives or serving ends on its own; then it shuts the
// server down gracefully within a bound (10 seconds) and reports stopped. It makes only four
// fixed reports (start pending, running, stop pending, stopped), repeats the current status
// when interrogated, and ignores every other control code.
//
// When the service cannot run (the server cannot be made, or serving ends on its own, say for
// a missing certificate or an address in use) the body returns exit code 1 and writes
// "server exited: " and the reason through a ServiceEventLog, because nobody watches the
// service's standard streams.
//
// Threads: Execute runs on the runner's service main thread; the server serves on a thread
// that Execute starts and joins before it returns, and is torn down before Execute returns.
// Ownership: the event log must outlive Execute.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "server/winsvc/service_runner.h"

namespace tp::winsvc {

// The server a service runs, made ready to serve. Destroying it tears it down; the body does
// that only once Serve has returned.
class ServiceServer {
 public:
  virtual ~ServiceServer() = default;
  // Binds and serves until Shutdown or a failure. Returns why serving ended; only what it
  // returns before any Shutdown is looked at.
  virtual Error Serve() = 0;
  // Stops serving gracefully, waiting for the requests in flight until `deadline`. Called
  // from another thread than Serve's, before Serve has bound, while it serves, or after it
  // returned; Serve must not go on serving afterwards in any of these cases.
  virtual void Shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

// Makes the server, or says why the service cannot run.
using ServerFactory = std::function<Result<std::unique_ptr<ServiceServer>>()>;

// Where the body writes why the service could not run.
class ServiceEventLog {
 public:
  virtual ~ServiceEventLog() = default;
  // Records `message` as an error of the service. Never fails the caller.
  virtual void ReportError(std::string_view message) = 0;
};

// The event log of this platform: the Windows Application log under the service's name, or
// the process-wide logger (standard error) elsewhere.
std::unique_ptr<ServiceEventLog> PlatformEventLog(const std::string& service_name);

// How long the graceful shutdown may take before the body reports stopped anyway.
inline constexpr std::chrono::seconds kShutdownBound{10};

class ServiceBody final : public ServiceHandler {
 public:
  // `events` must outlive this object. Tests shorten `shutdown_bound`.
  ServiceBody(ServerFactory make_server, ServiceEventLog& events,
              std::chrono::nanoseconds shutdown_bound = kShutdownBound)
      : make_server_(std::move(make_server)), events_(events), shutdown_bound_(shutdown_bound) {}

  // Runs the service; the start arguments are ignored (the server's configuration comes from
  // the service's command line). Returns (not service-specific, 0) after a stop or shutdown
  // request, and (not service-specific, 1) when the server could not be made or serving ended
  // on its own.
  ExitPair Execute(const std::vector<std::string>& args, ServiceLink& link) override;

 private:
  ServerFactory make_server_;
  ServiceEventLog& events_;
  std::chrono::nanoseconds shutdown_bound_;
};

}  // namespace tp::winsvc
