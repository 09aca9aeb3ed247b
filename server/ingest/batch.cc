#include "server/ingest/batch.h"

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
  return std::move(*parsed);
}

std::span<json::Value> batchEvents(json::Document& doc) { return doc.MutableArray(doc.root()); }

void stampBatch(json::Document& doc, const AgentKey& id, const json::Value& ingest) {
  const json::Value agent_id = doc.String(id.AgentID);
  const json::Value agent_os = doc.String(id.OS);
  for (json::Value& event : batchEvents(doc)) {
    doc.Set(event, "agent.id", agent_id);
    doc.Set(event, "agent.os", agent_os);
    if (event.Find("@timestamp") == nullptr) {
      doc.Set(event, "@timestamp", ingest);
    }
  }
}

}  // namespace tp::ingest
