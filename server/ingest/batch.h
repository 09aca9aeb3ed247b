// An events body as the events route takes it: decoded into one document, then stamped with
// the caller's identity. Pure functions of their arguments; no I/O.
#pragma once

#include <optional>
#include <string_view>

#include "lib/json/json.h"
#include "server/ingest/config.h"

namespace tp::ingest {

// The body as a batch: a JSON array whose elements are all objects (null as the whole body
// is an empty batch). Nothing when it is anything else.
std::optional<json::Document> decodeBatch(std::string_view body);

// The events of a decoded batch (empty for a null body), writable in place.
std::span<json::Value> batchEvents(json::Document& doc);

// Sets "agent.id" and "agent.os" of every event to the identity, and "@timestamp" to
// `ingest` where an event has none. `ingest` must be a string of `doc`.
void stampBatch(json::Document& doc, const AgentKey& id, const json::Value& ingest);

}  // namespace tp::ingest
