#include "server/ingest/api.h"

#include <algorithm>
#include <vector>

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
// What the Loki push keeps per event while it is written (an entry to sort).
constexpr std::size_t kLokiBytesPerEvent = 16;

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
  std::optional<json::Document> parsed = DecodeBatch(*body);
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
  const EncodedBatch batch = whole ? EncodeBatch("events", events, stamp, WallClock::now())
                                   : EncodedBatch{};
  Error indexed;
  const auto bulk_start = IngestMetrics::Clock::now();
  if (whole) {
    indexed = co_await os->BulkIndexEncoded(batch);
  } else {
    indexed = co_await os->BulkIndex("events", events, stamp);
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
    Error err = co_await loki->PushEvents(events, stamp, batch.lines);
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
