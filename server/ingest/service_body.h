// The service body: what tallyport does while the service control manager runs it.
//
// ingestSvc loads the configuration, builds the HTTPS server, starts the listener on a thread
// of its own and serves until a stop or shutdown request arrives or the listener ends; then it
// shuts the server down gracefully within a bound (10 seconds) and reports stopped. It makes
// only four fixed reports (start pending, running, stop pending, stopped), repeats the current
// status when interrogated, and ignores every other control code.
//
// When the service cannot run (the configuration does not load, or the listener ends on its
// own, say for a missing certificate or an address in use) the body returns exit code 1 and
// writes the reason through a ServiceEventLog, because nobody watches the service's standard
// streams.
//
// Threads: Execute runs on the runner's body thread; the listener runs on a thread that
// Execute starts and joins before it returns. Ownership: the event log must outlive Execute.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/ingest/api.h"
#include "server/ingest/service_runner.h"

namespace tp::ingest {

// Where the body writes why the service could not run.
class ServiceEventLog {
 public:
  virtual ~ServiceEventLog() = default;
  // Records `message` as an error of the service. Never fails the caller.
  virtual void ReportError(std::string_view message) = 0;
};

// The event log of this platform: the Windows Application log under the service's name, or
// the process-wide logger (standard error) elsewhere.
std::unique_ptr<ServiceEventLog> platformEventLog(const std::string& serviceName);

// What tests change about the body.
struct ServiceOptions {
  // How long the graceful shutdown may take before the body reports stopped anyway.
  std::chrono::nanoseconds shutdownBound = std::chrono::seconds(10);
  // The HTTP layer's limits, passed to buildServer.
  ServerLimits limits;
  // Called on the listener's thread once the address is bound, with the bound port.
  std::function<void(unsigned short port)> listening;
};

// The service handler record: the configuration path as the entry parsed it.
class ingestSvc final : public ServiceHandler {
 public:
  // `events` must outlive this object.
  ingestSvc(std::string configPath, ServiceEventLog& events, ServiceOptions options = {})
      : configPath_(std::move(configPath)), events_(events), options_(std::move(options)) {}

  // Runs the service; the start arguments are ignored (the configuration path comes from the
  // service's command line). Returns (not service-specific, 0) after a stop or shutdown
  // request, and (not service-specific, 1) when the configuration fails to load or the
  // listener ended on its own.
  ExitPair Execute(const std::vector<std::string>& args, Channel<ControlRequest>& requests,
                   Channel<StatusReport>& status) override;

 private:
  std::string configPath_;
  ServiceEventLog& events_;
  ServiceOptions options_;
};

}  // namespace tp::ingest
