/*
 * Builds the reference forms of a batch one step at a time. StampBatch writes the stamp's members
 * into the events of the document, and EncodeStamped and LokiPushStamped then read the stamped
 * events back to write the bulk body and the Loki push body. LokiPushStamped can take the
 * per-event lines that EncodeStamped made, so a caller can check that reusing them gives the same
 * push body as encoding afresh.
 */
#include "server/ingest/testing/reference_bodies.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <unordered_map>
#include <vector>

#include "server/ingest/loki.h"

namespace tp::ingest::reference {

namespace {

// Empty when the member is missing or is not a string. A numeric "Channel" such as 7 therefore
// reaches LokiLabelValue as empty.
std::string_view Member(const json::Value& ev, std::string_view name) {
  const json::Value* v = ev.Find(name);
  return (v != nullptr && v->type() == json::Type::kString) ? v->AsString() : std::string_view();
}

struct StreamKey {
  std::string_view agent_id;
  std::string_view agent_os;
  std::string_view channel;
  friend bool operator==(const StreamKey&, const StreamKey&) = default;
};

struct StreamKeyHash {
  std::size_t operator()(const StreamKey& k) const {
    std::hash<std::string_view> h;
    // Folds the three hashes as (id * 31 + os) * 31 + channel, so which field holds a value
    // changes the hash.
    return (h(k.agent_id) * 31 + h(k.agent_os)) * 31 + h(k.channel);
  }
};

struct Entry {
  std::string ts;
  std::string_view line;
};

struct Stream {
  StreamKey key;
  std::vector<Entry> entries;
};

}  // namespace

void StampBatch(json::Document& doc, const Stamp& stamp) {
  for (json::Value& event : BatchEvents(doc)) {
    for (const json::MemberOverride& m : stamp.members) {
      // An override marked only_if_absent is skipped for an event that already has that member.
      if (!m.only_if_absent || event.Find(m.key) == nullptr) {
        doc.Set(event, m.key, m.value);
      }
    }
  }
}

EncodedBatch EncodeStamped(std::string_view prefix, std::span<const json::Value> events,
                           WallClock::time_point now) {
  std::string body;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const json::Value& event : events) {
    // Where this event's action line starts, so a failed encode can drop the action line along
    // with the event.
    const std::size_t mark = body.size();
    body.append("{\"index\":{\"_index\":");
    json::AppendString(body, IndexNameFor(prefix, event, now));
    body.append("}}\n");
    const std::size_t start = body.size();
    if (Error err = json::Append(body, event); !err.ok()) {
      body.resize(mark);
      // A (0, 0) span keeps `lines` aligned with `events`; it becomes an empty view.
      spans.emplace_back(0, 0);
      continue;
    }
    // Offsets, not views: the string is moved into the shared body below, and views are made only
    // once it sits there.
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

std::string LokiPushStamped(std::span<const json::Value> events,
                            std::span<const std::string_view> lines, WallClock::time_point now) {
  // Sized up front so own[i] never moves and the views into it stay valid.
  std::vector<std::string> own(events.size());
  std::vector<Stream> streams;
  std::unordered_map<StreamKey, std::size_t, StreamKeyHash> index;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json::Value& ev = events[i];
    std::string_view line;
    // With no lines given, each event is encoded here and skipped if that fails. Given lines must
    // match the events one to one, and an empty line marks an event that the bulk body left out.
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
    StreamKey k{LokiLabelValue(Member(ev, "agent.id")), LokiLabelValue(Member(ev, "agent.os")),
          LokiLabelValue(Member(ev, "Channel"))};
    // Streams keep the order in which their key first appears; the map only gives each key its
    // slot in `streams`.
    auto [slot, fresh] = index.try_emplace(k, streams.size());
    if (fresh) {
      streams.push_back(Stream{k, {}});
    }
    streams[slot->second].entries.push_back(
        Entry{std::to_string(timefmt::UnixNano(EventTimestamp(ev, now))), line});
  }
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("streams");
  if (streams.empty()) {
    // When no event was written, the body is {"streams":null}.
    w.Null();
  } else {
    w.BeginArray();
    for (Stream& s : streams) {
      // Sorted as text, not as numbers, so "1000000001000000000" sorts before
      // "999999999000000000". The sort is stable, so equal times keep their input order.
      std::stable_sort(s.entries.begin(), s.entries.end(),
                       [](const Entry& a, const Entry& b) { return a.ts < b.ts; });
      w.BeginObject();
      w.Key("stream");
      w.BeginObject();
      w.Key("agent_id");
      w.String(s.key.agent_id);
      w.Key("agent_os");
      w.String(s.key.agent_os);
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
