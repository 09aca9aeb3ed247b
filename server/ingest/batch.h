// An events body as the events route takes it: decoded into one document, and the stamp that
// every event carries on its way out (the caller's identity and the ingest time), which the
// bulk and Loki bodies merge into each event as they write it. The decoded events themselves
// stay as they were read. Pure functions of their arguments; no I/O.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/json/json.h"
#include "lib/timefmt/timefmt.h"
#include "server/ingest/config.h"

namespace tp::ingest {

// The clock of ingest times and of "today" for events without a readable time.
using WallClock = std::chrono::system_clock;

// The body as a batch: a JSON array whose elements are all objects (null as the whole body
// is an empty batch), each event's identity members dropped (DropAgentIdentity). Nothing when
// it is anything else.
std::optional<json::Document> DecodeBatch(std::string_view body);

// Removes the members "id" and "os" of `event`'s member "agent" (names exact) when that holds
// an object; its other members stay, and so does the object when none is left. The stamp
// alone then says whose event it is. `event` must be an object of `doc`.
void DropAgentIdentity(json::Document& doc, json::Value& event);

// The events of a decoded batch (empty for a null body), writable in place.
std::span<json::Value> BatchEvents(json::Document& doc);

// What every event of a batch is written with: "agent.id" and "agent.os" set to the identity
// (replacing the event's own), and "@timestamp" set to the ingest time where the event has no
// "@timestamp" member at all. Holds views of the identity and values of the document it was
// made in: both must outlive it.
struct Stamp {
  // The three members in key order, for json::AppendWithMembers.
  std::array<json::MemberOverride, 3> members;
  std::string_view agent_id;
  std::string_view agent_os;
  // The ingest text read back: the time of an event without "@timestamp".
  std::optional<timefmt::Timestamp> ingest_time;
};

// Each event's time as the bodies write it, in Unix nanoseconds (StampedTime), in batch order:
// the first body written for a request finds them, and the next reuses them rather than
// reading every "@timestamp" again. An event past the end is read again.
using EventTimes = std::vector<int64_t>;

// The stamp of identity `id` at `ingest`, a string of `doc` holding the ingest time's text.
Stamp StampFor(json::Document& doc, const AgentKey& id, const json::Value& ingest);

// The time of `event` as it is written out with `stamp`: its "@timestamp" when that is an
// RFC 3339 text (the offset and the date as written kept), the stamp's ingest time when it
// has no "@timestamp" at all, else `now` in UTC.
timefmt::Timestamp StampedTime(const json::Value& event, const Stamp& stamp,
                               WallClock::time_point now);

}  // namespace tp::ingest
