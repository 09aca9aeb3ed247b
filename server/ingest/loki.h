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
#include "lib/timefmt/timefmt.h"
#include "server/ingest/opensearch.h"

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
  // per event. Without them the body is written as it is sent (MakeLokiPushProducer). The events,
  // the stamp's values and the lines must live until the call completes.
  boost::asio::awaitable<Error> PushEvents(std::span<const json::Value> events,
                                           const Stamp& stamp,
                                           std::span<const std::string_view> lines = {}) const;

 private:
  LokiClient(std::string base_url, std::unique_ptr<httpclient::Client> http)
      : base_url_(std::move(base_url)), http_(std::move(http)) {}

  std::string base_url_;
  std::unique_ptr<httpclient::Client> http_;
};

// The time of an event: its "@timestamp" when that is an RFC 3339 text (the offset kept),
// else `now` in UTC.
timefmt::Timestamp EventTimestamp(const json::Value& ev, WallClock::time_point now);

// `s`, or "unknown" when it is empty.
std::string_view LokiLabelValue(std::string_view s);

// The push body for `events` stamped with `stamp` (see PushEvents for `lines`): one stream per
// channel (the event's "Channel" string) labelled with the stamp's identity, in the order the
// streams first appear; in each, the events' values ordered by the decimal text of their
// Unix-nanosecond times (StampedTime at `now`) compared as text, equal texts in batch order.
// An event that cannot be written is left out and makes no stream.
std::string LokiPushBody(std::span<const json::Value> events, const Stamp& stamp,
                         std::span<const std::string_view> lines, WallClock::time_point now);

// LokiPushBody's bytes without lines, made piece by piece (about 64 KiB each, in one buffer
// that every piece reuses) as the request sends them. Each event is written again as its value
// is; meanwhile the producer keeps 16 bytes per event (its stream, time and place). The events
// and the stamp's values must outlive the producer.
std::unique_ptr<httpclient::BodyProducer> MakeLokiPushProducer(std::span<const json::Value> events,
                                                           const Stamp& stamp,
                                                           WallClock::time_point now);

}  // namespace tp::ingest
