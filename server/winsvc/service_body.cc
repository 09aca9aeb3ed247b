#include "server/winsvc/service_body.h"

#include <stop_token>
#include <thread>
#include <utility>

namespace tp::winsvc {

namespace {

constexpr StatusReport kStartPendingReport{kServiceStartPending, 0, 0, 0};
constexpr StatusReport kRunningReport{kServiceRunning, kAcceptStop | kAcceptShutdown, 0, 0};
constexpr StatusReport kStopPendingReport{kServiceStopPending, 0, 0, 0};
constexpr StatusReport kStoppedReport{kServiceStopped, 0, 0, 0};

// Answers control requests until a stop or shutdown request arrives (true) or `ended` is
// requested (false), whichever comes first.
bool AwaitStopRequest(ServiceLink& link, std::stop_token ended) {
  while (auto request = link.Receive(ended)) {
    switch (request->code) {
      case kControlStop:
      case kControlShutdown:
        return true;
      case kControlInterrogate:
        link.Report(request->current);
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

ExitPair ServiceBody::Execute(const std::vector<std::string>& /*args*/, ServiceLink& link) {
  link.Report(kStartPendingReport);
  auto made = make_server_();
  if (!made.ok()) {
    events_.ReportError("server exited: " + made.error().message());
    link.Report(kStoppedReport);
    return ExitPair{false, 1};
  }
  ServiceServer& server = **made;

  // Written before `ended` is requested, read only after Receive saw that request.
  Error serve_end;
  std::stop_source ended;
  std::thread serving([&] {
    serve_end = server.Serve();
    ended.request_stop();
  });
  // Made without waiting for the bind: a server that fails at once is noticed below.
  link.Report(kRunningReport);

  const bool stop_requested = AwaitStopRequest(link, ended.get_token());
  if (!stop_requested) {
    events_.ReportError("server exited: " + serve_end.message());
  }
  link.Report(kStopPendingReport);
  server.Shutdown(std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      shutdown_bound_));
  link.Report(kStoppedReport);
  serving.join();
  // Serving that ended on its own is a failure of the service, not an ordinary stop.
  return ExitPair{false, stop_requested ? 0u : 1u};
}

}  // namespace tp::winsvc
