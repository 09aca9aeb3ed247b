// The bulk request body and the reading of OpenSearch's answers: pure functions, apart from
// the network client, so they are tested and fuzzed on their own.
#include "lib/timefmt/timefmt.h"
#include "server/ingest/opensearch.h"

namespace tp::ingest {

namespace {

void appendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void appendIndexName(std::string& out, std::string_view prefix, const timefmt::CivilDate& d) {
  out.append(prefix).push_back('-');
  int y = d.year;
  out.push_back(static_cast<char>('0' + (y / 1000) % 10));
  out.push_back(static_cast<char>('0' + (y / 100) % 10));
  appendTwoDigits(out, y % 100);
  out.push_back('.');
  appendTwoDigits(out, d.month);
  out.push_back('.');
  appendTwoDigits(out, d.day);
}

timefmt::CivilDate eventDate(const json::Value& event, Clock::time_point now) {
  const json::Value* ts = event.Find("@timestamp");
  if (ts != nullptr && ts->type() == json::Type::kString) {
    if (auto t = timefmt::ParseRFC3339(ts->AsString())) {
      return {t->year, t->month, t->day};
    }
  }
  return timefmt::UtcDate(now);
}

}  // namespace

std::string indexNameFor(std::string_view prefix, const json::Value& event, Clock::time_point now) {
  std::string out;
  appendIndexName(out, prefix, eventDate(event, now));
  return out;
}

EncodedBatch encodeBatch(std::string_view prefix, std::span<const json::Value> events,
                         Clock::time_point now) {
  EncodedBatch batch;
  std::string body;
  body.reserve(events.size() * 1024);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  spans.reserve(events.size());
  // Most batches span a day or two: keep the last action line instead of building it anew.
  timefmt::CivilDate last{-1, 0, 0};
  std::string action;
  for (const json::Value& event : events) {
    timefmt::CivilDate day = eventDate(event, now);
    if (!(day == last)) {
      std::string index;
      appendIndexName(index, prefix, day);
      action.clear();
      action.append("{\"index\":{\"_index\":");
      json::AppendString(action, index);
      action.append("}}\n");
      last = day;
    }
    const std::size_t mark = body.size();
    body.append(action);
    const std::size_t start = body.size();
    if (Error err = json::Append(body, event); !err.ok()) {
      body.resize(mark);  // the event cannot be written: leave it out with its action
      spans.emplace_back(0, 0);
      continue;
    }
    spans.emplace_back(start, body.size() - start);
    body.push_back('\n');
  }
  auto shared = std::make_shared<const std::string>(std::move(body));
  batch.lines.reserve(spans.size());
  for (auto [start, len] : spans) {
    batch.lines.emplace_back(shared->data() + start, len);
  }
  batch.body = std::move(shared);
  return batch;
}

std::string truncate(std::string_view b, std::size_t n) {
  if (b.size() <= n) {
    return std::string(b);
  }
  std::string out(b.substr(0, n));
  out.append("...(truncated)");
  return out;
}

bool bulkAnswerHasErrors(std::string_view body) {
  auto doc = json::Document::Parse(body, json::ObjectMode::kAsWritten);
  if (!doc.ok() || doc->root().type() != json::Type::kObject) {
    return false;
  }
  bool errors = false;
  for (const json::Member& m : doc->root().AsObject()) {
    if (!json::KeyMatches(m.key, "errors")) {
      continue;
    }
    if (m.value.type() == json::Type::kBool) {
      errors = m.value.AsBool();
    } else if (!m.value.IsNull()) {
      return false;  // not a record of the expected shape: no errors can be read from it
    }
  }
  return errors;
}

}  // namespace tp::ingest
