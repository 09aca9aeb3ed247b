// The bulk and Loki bodies as the writers make them, whole and piece by piece, from events that
// stay as they were read, held to the byte against the plain way: the stamp set into the
// document, the bodies written whole from the stamped events.
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "server/ingest/batch.h"
#include "server/ingest/bulk_body.h"
#include "server/ingest/loki.h"
#include "server/ingest/loki_body.h"
#include "server/ingest/opensearch.h"
#include "server/ingest/testing/reference_bodies.h"
#include "tests/support/event_gen.h"

namespace tp::ingest {
namespace {

// 2024-05-06T07:08:09Z: another day than the ingest time, so the two cannot be confused.
const WallClock::time_point kNow = WallClock::time_point(std::chrono::seconds(1714979289));
constexpr std::string_view kIngest = "2024-03-01T10:00:00.5Z";
const AgentKey kAgent{"agent-\x01<&>", "windows"};

// Every piece of a producer, joined; fails the test on an error or a piece far larger than
// the pieces are meant to be.
std::string Drain(httpclient::BodyProducer& producer, std::size_t* pieces = nullptr) {
  std::string all;
  for (int i = 0; i < 1'000'000; ++i) {
    auto piece = producer.Next();
    EXPECT_TRUE(piece.ok());
    if (!piece.ok() || piece->empty()) {
      break;
    }
    EXPECT_LT(piece->size(), std::size_t{128} << 10);
    all.append(*piece);
    if (pieces != nullptr) {
      ++*pieces;
    }
  }
  return all;
}

// A batch as text, and what is done to its document after reading (the same to both copies).
struct Case {
  std::string name;
  std::string text;
  std::function<void(json::Document&)> change = nullptr;
};

// An array of `n` events made by `event(i)`.
std::string BatchOf(int n, const std::function<std::string(int)>& event) {
  std::string text = "[";
  for (int i = 0; i < n; ++i) {
    text += (i ? "," : "") + event(i);
  }
  return text + "]";
}

// A value nested `levels` arrays deep.
json::Value Nested(json::Document& doc, std::size_t levels) {
  json::Value v = doc.NewArray({});
  for (std::size_t i = 1; i < levels; ++i) {
    v = doc.NewArray(std::span<const json::Value>(&v, 1));
  }
  return v;
}

std::vector<Case> Cases() {
  std::vector<Case> all = {
      {"empty", "[]"},
      {"null body", "null"},
      {"one empty event", "[{}]"},
      {"identity and time of their own",
       R"([{"agent.id":"forged","agent.os":7,"@timestamp":"2024-03-02T23:30:00-05:00","a":1},
           {"@timestamp":null,"agent.id":null},
           {"@timestamp":"yesterday","Channel":"System"},
           {"@timestamp":1709251200,"Channel":""},
           {"@":1,"A":2,"agent":3,"agent.idx":4,"agent.i":5,"b":{"agent.id":"inner"}}])"},
      {"channels and days",
       R"([{"Channel":"Security","@timestamp":"2024-03-01T12:00:00+02:00","t":"<x>"},
           {"Channel":"System","@timestamp":"2024-03-01T09:00:00Z"},
           {"Channel":"Security","@timestamp":"2024-03-01T09:30:00.5Z"},
           {"@timestamp":"2024-03-01T08:00:00Z"},
           {"Channel":7,"@timestamp":"2024-03-01T08:00:01Z"},
           {"Channel":"Sec\"urity\u2028","@timestamp":"2024-02-29T23:59:59.999999999Z"},
           {"Channel":"Security","@timestamp":"2024-03-03T00:00:00Z"}])"},
      // Time texts of every length and sign, compared as texts.
      {"times as texts",
       R"([{"@timestamp":"2001-09-09T01:46:40Z"},{"@timestamp":"2001-09-09T01:46:39Z"},
           {"@timestamp":"1970-01-01T00:00:00Z"},{"@timestamp":"1970-01-01T00:00:00.00000001Z"},
           {"@timestamp":"1970-01-01T00:00:00.000000001Z"},{"@timestamp":"1970-01-01T00:00:01Z"},
           {"@timestamp":"1969-12-31T23:59:59Z"},{"@timestamp":"1969-12-31T23:59:59.5Z"},
           {"@timestamp":"1969-12-31T23:59:58Z"},{"@timestamp":"0001-01-01T00:00:00Z"},
           {"@timestamp":"9999-12-31T23:59:59Z"},{"@timestamp":"2024-03-01T10:00:00.5Z"},
           {"n":"ingest time"},{"@timestamp":"1970-01-01T00:00:00.00000001Z","n":2}])"},
      {"cannot be written",
       R"([{"Channel":"Lost"},{"Channel":"Kept","@timestamp":"2024-03-02T00:00:00Z"},
           {"Channel":"Lost","n":2},{"Channel":"Deep"},{"Channel":"Lost"}])",
       [](json::Document& doc) {
         std::span<json::Value> events = BatchEvents(doc);
         doc.Set(events[0], "bad", json::Value::Number(NAN));
         doc.Set(events[3], "deep", Nested(doc, json::kMaxDepth));
         doc.Set(events[4], "inf", json::Value::Number(INFINITY));
       }},
      // More than sixteen values of one time in one stream: kept in batch order.
      {"many of one time", BatchOf(200, [](int i) {
         return R"({"i":)" + std::to_string(i) + R"(,"Channel":")" + (i % 3 ? "A" : "B") + "\"}";
       })},
      {"as many channels as events", BatchOf(300, [](int i) {
         return R"({"Channel":"c)" + std::to_string(i % 150) +
                R"(","@timestamp":"2024-03-01T10:00:)" + std::to_string(10 + (i * 7) % 50) + "Z\"}";
       })},
      // Windows-like events, more than one piece of each body and more text than a batch
      // whose bodies are built whole.
      {"beyond the whole-body size", testsupport::MakeEventBatch(1200, 7)},
  };
  return all;
}

TEST(Bodies, WholeAndProducedAreThePlainBytes) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::optional<json::Document> plain = DecodeBatch(c.text);
    std::optional<json::Document> doc = DecodeBatch(c.text);
    ASSERT_TRUE(plain && doc);
    if (c.change) {
      c.change(*plain);
      c.change(*doc);
    }
    const Stamp plain_stamp = StampFor(*plain, kAgent, plain->String(kIngest));
    reference::StampBatch(*plain, plain_stamp);
    std::span<const json::Value> stamped = BatchEvents(*plain);
    const EncodedBatch want = reference::EncodeStamped("events", stamped, kNow);
    const std::string want_loki = reference::LokiPushStamped(stamped, want.lines, kNow);
    ASSERT_EQ(reference::LokiPushStamped(stamped, {}, kNow), want_loki);

    std::vector<std::span<const json::Member>> members_before;
    for (const json::Value& event : BatchEvents(*doc)) {
      members_before.push_back(event.AsObject());
    }
    const Stamp stamp = StampFor(*doc, kAgent, doc->String(kIngest));
    std::span<const json::Value> events = BatchEvents(*doc);
    const EncodedBatch batch = EncodeBatch("events", events, stamp, kNow);
    EXPECT_EQ(*batch.body, *want.body);
    ASSERT_EQ(batch.lines.size(), want.lines.size());
    for (std::size_t i = 0; i < batch.lines.size(); ++i) {
      EXPECT_EQ(batch.lines[i], want.lines[i]) << "event " << i;
    }
    std::size_t bulk_pieces = 0;
    std::size_t push_pieces = 0;
    EXPECT_EQ(Drain(*MakeBulkBodyProducer("events", events, stamp, kNow), &bulk_pieces),
              *want.body);
    EXPECT_EQ(LokiPushBody(events, stamp, batch.lines, kNow), want_loki);
    EXPECT_EQ(LokiPushBody(events, stamp, {}, kNow), want_loki);
    EXPECT_EQ(Drain(*MakeLokiPushProducer(events, stamp, kNow), &push_pieces), want_loki);
    // The times the bulk body finds, whole or piece by piece, serve the push as they are.
    EventTimes whole_times;
    (void)EncodeBatch("events", events, stamp, kNow, &whole_times);
    EventTimes piece_times;
    (void)Drain(*MakeBulkBodyProducer("events", events, stamp, kNow, &piece_times));
    EXPECT_EQ(whole_times.size(), events.size());
    EXPECT_EQ(piece_times, whole_times);
    EXPECT_EQ(LokiPushBody(events, stamp, batch.lines, kNow, whole_times), want_loki);
    EXPECT_EQ(Drain(*MakeLokiPushProducer(events, stamp, kNow, piece_times)), want_loki);
    if (c.text.size() > httpclient::kWholeBodyLimit) {
      EXPECT_GT(bulk_pieces, 16u);
      EXPECT_GT(push_pieces, 16u);
    }
    // The events themselves were never stamped: each has the very members it was read with.
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].AsObject().data(), members_before[i].data());
      EXPECT_EQ(events[i].AsObject().size(), members_before[i].size());
    }
  }
}

// The push takes the times it is handed instead of reading "@timestamp" again; an event past
// the end of the list is read again.
TEST(Bodies, PushUsesTheTimesItIsGiven) {
  std::optional<json::Document> doc = DecodeBatch(
      R"([{"@timestamp":"2024-03-01T10:00:00Z","n":1},)"
      R"({"@timestamp":"2024-03-01T10:00:01Z","n":2}])");
  ASSERT_TRUE(doc);
  const Stamp stamp = StampFor(*doc, kAgent, doc->String(kIngest));
  std::span<const json::Value> events = BatchEvents(*doc);
  const EncodedBatch batch = EncodeBatch("events", events, stamp, kNow);
  const EventTimes given = {7};
  const std::string whole = LokiPushBody(events, stamp, batch.lines, kNow, given);
  EXPECT_NE(whole.find(R"(["7","{)"), std::string::npos) << whole;
  EXPECT_NE(whole.find(R"(["1709287201000000000","{)"), std::string::npos) << whole;
  EXPECT_EQ(whole.find("1709287200000000000"), std::string::npos) << whole;
  EXPECT_EQ(Drain(*MakeLokiPushProducer(events, stamp, kNow, given)), whole);
}

// Events without "@timestamp" of their own are filed under the day of the ingest time, and
// pushed at its instant, however late the bodies are written.
TEST(Bodies, IngestTimeDecidesForEventsWithoutTime) {
  std::optional<json::Document> doc = DecodeBatch(R"([{"a":1}])");
  ASSERT_TRUE(doc);
  const Stamp stamp = StampFor(*doc, kAgent, doc->String("2023-12-31T23:59:59.25Z"));
  std::span<const json::Value> events = BatchEvents(*doc);
  EXPECT_EQ(Drain(*MakeBulkBodyProducer("events", events, stamp, kNow)).substr(0, 40),
            R"({"index":{"_index":"events-2023.12.31"}})");
  const std::string push = Drain(*MakeLokiPushProducer(events, stamp, kNow));
  EXPECT_NE(push.find(R"("values":[["1704067199250000000",)"), std::string::npos) << push;
  EXPECT_NE(push.find(R"("agent_id":"agent-\u0001\u003c\u0026\u003e","agent_os":"windows")"),
            std::string::npos)
      << push;
}

}  // namespace
}  // namespace tp::ingest
