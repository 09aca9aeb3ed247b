// The Loki push body: streams by agent, OS and channel, values in timestamp text order.
#include "server/ingest/loki.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <unordered_map>
#include <vector>

namespace tp::ingest {

namespace {

std::string_view member(const json::Value& ev, std::string_view name) {
  const json::Value* v = ev.Find(name);
  return (v != nullptr && v->type() == json::Type::kString) ? v->AsString() : std::string_view();
}

struct Entry {
  char ts[24];
  uint8_t ts_len;
  std::string_view line;
  std::string_view text() const { return {ts, ts_len}; }
};

struct Stream {
  key k;
  std::vector<Entry> entries;
};

struct KeyHash {
  std::size_t operator()(const key& k) const {
    std::hash<std::string_view> h;
    std::size_t x = h(k.agentID);
    x = x * 31 + h(k.agentOS);
    return x * 31 + h(k.channel);
  }
};

}  // namespace

timefmt::Timestamp eventTimestamp(const json::Value& ev, Clock::time_point now) {
  const json::Value* ts = ev.Find("@timestamp");
  if (ts != nullptr && ts->type() == json::Type::kString) {
    if (auto t = timefmt::ParseRFC3339(ts->AsString())) {
      return *t;
    }
  }
  return timefmt::UtcTimestamp(now);
}

std::string_view lokiLabelValue(std::string_view s) { return s.empty() ? "unknown" : s; }

std::string lokiPushBody(std::span<const json::Value> events,
                         std::span<const std::string_view> lines, Clock::time_point now) {
  // Lines encoded here when the caller has none; kept alive until the body is written.
  std::string own;
  std::vector<std::pair<std::size_t, std::size_t>> own_spans;
  if (lines.empty()) {
    own_spans.reserve(events.size());
    for (const json::Value& ev : events) {
      std::size_t mark = own.size();
      if (Error err = json::Append(own, ev); !err.ok()) {
        own_spans.emplace_back(mark, std::string_view::npos);
        continue;
      }
      own_spans.emplace_back(mark, own.size() - mark);
    }
  }

  std::vector<Stream> streams;
  // A batch may hold as many channels as events: find streams by hash, never by scanning.
  std::unordered_map<key, std::size_t, KeyHash> index;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json::Value& ev = events[i];
    std::string_view line;
    if (lines.empty()) {
      if (own_spans[i].second == std::string_view::npos) {
        continue;  // could not be encoded: skipped, and makes no stream
      }
      line = std::string_view(own).substr(own_spans[i].first, own_spans[i].second);
    } else {
      line = lines[i];
      if (line.empty()) {
        continue;
      }
    }
    key k{lokiLabelValue(member(ev, "agent.id")), lokiLabelValue(member(ev, "agent.os")),
          lokiLabelValue(member(ev, "Channel"))};
    auto [slot, fresh] = index.try_emplace(k, streams.size());
    if (fresh) {
      streams.push_back(Stream{k, {}});
    }
    Stream& stream = streams[slot->second];
    Entry e;
    auto res = std::to_chars(e.ts, e.ts + sizeof e.ts, timefmt::UnixNano(eventTimestamp(ev, now)));
    e.ts_len = static_cast<uint8_t>(res.ptr - e.ts);
    e.line = line;
    stream.entries.push_back(e);
  }

  std::string body;
  std::size_t estimate = 32;
  for (const auto& s : streams) {
    for (const auto& e : s.entries) {
      estimate += e.line.size() + e.line.size() / 8 + 32;
    }
  }
  body.reserve(estimate);
  json::Writer w(body);
  w.BeginObject();
  w.Key("streams");
  if (streams.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (auto& s : streams) {
      std::sort(s.entries.begin(), s.entries.end(),
                [](const Entry& a, const Entry& b) { return a.text() < b.text(); });
      w.BeginObject();
      w.Key("stream");
      w.BeginObject();
      w.Key("agent_id");
      w.String(s.k.agentID);
      w.Key("agent_os");
      w.String(s.k.agentOS);
      w.Key("channel");
      w.String(s.k.channel);
      w.EndObject();
      w.Key("values");
      w.BeginArray();
      for (const Entry& e : s.entries) {
        w.BeginArray();
        w.String(e.text());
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

}  // namespace tp::ingest
