// The OpenSearch writer: event batches through the bulk interface, each event into the index
// of its own day, and one last-seen document per agent.
//
// One OpenSearchClient exists per server; it is created before serving starts and shared by
// every request handler. Its fields never change and its HTTP client is safe for concurrent
// use, so calls from many handlers at once need no lock. Each call makes at most one
// request, awaited without holding a thread; nothing is queued, kept or retried.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/error/error.h"
#include "lib/httpclient/httpclient.h"
#include "lib/json/json.h"
#include "server/ingest/batch.h"

namespace tp::ingest {

using WallClock = std::chrono::system_clock;

// A batch written once for every writer: the bulk request body (an action line and a
// document line per event, each ended by a line feed; an event that cannot be encoded is
// left out with its action) and, per event, its stamped JSON text inside that body (empty
// when it was left out).
struct EncodedBatch {
  // Shared with the bulk request, which sends it without a copy.
  std::shared_ptr<const std::string> body;
  std::vector<std::string_view> lines;  // views into `*body`
};
class OpenSearchClient {
 public:
  // The whole-exchange limit of every OpenSearch request.
  static constexpr std::chrono::seconds kTimeout{30};

  // A writer for the OpenSearch at `base_url`, used exactly as written (request paths are
  // appended to it), with connections of its own on each of `executors` (see
  // httpclient::Client). `timeout` is for tests; the server uses kTimeout.
  static Result<std::unique_ptr<OpenSearchClient>> New(
      std::span<const boost::asio::any_io_executor> executors, std::string base_url,
      std::chrono::milliseconds timeout = kTimeout);

  // Writes `events` (objects) stamped with `stamp` with one POST "<base>/_bulk", the body
  // written as it is sent (MakeBulkBodyProducer); nothing is sent for an empty batch. Fails when
  // no answer arrives, the status is 300 or higher, or the answer is not JSON or says
  // "errors": true. The
  // events and the stamp's values must live until the call completes.
  boost::asio::awaitable<Error> BulkIndex(std::string_view prefix,
                                          std::span<const json::Value> events,
                                          const Stamp& stamp) const;
  // BulkIndex for a batch already encoded, its body sent whole; nothing is sent when it holds
  // no event.
  boost::asio::awaitable<Error> BulkIndexEncoded(const EncodedBatch& batch) const;

  // Creates or replaces the heartbeat document of `agent_id` with one PUT
  // "<base>/agent-heartbeat/_doc/<agent_id>", the id percent-encoded as one path segment.
  boost::asio::awaitable<Error> UpsertHeartbeat(std::string_view agent_id,
                                                const json::Value& doc) const;

  const std::string& base_url() const { return base_url_; }

 private:
  OpenSearchClient(std::string base_url, std::unique_ptr<httpclient::Client> http)
      : base_url_(std::move(base_url)), http_(std::move(http)) {}

  // Sends a bulk request with `req`'s body (whole or produced) and reads the answer.
  boost::asio::awaitable<Error> SendBulk(httpclient::Request req) const;

  std::string base_url_;
  std::unique_ptr<httpclient::Client> http_;
};

// "<prefix>-YYYY.MM.DD" for the day of the event: the date written in its "@timestamp" when
// that is an RFC 3339 text, else the UTC date of `now`.
std::string IndexNameFor(std::string_view prefix, const json::Value& event, WallClock::time_point now);

// The bulk body of `events` as the stamp writes them, each into the index of its day as
// StampedTime gives it (`now` for an event whose own "@timestamp" does not read as a time).
EncodedBatch EncodeBatch(std::string_view prefix, std::span<const json::Value> events,
                         const Stamp& stamp, WallClock::time_point now);

// The same bytes as EncodeBatch's body, made piece by piece (about 64 KiB each, in one buffer
// that every piece reuses) as the request sends them, so the body is never whole in memory.
// The events and the stamp's values must outlive the producer.
std::unique_ptr<httpclient::BodyProducer> MakeBulkBodyProducer(std::string_view prefix,
                                                           std::span<const json::Value> events,
                                                           const Stamp& stamp,
                                                           WallClock::time_point now);

// `b` when it holds at most `n` bytes, else its first `n` bytes and "...(truncated)".
std::string Truncate(std::string_view b, std::size_t n);

// What a bulk answer with a successful status says of the batch.
enum class BulkAnswer {
  kStored,      // JSON that reports no per-item errors (any JSON not shaped as such a record)
  kItemErrors,  // its top-level "errors" member (name matched without letter case) is true
  kNotJson,     // not JSON at all (a proxy's HTML page, an empty body): nothing says it stored
};
BulkAnswer ReadBulkAnswer(std::string_view body);

}  // namespace tp::ingest
