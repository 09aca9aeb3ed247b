#include "server/ingest/batch.h"

#include <algorithm>
#include <vector>

namespace tp::ingest {

std::optional<json::Document> DecodeBatch(std::string_view body) {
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
    DropAgentIdentity(*parsed, event);
  }
  return std::move(*parsed);
}

// OpenSearch reads a dotted name and the same path spelt as nested objects as one field, so
// "agent":{"id":...} would land beside the stamped "agent.id" and make the event findable as
// another agent's.
void DropAgentIdentity(json::Document& doc, json::Value& event) {
  const json::Value* agent = event.Find("agent");
  if (agent == nullptr || agent->type() != json::Type::kObject) {
    return;
  }
  std::span<const json::Member> members = agent->AsObject();
  auto is_identity = [](const json::Member& m) { return m.key == "id" || m.key == "os"; };
  if (std::none_of(members.begin(), members.end(), is_identity)) {
    return;
  }
  std::vector<json::Member> kept;
  kept.reserve(members.size());
  for (const json::Member& m : members) {
    if (!is_identity(m)) {
      kept.push_back(m);
    }
  }
  doc.Set(event, "agent", doc.NewObject(kept));
}

std::span<json::Value> BatchEvents(json::Document& doc) { return doc.MutableArray(doc.root()); }

Stamp StampFor(json::Document& doc, const AgentKey& id, const json::Value& ingest) {
  Stamp stamp{{{{"@timestamp", ingest, /*only_if_absent=*/true},
                {"agent.id", doc.String(id.agent_id)},
                {"agent.os", doc.String(id.os)}}},
              id.agent_id,
              id.os,
              std::nullopt};
  if (ingest.type() == json::Type::kString) {
    stamp.ingest_time = timefmt::ParseRFC3339(ingest.AsString());
  }
  return stamp;
}

timefmt::Timestamp StampedTime(const json::Value& event, const Stamp& stamp,
                               std::chrono::system_clock::time_point now) {
  const json::Value* ts = event.Find("@timestamp");
  if (ts == nullptr) {
    if (stamp.ingest_time) {
      return *stamp.ingest_time;
    }
  } else if (ts->type() == json::Type::kString) {
    if (auto t = timefmt::ParseRFC3339(ts->AsString())) {
      return *t;
    }
  }
  return timefmt::UtcTimestamp(now);
}

}  // namespace tp::ingest
