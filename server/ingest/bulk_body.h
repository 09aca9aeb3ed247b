// The bulk request body and the reading of OpenSearch's bulk answers: pure functions of their
// arguments, tested and fuzzed on their own; the network lives in the OpenSearch writer.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/httpclient/httpclient.h"
#include "lib/json/json.h"
#include "server/ingest/batch.h"

namespace tp::ingest {

// A batch written once for every writer: the bulk request body (an action line and a
// document line per event, each ended by a line feed; an event that cannot be encoded is
// left out with its action) and, per event, its stamped JSON text inside that body (empty
// when it was left out).
struct EncodedBatch {
  // Shared with the bulk request, which sends it without a copy.
  std::shared_ptr<const std::string> body;
  std::vector<std::string_view> lines;  // views into `*body`
};
// "<prefix>-YYYY.MM.DD" for the day of the event: the date written in its "@timestamp" when
// that is an RFC 3339 text, else the UTC date of `now`.
std::string IndexNameFor(std::string_view prefix, const json::Value& event,
                         WallClock::time_point now);

// The bulk body of `events` as the stamp writes them, each into the index of its day as
// StampedTime gives it (`now` for an event whose own "@timestamp" does not read as a time).
// `times`, when given, receives each event's time (EventTimes).
EncodedBatch EncodeBatch(std::string_view prefix, std::span<const json::Value> events,
                         const Stamp& stamp, WallClock::time_point now,
                         EventTimes* times = nullptr);

// The same bytes as EncodeBatch's body, made piece by piece (about 64 KiB each, in one buffer
// that every piece reuses) as the request sends them, so the body is never whole in memory.
// The events and the stamp's values (and `times`, which receives each event's time as its
// lines are made) must outlive the producer.
std::unique_ptr<httpclient::BodyProducer> MakeBulkBodyProducer(
    std::string_view prefix, std::span<const json::Value> events, const Stamp& stamp,
    WallClock::time_point now, EventTimes* times = nullptr);

// What a bulk answer with a successful status says of the batch.
enum class BulkAnswer {
  kStored,      // JSON that reports no per-item errors (any JSON not shaped as such a record)
  kItemErrors,  // its top-level "errors" member (name matched without letter case) is true
  kNotJson,     // not JSON at all (a proxy's HTML page, an empty body): nothing says it stored
};
BulkAnswer ReadBulkAnswer(std::string_view body);

}  // namespace tp::ingest
