// The Loki writer: every stored batch is also pushed to Loki, one log line per event,
// grouped into streams by agent id, agent OS and event channel.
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
#include "lib/timefmt/timefmt.h"
#include "server/ingest/opensearch.h"

namespace tp::ingest {

// The grouping key of a stream.
struct key {
  std::string_view agentID;
  std::string_view agentOS;
  std::string_view channel;
  friend bool operator==(const key&, const key&) = default;
};

class LokiClient {
 public:
  // The whole-exchange limit of every push.
  static constexpr std::chrono::seconds kTimeout{10};

  // A writer for the Loki at `baseURL`, used exactly as written, with connections of its own
  // on each of `executors` (see httpclient::Client). `timeout` is for tests.
  static Result<std::unique_ptr<LokiClient>> NewLokiClient(
      std::span<const boost::asio::any_io_executor> executors, std::string baseURL,
      std::chrono::milliseconds timeout = kTimeout);

  // Pushes `events` with one POST "<base>/loki/api/v1/push"; nothing is sent for an empty
  // batch. `lines`, when given, holds each event's JSON text as already written for
  // OpenSearch (an empty view for an event that could not be written), so the events are not
  // encoded twice; it must then have one entry per event.
  boost::asio::awaitable<Error> PushEvents(std::span<const json::Value> events,
                                           std::span<const std::string_view> lines = {}) const;

 private:
  LokiClient(std::string baseURL, std::unique_ptr<httpclient::Client> http)
      : baseURL_(std::move(baseURL)), http_(std::move(http)) {}

  std::string baseURL_;
  std::unique_ptr<httpclient::Client> http_;
};

// The time of an event: its "@timestamp" when that is an RFC 3339 text (the offset kept),
// else `now` in UTC.
timefmt::Timestamp eventTimestamp(const json::Value& ev, Clock::time_point now);

// `s`, or "unknown" when it is empty.
std::string_view lokiLabelValue(std::string_view s);

// The push body for `events` (see PushEvents for `lines`).
std::string lokiPushBody(std::span<const json::Value> events,
                         std::span<const std::string_view> lines, Clock::time_point now);

}  // namespace tp::ingest
