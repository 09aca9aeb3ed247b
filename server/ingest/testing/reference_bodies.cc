#include "server/ingest/testing/reference_bodies.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <unordered_map>
#include <vector>

#include "server/ingest/loki.h"

namespace tp::ingest::reference {

namespace {

std::string_view member(const json::Value& ev, std::string_view name) {
  const json::Value* v = ev.Find(name);
  return (v != nullptr && v->type() == json::Type::kString) ? v->AsString() : std::string_view();
}

struct Key {
  std::string_view agentID;
  std::string_view agentOS;
  std::string_view channel;
  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::hash<std::string_view> h;
    return (h(k.agentID) * 31 + h(k.agentOS)) * 31 + h(k.channel);
  }
};

struct Entry {
  std::string ts;
  std::string_view line;
};

struct Stream {
  Key key;
  std::vector<Entry> entries;
};

}  // namespace

void stampBatch(json::Document& doc, const Stamp& stamp) {
  for (json::Value& event : batchEvents(doc)) {
    for (const json::MemberOverride& m : stamp.members) {
      if (!m.only_if_absent || event.Find(m.key) == nullptr) {
        doc.Set(event, m.key, m.value);
      }
    }
  }
}

EncodedBatch encodeStamped(std::string_view prefix, std::span<const json::Value> events,
                           Clock::time_point now) {
  std::string body;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const json::Value& event : events) {
    const std::size_t mark = body.size();
    body.append("{\"index\":{\"_index\":");
    json::AppendString(body, indexNameFor(prefix, event, now));
    body.append("}}\n");
    const std::size_t start = body.size();
    if (Error err = json::Append(body, event); !err.ok()) {
      body.resize(mark);
      spans.emplace_back(0, 0);
      continue;
    }
    spans.emplace_back(start, body.size() - start);
    body.push_back('\n');
  }
  EncodedBatch batch;
  batch.body = std::make_shared<const std::string>(std::move(body));
  for (auto [start, len] : spans) {
    batch.lines.emplace_back(batch.body->data() + start, len);
  }
  return batch;
}

std::string lokiPushStamped(std::span<const json::Value> events,
                            std::span<const std::string_view> lines, Clock::time_point now) {
  std::vector<std::string> own(events.size());
  std::vector<Stream> streams;
  std::unordered_map<Key, std::size_t, KeyHash> index;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json::Value& ev = events[i];
    std::string_view line;
    if (lines.empty()) {
      if (!json::Append(own[i], ev).ok()) {
        continue;
      }
      line = own[i];
    } else if (lines[i].empty()) {
      continue;
    } else {
      line = lines[i];
    }
    Key k{lokiLabelValue(member(ev, "agent.id")), lokiLabelValue(member(ev, "agent.os")),
          lokiLabelValue(member(ev, "Channel"))};
    auto [slot, fresh] = index.try_emplace(k, streams.size());
    if (fresh) {
      streams.push_back(Stream{k, {}});
    }
    streams[slot->second].entries.push_back(
        Entry{std::to_string(timefmt::UnixNano(eventTimestamp(ev, now))), line});
  }
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("streams");
  if (streams.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (Stream& s : streams) {
      std::stable_sort(s.entries.begin(), s.entries.end(),
                       [](const Entry& a, const Entry& b) { return a.ts < b.ts; });
      w.BeginObject();
      w.Key("stream");
      w.BeginObject();
      w.Key("agent_id");
      w.String(s.key.agentID);
      w.Key("agent_os");
      w.String(s.key.agentOS);
      w.Key("channel");
      w.String(s.key.channel);
      w.EndObject();
      w.Key("values");
      w.BeginArray();
      for (const Entry& e : s.entries) {
        w.BeginArray();
        w.String(e.ts);
        w.EncodedAsString(e.line);
        w.EndArray();
      }
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return body;
}

}  // namespace tp::ingest::reference
