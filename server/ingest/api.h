// The agent API: three routes on the HTTPS server, and the server record they share.
//
// POST "/v1/events" takes a JSON array of event objects, stamps each with the identity of
// the caller's API key (and the ingest time where it has no "@timestamp"), writes the batch
// to OpenSearch (and Loki, when configured) and the caller's heartbeat, then answers 202.
// "/v1/heartbeat" stores the caller's heartbeat; "/v1/health" answers "ok".
//
// The server record is built once and never changed; any number of requests use it at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/error/error.h"
#include "lib/http/server.h"
#include "server/ingest/config.h"
#include "server/ingest/metrics.h"
#include "server/ingest/opensearch.h"

namespace tp::ingest {

class LokiClient;

// The largest events body accepted: 10 MiB.
inline constexpr std::size_t kMaxBatchBytes = 10 << 20;
// Bodies from this size on are decoded and written on the worker pool (see AgentApi).
inline constexpr std::size_t kWorkerBatchBytes = 64 << 10;

// What the handlers share.
struct AgentApi {
  Config cfg;
  std::unique_ptr<OpenSearchClient> os;
  std::unique_ptr<LokiClient> loki;  // only when loki_url is set
  // Where the CPU work of large batches runs (decoding, building the bulk body), so that it
  // does not hold up the other connections of the request's I/O thread: the HTTP server's
  // worker pool. Batches under kWorkerBatchBytes are handled on the I/O thread itself.
  boost::asio::any_io_executor workers;
  // For tests: runs on the thread that decodes a batch of kWorkerBatchBytes or more, just
  // before it decodes.
  std::function<void()> before_large_decode;
  IngestMetrics* metrics = nullptr;  // only when metrics_addr is set

  ~AgentApi();

  // The identity bound to the request's API key, when it carries an accepted one.
  const AgentKey* Authenticate(const http::Request& request) const;

  boost::asio::awaitable<http::Response> HandleEvents(http::Request& request) const;
  boost::asio::awaitable<http::Response> HandleHeartbeat(http::Request& request) const;
};

boost::asio::awaitable<http::Response> HandleLiveness(http::Request& request);

// The configured, not yet started, HTTPS server with its record and routes. The members are
// destroyed in reverse order: the writers before the server whose executor they use.
// The figures (with metrics_addr set) come first: the server reports to them until it goes.
struct BuiltServer {
  std::unique_ptr<IngestMetrics> metrics;
  std::unique_ptr<http::Server> http;
  http::Router router;
  std::unique_ptr<AgentApi> api;
  std::unique_ptr<MetricsServer> metrics_server;

  // Once `http` listens: with metrics_addr set, opens the metrics listener and serves it on a
  // thread of its own. Fails with "metrics_addr: listen tcp <address>: ...".
  Error StartMetrics();

  // Handlers may still run on the server's threads: stop those before the record goes.
  ~BuiltServer() {
    metrics_server.reset();
    if (http) {
      http->Stop();
    }
    api.reset();
  }
};

// Limits of the HTTP layer that tests shorten.
struct ServerLimits {
  std::chrono::milliseconds read{30000};
  std::chrono::milliseconds write{30000};
  std::chrono::milliseconds idle{30000};
  unsigned io_threads = 0;  // 0: one per core
};

// Builds the writers, the record, the routes and the server for `cfg`. Contacts nothing.
Result<std::unique_ptr<BuiltServer>> BuildServer(const Config& cfg, ServerLimits limits = {});

}  // namespace tp::ingest
