#include "server/ingest/testing/standin_writers.h"

#include <cstdlib>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/ingest/bulk_body.h"
#include "server/ingest/loki.h"
#include "server/ingest/loki_body.h"
#include "server/ingest/opensearch.h"

namespace tp::ingest {

namespace net = boost::asio;

namespace testing {

StandInStorage& Storage() {
  // A function-local static, made on first use and shared by every client made here.
  static StandInStorage storage;
  return storage;
}

}  // namespace testing

namespace {

// A produced body, drained as the client would send it. A producer that fails is a fault of
// the body code, never of the input: it ends the process.
std::size_t Drain(httpclient::BodyProducer& producer) {
  std::size_t total = 0;
  for (;;) {
    // Each piece's size adds to the total until an empty piece ends the body.
    auto piece = producer.Next();
    if (!piece.ok()) {
      std::abort();
    }
    if (piece->empty()) {
      return total;
    }
    total += piece->size();
  }
}

// Gives the other coroutines a turn, as a real request's wait does.
net::awaitable<void> Yield() {
  // Posting to the current executor and awaiting that post suspends this coroutine until the
  // executor runs it again.
  co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
}

}  // namespace

Result<std::unique_ptr<OpenSearchClient>> OpenSearchClient::New(
    std::span<const boost::asio::any_io_executor>, std::string base_url,
    std::chrono::milliseconds) {
  return std::unique_ptr<OpenSearchClient>(new OpenSearchClient(StorageEndpoint(std::move(base_url), nullptr)));
}

boost::asio::awaitable<Error> OpenSearchClient::BulkIndex(std::string_view prefix,
                                                          std::span<const json::Value> events,
                                                          const Stamp& stamp,
                                                          EventTimes* times) const {
  if (events.empty()) {
    co_return Error();
  }
  // The body is built and drained with the current time, as the real call would send it, and its
  // byte count goes into bulk_bytes.
  auto producer = MakeBulkBodyProducer(prefix, events, stamp, WallClock::now(), times);
  auto& storage = testing::Storage();
  ++storage.bulk_calls;
  storage.bulk_bytes += Drain(*producer);
  co_await Yield();
  co_return storage.fail_bulk ? Error::New("opensearch _bulk returned 503 Service Unavailable: ")
                              : Error();
}

boost::asio::awaitable<Error> OpenSearchClient::BulkIndexEncoded(const EncodedBatch& batch) const {
  if (batch.lines.empty()) {
    co_return Error();
  }
  auto& storage = testing::Storage();
  ++storage.bulk_calls;
  // An encoded batch is already whole, so its size is counted without draining.
  storage.bulk_bytes += batch.body->size();
  co_await Yield();
  co_return storage.fail_bulk ? Error::New("opensearch _bulk returned 503 Service Unavailable: ")
                              : Error();
}

boost::asio::awaitable<Error> OpenSearchClient::UpsertHeartbeat(std::string_view,
                                                                const json::Value& doc) const {
  // The index name is ignored. Only a failure to encode `doc` is returned, and it is returned
  // before anything is counted.
  auto body = json::Encode(doc);
  if (!body.ok()) {
    co_return body.error();
  }
  auto& storage = testing::Storage();
  ++storage.heartbeats;
  co_await Yield();
  co_return storage.fail_heartbeat
      ? Error::New("opensearch heartbeat upsert returned 503 Service Unavailable: ")
      : Error();
}

Result<std::unique_ptr<LokiClient>> LokiClient::New(
    std::span<const boost::asio::any_io_executor>, std::string base_url,
    std::chrono::milliseconds) {
  return std::unique_ptr<LokiClient>(new LokiClient(StorageEndpoint(std::move(base_url), nullptr)));
}

boost::asio::awaitable<Error> LokiClient::PushEvents(std::span<const json::Value> events,
                                                     const Stamp& stamp,
                                                     std::span<const std::string_view> lines,
                                                     std::span<const int64_t> times) const {
  if (events.empty()) {
    co_return Error();
  }
  // Without lines, the producer builds and drains the body; with lines, the bulk body's lines are
  // reused. Either body is discarded, and no byte count is kept for Loki.
  if (lines.empty()) {
    (void)Drain(*MakeLokiPushProducer(events, stamp, WallClock::now(), times));
  } else {
    (void)LokiPushBody(events, stamp, lines, WallClock::now(), times);
  }
  auto& storage = testing::Storage();
  ++storage.loki_calls;
  co_await Yield();
  co_return storage.fail_loki ? Error::New("loki push returned 500 Internal Server Error")
                              : Error();
}

}  // namespace tp::ingest
