// The bulk request body and the reading of OpenSearch's answers: pure functions, apart from
// the network client, so they are tested and fuzzed on their own.
#include "lib/timefmt/timefmt.h"
#include "server/ingest/bulk_body.h"

namespace tp::ingest {

namespace {

void AppendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void AppendIndexName(std::string& out, std::string_view prefix, const timefmt::CivilDate& d) {
  out.append(prefix).push_back('-');
  int y = d.year;
  out.push_back(static_cast<char>('0' + (y / 1000) % 10));
  out.push_back(static_cast<char>('0' + (y / 100) % 10));
  AppendTwoDigits(out, y % 100);
  out.push_back('.');
  AppendTwoDigits(out, d.month);
  out.push_back('.');
  AppendTwoDigits(out, d.day);
}

timefmt::CivilDate EventDate(const json::Value& event, WallClock::time_point now) {
  const json::Value* ts = event.Find("@timestamp");
  if (ts != nullptr && ts->type() == json::Type::kString) {
    if (auto t = timefmt::ParseRFC3339(ts->AsString())) {
      return {t->year, t->month, t->day};
    }
  }
  return timefmt::UtcDate(now);
}

// The pieces of a bulk body are about this size.
constexpr std::size_t kPieceBytes = 64 * 1024;

// Writes each event's action line and stamped document line. Most batches span a day or two:
// the last action line is kept instead of being built anew.
class BulkLines {
 public:
  BulkLines(std::string_view prefix, const Stamp& stamp, WallClock::time_point now,
            EventTimes* times)
      : prefix_(prefix), stamp_(stamp), now_(now), times_(times) {}

  // Appends the event's two lines to `out` and returns where its document line starts, or
  // npos when the event cannot be written (`out` is then as it was).
  std::size_t Append(std::string& out, const json::Value& event) {
    const timefmt::Timestamp t = StampedTime(event, stamp_, now_);
    if (times_ != nullptr) {
      times_->push_back(timefmt::UnixNano(t));
    }
    const timefmt::CivilDate day{t.year, t.month, t.day};
    if (!(day == last_)) {
      std::string index;
      AppendIndexName(index, prefix_, day);
      action_.clear();
      action_.append("{\"index\":{\"_index\":");
      json::AppendString(action_, index);
      action_.append("}}\n");
      last_ = day;
    }
    const std::size_t mark = out.size();
    out.append(action_);
    const std::size_t start = out.size();
    if (Error err = json::AppendWithMembers(out, event, stamp_.members); !err.ok()) {
      out.resize(mark);  // the event cannot be written: leave it out with its action
      return std::string::npos;
    }
    out.push_back('\n');
    return start;
  }

 private:
  std::string prefix_;
  Stamp stamp_;
  WallClock::time_point now_;
  EventTimes* times_;
  timefmt::CivilDate last_{-1, 0, 0};
  std::string action_;
};

class BulkBodyProducer final : public httpclient::BodyProducer {
 public:
  BulkBodyProducer(std::string_view prefix, std::span<const json::Value> events,
                   const Stamp& stamp, WallClock::time_point now, EventTimes* times)
      : lines_(prefix, stamp, now, times), events_(events) {}

  Result<std::string_view> Next() override {
    piece_.clear();
    while (next_ < events_.size() && piece_.size() < kPieceBytes) {
      (void)lines_.Append(piece_, events_[next_++]);
    }
    return std::string_view(piece_);
  }

 private:
  BulkLines lines_;
  std::span<const json::Value> events_;
  std::size_t next_ = 0;
  std::string piece_;
};

}  // namespace

std::string IndexNameFor(std::string_view prefix, const json::Value& event,
                         WallClock::time_point now) {
  std::string out;
  AppendIndexName(out, prefix, EventDate(event, now));
  return out;
}

EncodedBatch EncodeBatch(std::string_view prefix, std::span<const json::Value> events,
                         const Stamp& stamp, WallClock::time_point now, EventTimes* times) {
  EncodedBatch batch;
  std::string body;
  body.reserve(events.size() * 1024);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  spans.reserve(events.size());
  BulkLines lines(prefix, stamp, now, times);
  for (const json::Value& event : events) {
    const std::size_t start = lines.Append(body, event);
    if (start == std::string::npos) {
      spans.emplace_back(0, 0);
      continue;
    }
    spans.emplace_back(start, body.size() - 1 - start);
  }
  auto shared = std::make_shared<const std::string>(std::move(body));
  batch.lines.reserve(spans.size());
  for (auto [start, len] : spans) {
    batch.lines.emplace_back(shared->data() + start, len);
  }
  batch.body = std::move(shared);
  return batch;
}

std::unique_ptr<httpclient::BodyProducer> MakeBulkBodyProducer(
    std::string_view prefix, std::span<const json::Value> events, const Stamp& stamp,
    WallClock::time_point now, EventTimes* times) {
  return std::make_unique<BulkBodyProducer>(prefix, events, stamp, now, times);
}

BulkAnswer ReadBulkAnswer(std::string_view body) {
  auto doc = json::Document::Parse(body, json::ObjectMode::kAsWritten);
  if (!doc.ok()) {
    return BulkAnswer::kNotJson;
  }
  if (doc->root().type() != json::Type::kObject) {
    return BulkAnswer::kStored;
  }
  bool errors = false;
  for (const json::Member& m : doc->root().AsObject()) {
    if (!json::KeyMatches(m.key, "errors")) {
      continue;
    }
    if (m.value.type() == json::Type::kBool) {
      errors = m.value.AsBool();
    } else if (!m.value.IsNull()) {
      return BulkAnswer::kStored;  // not a record of the expected shape: no errors can be read
    }
  }
  return errors ? BulkAnswer::kItemErrors : BulkAnswer::kStored;
}

}  // namespace tp::ingest
