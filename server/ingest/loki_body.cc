// The Loki push body: streams by agent, OS and channel, values in timestamp text order, made
// whole or piece by piece.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "server/ingest/loki_body.h"

namespace tp::ingest {

namespace {

// The pieces of a produced push body are about this size.
constexpr std::size_t kPieceBytes = 64 * 1024;

std::string_view ChannelOf(const json::Value& ev) {
  const json::Value* v = ev.Find("Channel");
  return LokiLabelValue(v != nullptr && v->type() == json::Type::kString ? v->AsString()
                                                                          : std::string_view());
}

constexpr std::array<uint64_t, 20> kPow10 = [] {
  std::array<uint64_t, 20> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) {
    p[i] = p[i - 1] * 10;
  }
  return p;
}();

// One value of the push: its stream, its time and its event's place in the batch, in 16
// bytes, ordered as the body orders values. Times are ordered as their decimal texts are: the
// negative ones ("-...") first, then by the digits of the magnitude aligned to the left of
// nineteen places, of two texts that agree that far the shorter first ("1" before "10").
// Text order, not numeric order, is kept on purpose: the push bytes are fixed (see "Kept
// conventions" in docs/architecture.md); for times since September 2001 (nineteen digits) the two
// agree.
struct Entry {
  uint64_t aligned;  // the magnitude's digits followed by zeros to nineteen digits
  uint32_t tag;      // stream << 6 | (not negative) << 5 | number of digits
  uint32_t index;

  static Entry Of(int64_t nanos, uint32_t stream, uint32_t index) {
    const bool negative = nanos < 0;
    const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(nanos)
                                        : static_cast<uint64_t>(nanos);
    uint32_t digits = 1;
    while (digits < 19 && magnitude >= kPow10[digits]) {
      ++digits;
    }
    return Entry{magnitude * kPow10[19 - digits],
                 stream << 6 | (negative ? 0u : 1u) << 5 | digits, index};
  }

  uint32_t Stream() const { return tag >> 6; }

  // Appends the time's decimal text.
  void AppendText(std::string& out) const {
    if ((tag & 0x20) == 0) {
      out.push_back('-');
    }
    const uint32_t digits = tag & 0x1F;
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, aligned / kPow10[19 - digits]).ptr;
    out.append(buf, end);
  }

  // Stream, then sign, then digits, then length; equal times in batch order.
  friend bool operator<(const Entry& a, const Entry& b) {
    if ((a.tag >> 5) != (b.tag >> 5)) {
      return (a.tag >> 5) < (b.tag >> 5);
    }
    if (a.aligned != b.aligned) {
      return a.aligned < b.aligned;
    }
    if (a.tag != b.tag) {
      return a.tag < b.tag;
    }
    return a.index < b.index;
  }
};
static_assert(sizeof(Entry) == 16);

// The body of one push: built once, then written out in one go or piece by piece.
class PushBody {
 public:
  // `lines` empty: every event is written with the stamp here, once to see whether it can be
  // (to make no stream for it otherwise) and again when its value is written.
  PushBody(std::span<const json::Value> events, const Stamp& stamp,
           std::span<const std::string_view> lines, WallClock::time_point now,
           std::span<const int64_t> times)
      : events_(events), stamp_(stamp), lines_(lines) {
    entries_.reserve(events.size());
    // A batch may hold as many channels as events: find streams by hash, never by scanning.
    std::unordered_map<std::string_view, uint32_t> streams;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const json::Value& ev = events[i];
      if (lines.empty()) {
        line_.clear();
        if (!json::AppendWithMembers(line_, ev, stamp.members).ok()) {
          continue;
        }
      } else if (lines[i].empty()) {
        continue;
      }
      auto [slot, fresh] =
          streams.try_emplace(ChannelOf(ev), static_cast<uint32_t>(channels_.size()));
      if (fresh) {
        channels_.push_back(slot->first);
      }
      const int64_t nanos =
          i < times.size() ? times[i] : timefmt::UnixNano(StampedTime(ev, stamp, now));
      entries_.push_back(Entry::Of(nanos, slot->second, static_cast<uint32_t>(i)));
    }
    // Batches mostly come in time order, or all at the ingest time: often nothing to sort.
    if (!std::is_sorted(entries_.begin(), entries_.end())) {
      std::sort(entries_.begin(), entries_.end());
    }
    json::Writer w(head_);
    w.BeginObject();
    w.Key("stream");
    w.BeginObject();
    w.Key("agent_id");
    w.String(LokiLabelValue(stamp.agent_id));
    w.Key("agent_os");
    w.String(LokiLabelValue(stamp.agent_os));
    w.Key("channel");
  }

  // Room the whole body takes when the lines were given (0 when not known).
  std::size_t Estimate() const {
    if (lines_.empty()) {
      return 0;
    }
    std::size_t estimate = 32;
    for (const Entry& e : entries_) {
      const std::size_t n = lines_[e.index].size();
      estimate += n + n / 8 + 32;
    }
    return estimate;
  }

  // Appends more of the body to `out`, until it holds at least `limit` bytes or the body is
  // complete. False, with nothing appended, once the body is complete.
  bool Fill(std::string& out, std::size_t limit) {
    if (done_) {
      return false;
    }
    if (!begun_) {
      begun_ = true;
      if (entries_.empty()) {
        out.append(R"({"streams":null})");
        done_ = true;
        return true;
      }
      out.append(R"({"streams":[)");
    }
    while (next_ < entries_.size() && out.size() < limit) {
      const Entry& e = entries_[next_];
      if (next_ == 0 || e.Stream() != entries_[next_ - 1].Stream()) {
        if (next_ != 0) {
          out.append("]},");
        }
        out.append(head_);
        json::AppendString(out, channels_[e.Stream()]);
        out.append(R"(},"values":[)");
      } else {
        out.push_back(',');
      }
      out.append("[\"");
      e.AppendText(out);
      out.append("\",");
      if (lines_.empty()) {
        line_.clear();
        (void)json::AppendWithMembers(line_, events_[e.index], stamp_.members);
        json::AppendEncodedAsString(out, line_);
      } else {
        json::AppendEncodedAsString(out, lines_[e.index]);
      }
      out.push_back(']');
      ++next_;
    }
    if (next_ == entries_.size()) {
      out.append("]}]}");
      done_ = true;
    }
    return true;
  }

 private:
  std::span<const json::Value> events_;
  Stamp stamp_;
  std::span<const std::string_view> lines_;
  std::vector<Entry> entries_;
  std::vector<std::string_view> channels_;  // by stream, in the order they first appear
  std::string head_;                         // a stream's opening up to its channel label
  std::string line_;                         // an event written again, when no lines were given
  std::size_t next_ = 0;
  bool begun_ = false;
  bool done_ = false;
};

class PushProducer final : public httpclient::BodyProducer {
 public:
  PushProducer(std::span<const json::Value> events, const Stamp& stamp, WallClock::time_point now,
               std::span<const int64_t> times)
      : body_(events, stamp, {}, now, times) {}

  Result<std::string_view> Next() override {
    piece_.clear();
    (void)body_.Fill(piece_, kPieceBytes);
    return std::string_view(piece_);
  }

 private:
  PushBody body_;
  std::string piece_;
};

}  // namespace

timefmt::Timestamp EventTimestamp(const json::Value& ev, WallClock::time_point now) {
  const json::Value* ts = ev.Find("@timestamp");
  if (ts != nullptr && ts->type() == json::Type::kString) {
    if (auto t = timefmt::ParseRFC3339(ts->AsString())) {
      return *t;
    }
  }
  return timefmt::UtcTimestamp(now);
}

std::string_view LokiLabelValue(std::string_view s) { return s.empty() ? "unknown" : s; }

std::string LokiPushBody(std::span<const json::Value> events, const Stamp& stamp,
                         std::span<const std::string_view> lines, WallClock::time_point now,
                         std::span<const int64_t> times) {
  PushBody body(events, stamp, lines, now, times);
  std::string out;
  out.reserve(body.Estimate());
  (void)body.Fill(out, std::numeric_limits<std::size_t>::max());
  return out;
}

std::unique_ptr<httpclient::BodyProducer> MakeLokiPushProducer(
    std::span<const json::Value> events, const Stamp& stamp, WallClock::time_point now,
    std::span<const int64_t> times) {
  return std::make_unique<PushProducer>(events, stamp, now, times);
}

}  // namespace tp::ingest
