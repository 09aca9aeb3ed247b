#include "server/ingest/batch.h"

#include <algorithm>
#include <vector>

namespace tp::ingest {

std::optional<json::Document> decodeBatch(std::string_view body) {
  auto parsed = json::Document::Parse(body);
  if (!parsed.ok()) {
    return std::nullopt;
  }
  const json::Value& root = parsed->root();
  if (root.IsNull()) {
    return std::move(*parsed);
  }
  if (root.type() != json::Type::kArray) {
    return std::nullopt;
  }
  for (const json::Value& event : root.AsArray()) {
    if (event.type() != json::Type::kObject) {
      return std::nullopt;
    }
  }
  for (json::Value& event : parsed->MutableArray(root)) {
    dropAgentIdentity(*parsed, event);
  }
  return std::move(*parsed);
}

// OpenSearch reads a dotted name and the same path spelt as nested objects as one field, so
// "agent":{"id":...} would land beside the stamped "agent.id" and make the event findable as
// another agent's.
void dropAgentIdentity(json::Document& doc, json::Value& event) {
  const json::Value* agent = event.Find("agent");
  if (agent == nullptr || agent->type() != json::Type::kObject) {
    return;
  }
  std::span<const json::Member> members = agent->AsObject();
  auto isIdentity = [](const json::Member& m) { return m.key == "id" || m.key == "os"; };
  if (std::none_of(members.begin(), members.end(), isIdentity)) {
    return;
  }
  std::vector<json::Member> kept;
  kept.reserve(members.size());
  for (const json::Member& m : members) {
    if (!isIdentity(m)) {
      kept.push_back(m);
    }
  }
  doc.Set(event, "agent", doc.NewObject(kept));
}

std::span<json::Value> batchEvents(json::Document& doc) { return doc.MutableArray(doc.root()); }

Stamp stampFor(json::Document& doc, const AgentKey& id, const json::Value& ingest) {
  Stamp stamp{{{{"@timestamp", ingest, /*only_if_absent=*/true},
                {"agent.id", doc.String(id.AgentID)},
                {"agent.os", doc.String(id.OS)}}},
              id.AgentID,
              id.OS,
              std::nullopt};
  if (ingest.type() == json::Type::kString) {
    stamp.ingestTime = timefmt::ParseRFC3339(ingest.AsString());
  }
  return stamp;
}

timefmt::Timestamp stampedTime(const json::Value& event, const Stamp& stamp,
                               std::chrono::system_clock::time_point now) {
  const json::Value* ts = event.Find("@timestamp");
  if (ts == nullptr) {
    if (stamp.ingestTime) {
      return *stamp.ingestTime;
    }
  } else if (ts->type() == json::Type::kString) {
    if (auto t = timefmt::ParseRFC3339(ts->AsString())) {
      return *t;
    }
  }
  return timefmt::UtcTimestamp(now);
}

}  // namespace tp::ingest
