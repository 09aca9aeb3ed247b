// The Loki push body: one stream per agent, OS and channel, the events' values in timestamp
// text order, made whole or piece by piece. Pure functions of their arguments, tested and
// fuzzed on their own; the network lives in the Loki writer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/httpclient/httpclient.h"
#include "lib/json/json.h"
#include "lib/timefmt/timefmt.h"
#include "server/ingest/batch.h"

namespace tp::ingest {

// The time of an event: its "@timestamp" when that is an RFC 3339 text (the offset kept),
// else `now` in UTC.
timefmt::Timestamp EventTimestamp(const json::Value& ev, WallClock::time_point now);

// `s`, or "unknown" when it is empty.
std::string_view LokiLabelValue(std::string_view s);

// The push body for `events` stamped with `stamp` (see PushEvents for `lines`): one stream per
// channel (the event's "Channel" string) labelled with the stamp's identity, in the order the
// streams first appear; in each, the events' values ordered by the decimal text of their
// Unix-nanosecond times (StampedTime at `now`, or the event's entry in `times` when it has
// one: EventTimes) compared as text, equal texts in batch order.
// An event that cannot be written is left out and makes no stream.
std::string LokiPushBody(std::span<const json::Value> events, const Stamp& stamp,
                         std::span<const std::string_view> lines, WallClock::time_point now,
                         std::span<const int64_t> times = {});

// LokiPushBody's bytes without lines, made piece by piece (about 64 KiB each, in one buffer
// that every piece reuses) as the request sends them. Each event is written again as its value
// is; meanwhile the producer keeps 16 bytes per event (its stream, time and place). The events
// and the stamp's values must outlive the producer.
std::unique_ptr<httpclient::BodyProducer> MakeLokiPushProducer(
    std::span<const json::Value> events, const Stamp& stamp, WallClock::time_point now,
    std::span<const int64_t> times = {});

}  // namespace tp::ingest
