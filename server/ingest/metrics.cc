/*
 * Declares every series once in the constructor and keeps handles in arrays indexed by route,
 * target and outcome, so each update is an index and an add on the registry. Wrap surrounds the
 * agent handler to count, time and track in-flight requests. Storage callers report through
 * StorageCall, which also keeps the run of failed bulk calls that Ready reads. MetricsServer
 * serves the registry's exposition and readiness over plain HTTP on its own thread, reading the
 * IngestMetrics it was given.
 */
#include "server/ingest/metrics.h"

#include <utility>
#include <vector>

#include "lib/metrics/process.h"
#include "lib/version/version.h"

namespace tp::ingest {

namespace net = boost::asio;

namespace {

// The order matches the Route enum: RouteOf returns an index into this array, and requests_ and
// request_seconds_ are indexed the same way.
constexpr std::array<std::string_view, 4> kRouteLabels = {"/v1/events", "/v1/heartbeat",
                                                          "/v1/health", "other"};
// The order matches the Target enum, which StorageCall casts to an index into storage_calls_ and
// storage_seconds_.
constexpr std::array<std::string_view, 3> kTargetLabels = {"bulk", "heartbeat", "loki"};

// Seconds, from a loopback health check to a storage call near the HTTP layer's 30 s limit.
std::vector<double> DurationBounds() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
}

// Returns elapsed time as fractional seconds in the unit the histogram bounds use, so 250 ms gives
// 0.25.
double SecondsSince(IngestMetrics::Clock::time_point start) {
  return std::chrono::duration<double>(IngestMetrics::Clock::now() - start).count();
}

}  // namespace

IngestMetrics::Route IngestMetrics::RouteOf(std::string_view path) {
  // Stops one short of the end so that the last label, "other", is never matched against a path.
  // Matching is exact, so "/v1/events/" falls to kOther.
  for (std::size_t i = 0; i + 1 < kRouteLabels.size(); ++i) {
    if (path == kRouteLabels[i]) {
      return static_cast<Route>(i);
    }
  }
  return Route::kOther;
}

IngestMetrics::IngestMetrics() {
  metrics::Registry& r = registry_;
  for (std::size_t i = 0; i < kRouteLabels.size(); ++i) {
    requests_[i] = r.AddCodeCounter("tallyport_http_requests_total",
                                    "Agent API requests answered, by route and status code.",
                                    {{"route", std::string(kRouteLabels[i])}});
  }
  for (std::size_t i = 0; i < kRouteLabels.size(); ++i) {
    request_seconds_[i] = r.AddHistogram(
        "tallyport_http_request_duration_seconds",
        "Time from a request's headers to its answer, by route.",
        {{"route", std::string(kRouteLabels[i])}}, DurationBounds());
  }
  in_flight_ = r.AddGauge("tallyport_http_requests_in_flight",
                          "Agent API requests being handled.");
  body_bytes_ = r.AddCounter("tallyport_http_request_body_bytes_total",
                             "Bytes of event batch bodies read.");
  batches_received_ = r.AddCounter("tallyport_batches_received_total",
                                   "Event batches that authenticated and decoded.");
  events_received_ = r.AddCounter("tallyport_events_received_total",
                                  "Events in the batches received.");
  batches_stored_ = r.AddCounter("tallyport_batches_stored_total",
                                 "Event batches that OpenSearch took.");
  events_stored_ = r.AddCounter("tallyport_events_stored_total",
                                "Events in the batches stored.");
  for (std::size_t t = 0; t < kTargetLabels.size(); ++t) {
    // ok runs from 1 down to 0, so each target registers its "ok" series before its "error"
    // series; index 1 is "ok", as StorageCall expects.
    for (int ok = 1; ok >= 0; --ok) {
      storage_calls_[t][ok] = r.AddCounter(
          "tallyport_storage_requests_total",
          "Calls to OpenSearch (bulk, heartbeat) and Loki, by target and outcome.",
          {{"target", std::string(kTargetLabels[t])}, {"outcome", ok ? "ok" : "error"}});
    }
  }
  for (std::size_t t = 0; t < kTargetLabels.size(); ++t) {
    storage_seconds_[t] = r.AddHistogram("tallyport_storage_request_duration_seconds",
                                         "Time a storage call took, by target.",
                                         {{"target", std::string(kTargetLabels[t])}},
                                         DurationBounds());
  }
  connections_[0] = r.AddGauge("tallyport_http_connections_open",
                               "Agent connections open, by protocol.", {{"protocol", "h1"}});
  connections_[1] = r.AddGauge("tallyport_http_connections_open",
                               "Agent connections open, by protocol.", {{"protocol", "h2"}});
  handshake_failures_ = r.AddCounter("tallyport_tls_handshake_failures_total",
                                     "TLS handshakes with agents that failed.");
  r.AddReadout("tallyport_tls_certificate_expiry_timestamp_seconds",
               "End of the served certificate's validity, in Unix seconds.", metrics::Kind::kGauge,
               {}, [this]() -> std::optional<double> {
                 // Until an expiry has been set, the readout yields no value instead of the 0 the
                 // field starts at.
                 if (!certificate_known_.load()) {
                   return std::nullopt;
                 }
                 return static_cast<double>(certificate_expiry_.load());
               });
  r.AddReadout("tallyport_build_info", "The running tallyport's version; always 1.",
               metrics::Kind::kGauge, {{"version", std::string(version::Version())}},
               [] { return 1.0; });
  metrics::AddProcessMetrics(r);
}

IngestMetrics::~IngestMetrics() = default;

http::Handler IngestMetrics::Wrap(http::Handler inner) {
  return [this, inner = std::move(inner)](
             http::Request& request) -> net::awaitable<http::Response> {
    const auto route = static_cast<std::size_t>(RouteOf(request.path()));
    const Clock::time_point start = Clock::now();
    registry_.Add(in_flight_, +1);
    // Leaves the in-flight count also when the handler throws (the server answers 500).
    struct Leave {
      IngestMetrics* m;
      ~Leave() { m->registry_.Add(m->in_flight_, -1); }
    } leave{this};
    http::Response response = co_await inner(request);
    // Status and duration are recorded only after the handler returns, so a throwing handler
    // leaves no request count or duration, only the in-flight decrement done by Leave.
    registry_.Add(requests_[route], response.status);
    registry_.Observe(request_seconds_[route], SecondsSince(start));
    co_return response;
  };
}

void IngestMetrics::BodyRead(std::size_t bytes) { registry_.Add(body_bytes_, bytes); }

void IngestMetrics::BatchReceived(std::size_t events) {
  registry_.Add(batches_received_);
  registry_.Add(events_received_, events);
}

void IngestMetrics::BatchStored(std::size_t events) {
  registry_.Add(batches_stored_);
  registry_.Add(events_stored_, events);
}

void IngestMetrics::StorageCall(Target target, bool ok, Clock::time_point start) {
  const auto t = static_cast<std::size_t>(target);
  registry_.Add(storage_calls_[t][ok ? 1 : 0]);
  registry_.Observe(storage_seconds_[t], SecondsSince(start));
  // Only bulk calls feed readiness. Heartbeat and Loki failures are counted, but they leave Ready
  // unchanged.
  if (target != Target::kBulk) {
    return;
  }
  if (!ok) {
    // For example, with kFailuresForNotReady at 3, three failures in a row bring the count to 3
    // and make Ready false; the next success resets it to 0.
    bulk_failures_in_a_row_.fetch_add(1, std::memory_order_relaxed);
  } else if (bulk_failures_in_a_row_.load(std::memory_order_relaxed) != 0) {
    // Only a change is written, so while storage works the count's line is only read.
    bulk_failures_in_a_row_.store(0, std::memory_order_relaxed);
  }
}

// An empty value leaves the expiry unknown, and a later value overwrites an earlier one. The
// expiry is stored before the flag, so a readout that sees the flag also sees this expiry.
void IngestMetrics::SetCertificateExpiry(std::optional<std::int64_t> unix_seconds) {
  if (unix_seconds) {
    certificate_expiry_.store(*unix_seconds);
    certificate_known_.store(true);
  }
}

bool IngestMetrics::Ready() const {
  return bulk_failures_in_a_row_.load(std::memory_order_relaxed) < kFailuresForNotReady;
}

void IngestMetrics::Opened(Protocol protocol) {
  registry_.Add(connections_[protocol == Protocol::kHttp1 ? 0 : 1], +1);
}

void IngestMetrics::Closed(Protocol protocol) {
  registry_.Add(connections_[protocol == Protocol::kHttp1 ? 0 : 1], -1);
}

void IngestMetrics::HandshakeFailed() { registry_.Add(handshake_failures_); }

Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(const std::string& address,
                                                           const IngestMetrics& metrics) {
  // The handlers capture a pointer to `metrics`, so it must outlive the returned server.
  std::unique_ptr<MetricsServer> out(new MetricsServer());
  const IngestMetrics* m = &metrics;
  out->router_.Handle("/metrics", [m](http::Request&) -> net::awaitable<http::Response> {
    http::Response r;
    r.headers.emplace_back("Content-Type", std::string(metrics::kContentType));
    r.body = m->Exposition();
    co_return r;
  });
  out->router_.Handle("/ready", [m](http::Request&) -> net::awaitable<http::Response> {
    co_return m->Ready() ? http::Text(200, "ready\n") : http::PlainTextError(503, "not ready");
  });
  http::Options options;
  options.address = address;
  options.io_threads = 1;
  options.read_timeout = std::chrono::seconds(10);
  options.write_timeout = std::chrono::seconds(10);
  options.idle_timeout = std::chrono::seconds(60);
  options.max_header_bytes = 64 << 10;
  options.quiet_after = std::chrono::milliseconds(0);
  out->http_ = http::Server::New(options, out->router_.AsHandler());
  // On a listen failure the server is dropped before Serve starts. Its destructor then finds the
  // thread not joinable and only calls Stop.
  if (Error err = out->http_->ListenPlain(); !err.ok()) {
    return Error::Wrap("metrics_addr", err);
  }
  http::Server* server = out->http_.get();
  // Serve runs on the server's own thread, and its result is ignored.
  out->serving_ = std::thread([server] { (void)server->Serve(); });
  return out;
}

MetricsServer::~MetricsServer() {
  if (serving_.joinable()) {
    (void)http_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    serving_.join();
  }
  http_->Stop();
}

}  // namespace tp::ingest
