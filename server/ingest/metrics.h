// tallyport's figures for Prometheus, and the plain-HTTP listener that serves them when the
// configuration sets metrics_addr.
//
// IngestMetrics declares every series once (see docs/operating.md for the list) and is told
// by the agent API about requests, batches and storage calls, and by the HTTPS server about
// connections and failed handshakes. Updates go to per-thread counts of lib/metrics (no lock,
// no shared atomic), except readiness: one shared count of failed bulk calls in a row, written
// only when it changes (a bulk call that succeeds after another that succeeded writes
// nothing).
//
// MetricsServer answers GET /metrics (the text exposition) and /ready (200 "ready" unless the
// last kFailuresForNotReady bulk calls all failed, then 503 "not ready"), and 404 for anything
// else, over plain HTTP/1.1 on one thread.
//
// Threads: every call may come from any thread. IngestMetrics must outlive the servers that
// report to it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/error/error.h"
#include "lib/http/server.h"
#include "lib/metrics/metrics.h"

namespace tp::ingest {

// /ready turns 503 once this many bulk calls in a row failed, and 200 again at the next one
// that succeeds.
inline constexpr int kFailuresForNotReady = 3;

class IngestMetrics : public http::ConnectionObserver {
 public:
  // The route label of a request: one of the agent API's paths, or "other".
  enum class Route { kEvents, kHeartbeat, kHealth, kOther };
  static Route RouteOf(std::string_view path);

  // A storage call's target label.
  enum class Target { kBulk, kHeartbeat, kLoki };

  using Clock = std::chrono::steady_clock;

  IngestMetrics();
  ~IngestMetrics() override;

  // `inner` (the agent router) with each request counted by route and status, timed, and
  // counted as in flight while it runs.
  http::Handler Wrap(http::Handler inner);

  // An events body that was read whole (whether or not it then decoded).
  void BodyRead(std::size_t bytes);
  // A batch that authenticated and decoded.
  void BatchReceived(std::size_t events);
  // A batch that OpenSearch took.
  void BatchStored(std::size_t events);
  // A storage call that ended, begun at `start`.
  void StorageCall(Target target, bool ok, Clock::time_point start);
  // The end of the served certificate's validity, in Unix seconds; set once after listening.
  void SetCertificateExpiry(std::optional<std::int64_t> unix_seconds);

  bool Ready() const;
  std::string Exposition() const { return registry_.Exposition(); }

  // http::ConnectionObserver
  void Opened(Protocol protocol) override;
  void Closed(Protocol protocol) override;
  void HandshakeFailed() override;

 private:
  metrics::Registry registry_;
  std::array<metrics::CodeCounter, 4> requests_;
  std::array<metrics::Histogram, 4> request_seconds_;
  metrics::Gauge in_flight_;
  metrics::Counter events_received_, events_stored_, batches_received_, batches_stored_;
  metrics::Counter body_bytes_;
  std::array<std::array<metrics::Counter, 2>, 3> storage_calls_;  // [target][ok]
  std::array<metrics::Histogram, 3> storage_seconds_;
  std::array<metrics::Gauge, 2> connections_;  // h1, h2
  metrics::Counter handshake_failures_;
  std::atomic<std::int64_t> certificate_expiry_{0};
  std::atomic<bool> certificate_known_{false};
  std::atomic<int> bulk_failures_in_a_row_{0};
};

// The metrics listener: plain HTTP/1.1 on its own thread.
class MetricsServer {
 public:
  // Binds `address` (host:port, as listen_addr) and starts serving. Fails with the listen
  // error behind "metrics_addr: ".
  static Result<std::unique_ptr<MetricsServer>> Start(const std::string& address,
                                                      const IngestMetrics& metrics);
  // Stops serving and joins the thread.
  ~MetricsServer();

  unsigned short Port() const { return http_->Port(); }

 private:
  MetricsServer() = default;
  http::Router router_;
  std::unique_ptr<http::Server> http_;
  std::thread serving_;
};

}  // namespace tp::ingest
