// The bodies of a batch as they are made the plain way, for tests and the batch fuzz target to
// hold the writers' bodies against: the stamp set into every event of the document, then the
// bulk body and the Loki push body written whole from the stamped events. Slower and larger
// than the writers' own ways, never used to serve.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/json/json.h"
#include "server/ingest/batch.h"
#include "server/ingest/opensearch.h"

namespace tp::ingest::reference {

// Sets "agent.id", "agent.os" and (where there is none) "@timestamp" of every event of the
// document as the stamp writes them. `stamp` must have been made in `doc`.
void StampBatch(json::Document& doc, const Stamp& stamp);

// The bulk body of events already stamped: each event's own text, into the index of the day
// written in its "@timestamp" (`now`'s UTC date when that does not read as a time).
EncodedBatch EncodeStamped(std::string_view prefix, std::span<const json::Value> events,
                           WallClock::time_point now);

// The push body of events already stamped, labelled with their own "agent.id", "agent.os"
// and "Channel"; `lines` as LokiClient::PushEvents takes them (empty: written here).
std::string LokiPushStamped(std::span<const json::Value> events,
                            std::span<const std::string_view> lines, WallClock::time_point now);

}  // namespace tp::ingest::reference
