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
#include "server/ingest/bulk_body.h"
#include "server/ingest/storage_request.h"

namespace tp::ingest {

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
  // written as it is sent (MakeBulkBodyProducer); nothing is sent for an empty batch. Fails
  // when no answer arrives, the status is 300 or higher, or the answer is not JSON or says
  // "errors": true. The events and the stamp's values must live until the call completes;
  // `times`, when given, receives each event's time as its lines are sent (EventTimes).
  boost::asio::awaitable<Error> BulkIndex(std::string_view prefix,
                                          std::span<const json::Value> events,
                                          const Stamp& stamp,
                                          EventTimes* times = nullptr) const;
  // BulkIndex for a batch already encoded, its body sent whole; nothing is sent when it holds
  // no event.
  boost::asio::awaitable<Error> BulkIndexEncoded(const EncodedBatch& batch) const;

  // Creates or replaces the heartbeat document of `agent_id` with one PUT
  // "<base>/agent-heartbeat/_doc/<agent_id>", the id percent-encoded as one path segment.
  boost::asio::awaitable<Error> UpsertHeartbeat(std::string_view agent_id,
                                                const json::Value& doc) const;

  const std::string& base_url() const { return endpoint_.base_url(); }

 private:
  explicit OpenSearchClient(StorageEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  // Sends a bulk request with `req`'s body (whole or produced) and reads the answer.
  boost::asio::awaitable<Error> SendBulk(httpclient::Request req) const;

  StorageEndpoint endpoint_;
};

}  // namespace tp::ingest
