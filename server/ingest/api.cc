#include "server/ingest/api.h"

#include <algorithm>
#include <type_traits>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/log/log.h"
#include "lib/timefmt/timefmt.h"
#include "server/ingest/batch.h"
#include "server/ingest/loki.h"
#include "server/ingest/redact.h"

namespace tp::ingest {

namespace net = boost::asio;
using http::PlainTextError;
using http::Request;
using http::Response;

namespace {

constexpr std::string_view kBearer = "Bearer ";

// The most memory decoding takes at its peak per byte of body: the input copy, the parser's
// stacks and the arena, for the densest batches (arrays of one-digit numbers and empty
// objects).
constexpr std::size_t kDecodeCostPerByte = 16;

// Batches whose bodies hold up to this much have them built whole: faster, and small.
constexpr std::size_t kWholeBatchBytes = httpclient::kWholeBodyLimit;
// What writing an event adds to its text at most, besides the identity: the action line and
// the stamped members.
constexpr std::size_t kWrittenBytesPerEvent = 160;
// What the Loki push keeps per event while it is written: an entry to sort, and the event's
// time as the bulk body found it.
constexpr std::size_t kLokiBytesPerEvent = 16 + sizeof(int64_t);

// Runs `work` on `workers` and resumes the awaiting coroutine on its own executor with the
// result. What `work` reads must stay untouched until then; it does, since the caller waits.
// Work that never ran (the pool stopped) is dropped with the caller's coroutine.
template <class Work>
auto OnWorkers(const net::any_io_executor& workers, Work& work) {
  using Result = std::invoke_result_t<Work&>;
  return net::async_initiate<decltype(net::use_awaitable), void(Result)>(
      [&workers, &work](auto handler) {
        net::post(workers, [&work, handler = std::move(handler)]() mutable {
          Result result = work();
          const auto home = net::get_associated_executor(handler);
          net::post(home, [result = std::move(result), handler = std::move(handler)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      net::use_awaitable);
}

Response EmptyAnswer(int status) {
  Response r;
  r.status = status;
  return r;
}

// The heartbeat document of an agent at `ingest` time, in `doc`'s arena.
json::Value HeartbeatDoc(json::Document& doc, const AgentKey& id, const json::Value& ingest) {
  const json::Member members[] = {
      {"@timestamp", ingest},
      {"agent.id", doc.String(id.agent_id)},
      {"agent.os", doc.String(id.os)},
      {"last_seen", ingest},
  };
  return doc.NewObject(members);
}

}  // namespace

AgentApi::~AgentApi() = default;

const AgentKey* AgentApi::Authenticate(const Request& request) const {
  std::string_view value = request.Header("Authorization");
  if (value.size() <= kBearer.size() || value.substr(0, kBearer.size()) != kBearer) {
    return nullptr;
  }
  auto it = cfg.api_keys.find(value.substr(kBearer.size()));
  return it == cfg.api_keys.end() ? nullptr : &it->second;
}

// GCC 12 takes the frame of this coroutine, once it awaits work on the pool, for memory from
// a mismatched allocation function; the frame's operator new and delete are asio's own pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
net::awaitable<Response> AgentApi::HandleEvents(Request& request) const {
  const AgentKey* id = Authenticate(request);
  if (id == nullptr) {
    co_return PlainTextError(401, "unauthorized");
  }
  if (request.method() != "POST") {
    co_return PlainTextError(405, "method not allowed");
  }
  // A body declared too large is refused before a byte of it is read.
  if (auto declared = request.DeclaredLength(); declared && *declared > kMaxBatchBytes) {
    co_return PlainTextError(413, "batch too large");
  }
  auto body = co_await request.ReadBody(kMaxBatchBytes + 1);
  if (!body.ok()) {
    co_return PlainTextError(400, "error reading body");
  }
  if (metrics) {
    metrics->BodyRead(body->size());
  }
  if (body->size() > kMaxBatchBytes) {
    co_return PlainTextError(413, "batch too large");
  }
  // Decoding takes a multiple of the body at its peak: wait for room for the worst case, then
  // count only what the decoded batch keeps.
  const std::size_t text_bytes = body->size();
  const std::size_t decode_bytes = kDecodeCostPerByte * text_bytes;
  co_await request.Reserve(decode_bytes);
  // A large batch takes milliseconds of CPU to decode and write: that work goes to the worker
  // pool, so that the other connections of this I/O thread (health checks among them) are not
  // kept waiting meanwhile. A small one costs less than the hop.
  const bool large = text_bytes >= kWorkerBatchBytes;
  const bool on_workers = large && workers;
  auto decode = [this, large, &body] {
    if (large && before_large_decode) {
      before_large_decode();
    }
    return DecodeBatch(*body);
  };
  std::optional<json::Document> parsed;
  if (on_workers) {
    auto decode_on_worker = [&decode] {
      std::optional<json::Document> decoded = decode();
      // A document dropped here (a batch that is no array of objects) would leave its blocks
      // in this worker's cache, which nothing gives back.
      json::ReleaseThreadCache();
      return decoded;
    };
    parsed = co_await OnWorkers(workers, decode_on_worker);
  } else {
    parsed = decode();
  }
  // The decoded batch holds its own copy; the raw body need not live on beside it.
  std::string().swap(*body);
  request.Release(text_bytes);
  if (!parsed) {
    co_return PlainTextError(400, "invalid JSON: expected an array of event objects");
  }
  json::Document& doc = *parsed;
  request.Release(decode_bytes - std::min(decode_bytes, doc.MemoryUsed()));
  const json::Value ingest = doc.String(timefmt::FormatIngestTime(WallClock::now()));
  // The events stay as read; each is stamped as the bodies write it.
  const Stamp stamp = StampFor(doc, *id, ingest);
  std::span<const json::Value> events = BatchEvents(doc);
  if (metrics) {
    metrics->BatchReceived(events.size());
  }

  // A small batch is written once, whole, and the Loki push reuses the very lines of the bulk
  // body. A large one is written as each request sends it: neither body is ever whole. Small
  // is judged by what the bodies will hold, which for tiny events is mostly the action line
  // and the stamp of each.
  const std::size_t per_event = kWrittenBytesPerEvent + id->agent_id.size() + id->os.size();
  const std::size_t written = text_bytes + per_event * events.size();
  const bool whole = written <= kWholeBatchBytes;
  // Writing takes memory beside the decoded batch: the small batch's bodies (the Loki push
  // quotes each line again) and event lines, or a large one's pieces in flight; and the
  // push's entry per event.
  const std::size_t write_bytes =
      (whole ? 2 * written + sizeof(std::string_view) * events.size()
             : 3 * httpclient::kWholeBodyLimit) +
      (loki ? kLokiBytesPerEvent * events.size() : 0);
  co_await request.Reserve(write_bytes);
  // The bulk body finds each event's time; the Loki push reuses them.
  EventTimes times;
  EventTimes* const found_times = loki ? &times : nullptr;
  if (found_times != nullptr) {
    times.reserve(events.size());
  }
  auto encode = [&] {
    return EncodeBatch("events", events, stamp, WallClock::now(), found_times);
  };
  EncodedBatch batch;
  if (whole && on_workers) {
    batch = co_await OnWorkers(workers, encode);
  } else if (whole) {
    batch = encode();
  }
  Error indexed;
  const auto bulk_start = IngestMetrics::Clock::now();
  if (whole) {
    indexed = co_await os->BulkIndexEncoded(batch);
  } else {
    indexed = co_await os->BulkIndex("events", events, stamp, found_times);
  }
  if (metrics) {
    metrics->StorageCall(IngestMetrics::Target::kBulk, indexed.ok(), bulk_start);
    if (indexed.ok()) {
      metrics->BatchStored(events.size());
    }
  }
  if (!indexed.ok()) {
    log::Print("bulk index failed for agent " + id->agent_id + ": " +
               RedactSecret(indexed.message(), cfg.opensearch_url));
    co_return PlainTextError(502, "indexing error");
  }
  if (loki) {
    const auto push_start = IngestMetrics::Clock::now();
    Error err = co_await loki->PushEvents(events, stamp, batch.lines, times);
    if (metrics) {
      metrics->StorageCall(IngestMetrics::Target::kLoki, err.ok(), push_start);
    }
    if (!err.ok()) {
      log::Print("loki push failed for agent " + id->agent_id + ": " +
                 RedactSecret(err.message(), cfg.loki_url));
    }
  }
  const auto heartbeat_start = IngestMetrics::Clock::now();
  Error stored = co_await os->UpsertHeartbeat(id->agent_id, HeartbeatDoc(doc, *id, ingest));
  if (metrics) {
    metrics->StorageCall(IngestMetrics::Target::kHeartbeat, stored.ok(), heartbeat_start);
  }
  co_return EmptyAnswer(202);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

net::awaitable<Response> AgentApi::HandleHeartbeat(Request& request) const {
  const AgentKey* id = Authenticate(request);
  if (id == nullptr) {
    co_return PlainTextError(401, "unauthorized");
  }
  json::Document doc;
  const json::Value ingest = doc.String(timefmt::FormatIngestTime(WallClock::now()));
  const auto start = IngestMetrics::Clock::now();
  Error err = co_await os->UpsertHeartbeat(id->agent_id, HeartbeatDoc(doc, *id, ingest));
  if (metrics) {
    metrics->StorageCall(IngestMetrics::Target::kHeartbeat, err.ok(), start);
  }
  if (!err.ok()) {
    log::Print("heartbeat upsert failed for agent " + id->agent_id + ": " +
               RedactSecret(err.message(), cfg.opensearch_url));
    co_return PlainTextError(502, "storage error");
  }
  co_return EmptyAnswer(204);
}

net::awaitable<Response> HandleLiveness(Request&) { co_return http::Text(200, "ok"); }

Error BuiltServer::StartMetrics() {
  if (!metrics) {
    return Error();
  }
  metrics->SetCertificateExpiry(http->CertificateNotAfter());
  auto started = MetricsServer::Start(api->cfg.metrics_addr, *metrics);
  if (!started.ok()) {
    return started.error();
  }
  metrics_server = std::move(*started);
  return Error();
}

Result<std::unique_ptr<BuiltServer>> BuildServer(const Config& cfg, ServerLimits limits) {
  auto built = std::make_unique<BuiltServer>();
  http::Options options;
  options.address = cfg.listen_addr;
  options.read_timeout = limits.read;
  options.write_timeout = limits.write;
  options.idle_timeout = limits.idle;
  options.max_body_buffer = kMaxBatchBytes + 1;
  options.memory_budget = static_cast<std::size_t>(cfg.max_request_memory_mb) << 20;
  options.on_quiet = json::ReleaseThreadCache;
  options.io_threads = limits.io_threads;
  const http::Router& router = built->router;
  http::Handler handler = router.AsHandler();
  if (!cfg.metrics_addr.empty()) {
    built->metrics = std::make_unique<IngestMetrics>();
    options.observer = built->metrics.get();
    handler = built->metrics->Wrap(std::move(handler));
  }
  built->http = http::Server::New(options, std::move(handler));

  built->api = std::make_unique<AgentApi>();
  AgentApi& api = *built->api;
  api.cfg = cfg;
  api.workers = built->http->workers();
  api.metrics = built->metrics.get();
  // Each I/O thread writes through connections of its own: a storage call never crosses
  // threads, and the writers' work spreads over the threads with the agents' connections.
  const std::vector<boost::asio::any_io_executor> executors = built->http->executors();
  auto os = OpenSearchClient::New(executors, cfg.opensearch_url);
  if (!os.ok()) {
    return os.error();
  }
  api.os = std::move(*os);
  if (!cfg.loki_url.empty()) {
    auto loki = LokiClient::New(executors, cfg.loki_url);
    if (!loki.ok()) {
      return loki.error();
    }
    api.loki = std::move(*loki);
  }
  const AgentApi* record = built->api.get();
  built->router.Handle("/v1/events",
                       [record](Request& r) { return record->HandleEvents(r); });
  built->router.Handle("/v1/heartbeat",
                       [record](Request& r) { return record->HandleHeartbeat(r); });
  built->router.Handle("/v1/health", HandleLiveness);
  return built;
}

}  // namespace tp::ingest
