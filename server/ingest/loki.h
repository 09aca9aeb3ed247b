// The Loki writer: every stored batch is also pushed to Loki, one log line per event (the
// event as stamped for OpenSearch), grouped into streams by agent id, agent OS and event
// channel.
//
// One LokiClient exists per server, only when a Loki URL is configured; it is shared by every
// request handler and never changed, and its HTTP client is safe for concurrent use. Each
// call makes at most one request; nothing is queued, kept or retried.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/error/error.h"
#include "lib/httpclient/httpclient.h"
#include "lib/json/json.h"
#include "server/ingest/batch.h"
#include "server/ingest/storage_request.h"

namespace tp::ingest {

class LokiClient {
 public:
  // The whole-exchange limit of every push.
  static constexpr std::chrono::seconds kTimeout{10};

  // A writer for the Loki at `base_url`, used exactly as written, with connections of its own
  // on each of `executors` (see httpclient::Client). `timeout` is for tests.
  static Result<std::unique_ptr<LokiClient>> New(
      std::span<const boost::asio::any_io_executor> executors, std::string base_url,
      std::chrono::milliseconds timeout = kTimeout);

  // Pushes `events` stamped with `stamp` with one POST "<base>/loki/api/v1/push"; nothing is
  // sent for an empty batch. `lines`, when given, holds each event's stamped JSON text as
  // already written for OpenSearch (an empty view for an event that could not be written), so
  // the events are not encoded twice, and the body is built whole; it must then have one entry
  // per event. Without them the body is written as it is sent (MakeLokiPushProducer). The
  // events, the stamp's values and the lines must live until the call completes. `times`, when
  // given, holds the events' times as the bulk body found them (EventTimes).
  boost::asio::awaitable<Error> PushEvents(std::span<const json::Value> events,
                                           const Stamp& stamp,
                                           std::span<const std::string_view> lines = {},
                                           std::span<const int64_t> times = {}) const;

 private:
  explicit LokiClient(StorageEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  StorageEndpoint endpoint_;
};

}  // namespace tp::ingest
