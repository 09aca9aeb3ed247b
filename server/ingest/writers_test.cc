// The pure parts of the two writers: index names, the bulk body, answer reading, the Loki
// push body. What they send over the wire is covered against the real binary.
#include <gtest/gtest.h>

#include "lib/timefmt/timefmt.h"
#include "server/ingest/loki.h"
#include "server/ingest/opensearch.h"

namespace tp::ingest {
namespace {

// 2024-05-06T07:08:09Z
const WallClock::time_point kNow = WallClock::time_point(std::chrono::seconds(1714979289));

json::Document Parse(std::string_view text) {
  auto doc = json::Document::Parse(text);
  EXPECT_TRUE(doc.ok()) << doc.error().message();
  return std::move(*doc);
}

const AgentKey kAgent{"a1", "windows"};
// An empty identity, written as empty strings in the bulk body and as "unknown" labels in the Loki
// body.
const AgentKey kNoIdentity{"", ""};

// The stamp of `id` at 2024-03-01T10:00:00.5Z, in `doc`.
Stamp StampIn(json::Document& doc, const AgentKey& id = kAgent) {
  // The stamp's ingest time becomes the "@timestamp" of events that have none. The index day
  // 2024.03.01 in the unencodable-event test comes from it.
  return StampFor(doc, id, doc.String("2024-03-01T10:00:00.5Z"));
}

// The day is read in the timestamp's own offset, not converted to UTC. 23:30 at -05:00 stays on
// 03.01 although it is 04:30 on 03.02 in UTC, and 00:30 at +14:00 stays on 03.02. A comma fraction
// is accepted, and year 0099 keeps four digits. An impossible date, a bare date, a number, null or
// a missing member fall back to kNow's UTC day, 2024.05.06.
TEST(IndexNameFor, DayAsWrittenOrTodayInUtc) {
  struct Case {
    const char* event;
    const char* want;
  } cases[] = {
      {R"({"@timestamp":"2024-03-01T23:30:00-05:00"})", "events-2024.03.01"},
      {R"({"@timestamp":"2024-03-01T23:30:00.123456789Z"})", "events-2024.03.01"},
      {R"({"@timestamp":"2024-03-02T00:30:00+14:00"})", "events-2024.03.02"},
      {R"({"@timestamp":"2024-03-01T10:00:00,5Z"})", "events-2024.03.01"},
      {R"({"@timestamp":"0099-12-31T10:00:00Z"})", "events-0099.12.31"},
      {R"({"@timestamp":"2024-02-30T10:00:00Z"})", "events-2024.05.06"},
      {R"({"@timestamp":"2024-03-01"})", "events-2024.05.06"},
      {R"({"@timestamp":1709251200})", "events-2024.05.06"},
      {R"({"@timestamp":null})", "events-2024.05.06"},
      {R"({})", "events-2024.05.06"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    json::Document doc = Parse(c.event);
    EXPECT_EQ(IndexNameFor("events", doc.root(), kNow), c.want);
  }
}

// Members are written sorted by key, with the stamp's agent members among them. "<", ">" and
// U+2028 are escaped, 1e21 is written as 1e+21, and each line view is its event line without the
// newline.
TEST(EncodeBatch, ExactBytesAndLines) {
  json::Document doc = Parse(
      R"([{"b":1,"@timestamp":"2024-03-01T12:00:00Z","a":"<x>\u2028"},
          {"@timestamp":"2024-03-02T00:00:00Z","n":1e21,"m":1.5e-7,"k":[true,null]}])");
  EncodedBatch batch = EncodeBatch("events", doc.root().AsArray(), StampIn(doc), kNow);
  EXPECT_EQ(*batch.body,
            "{\"index\":{\"_index\":\"events-2024.03.01\"}}\n"
            "{\"@timestamp\":\"2024-03-01T12:00:00Z\",\"a\":\"\\u003cx\\u003e\\u2028\","
            "\"agent.id\":\"a1\",\"agent.os\":\"windows\",\"b\":1}\n"
            "{\"index\":{\"_index\":\"events-2024.03.02\"}}\n"
            "{\"@timestamp\":\"2024-03-02T00:00:00Z\",\"agent.id\":\"a1\",\"agent.os\":\"windows\","
            "\"k\":[true,null],\"m\":1.5e-7,\"n\":1e+21}\n");
  ASSERT_EQ(batch.lines.size(), 2u);
  EXPECT_EQ(batch.lines[0],
            "{\"@timestamp\":\"2024-03-01T12:00:00Z\",\"a\":\"\\u003cx\\u003e\\u2028\","
            "\"agent.id\":\"a1\",\"agent.os\":\"windows\",\"b\":1}");
  EXPECT_EQ(batch.lines[1].front(), '{');
  EXPECT_EQ(batch.lines[1].back(), '}');
}

TEST(EncodeBatch, UnencodableEventIsLeftOutWithItsAction) {
  json::Document doc = Parse(R"([{"a":1},{"b":2}])");
  std::span<json::Value> events = doc.MutableArray(doc.root());
  // A NaN number makes the first event impossible to encode.
  doc.Set(events[0], "bad", json::Value::Number(std::numeric_limits<double>::quiet_NaN()));
  EncodedBatch batch = EncodeBatch("events", events, StampIn(doc, kNoIdentity), kNow);
  // Without a "@timestamp" of its own an event goes to the day of the ingest time.
  EXPECT_EQ(*batch.body,
            "{\"index\":{\"_index\":\"events-2024.03.01\"}}\n"
            "{\"@timestamp\":\"2024-03-01T10:00:00.5Z\",\"agent.id\":\"\",\"agent.os\":\"\",\"b\":2}\n");
  // The failed event's action line is dropped with it, but its slot in lines stays, empty, so
  // lines still line up with events.
  ASSERT_EQ(batch.lines.size(), 2u);
  EXPECT_TRUE(batch.lines[0].empty());
  EXPECT_EQ(batch.lines[1],
            "{\"@timestamp\":\"2024-03-01T10:00:00.5Z\",\"agent.id\":\"\",\"agent.os\":\"\",\"b\":2}");
}

// The limit counts bytes. A text of exactly 500 is kept, one of 501 is cut to 500 plus the marker,
// and a two-byte UTF-8 character is cut after its first byte.
TEST(Truncate, CutsBytesAtTheLimit) {
  std::string b500(500, 'a');
  EXPECT_EQ(Truncate(b500, 500), b500);
  EXPECT_EQ(Truncate(b500 + "b", 500), b500 + "...(truncated)");
  EXPECT_EQ(Truncate("", 500), "");
  EXPECT_EQ(Truncate("\xC3\xA9", 1), "\xC3...(truncated)");
}

// Only a top-level boolean errors member, in any letter case, reports item errors. A later member
// of the same name decides even when it is not a boolean. Strings, null, nested members, arrays
// and a null document count as stored. Only text that does not parse, including truncated or empty
// text, is kNotJson.
TEST(BulkAnswer, ErrorsMemberOfJsonOnly) {
  constexpr BulkAnswer kStored = BulkAnswer::kStored;
  constexpr BulkAnswer kItemErrors = BulkAnswer::kItemErrors;
  constexpr BulkAnswer kNotJson = BulkAnswer::kNotJson;
  struct Case {
    const char* body;
    BulkAnswer want;
  } cases[] = {
      {R"({"took":3,"errors":false,"items":[]})", kStored},
      {R"({"took":3,"errors":true,"items":[]})", kItemErrors},
      {R"({"ERRORS":true})", kItemErrors},
      {R"({"errors":true,"Errors":false})", kStored},
      {R"({"errors":"true"})", kStored},
      {R"({"errors":true,"Errors":"x"})", kStored},
      {R"({"errors":null})", kStored},
      {R"({"items":[{"errors":true}]})", kStored},
      {R"([true])", kStored},
      {"null", kStored},
      {"not json", kNotJson},
      {"<html><body>Sign in</body></html>", kNotJson},
      {R"({"errors":false)", kNotJson},
      {"", kNotJson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ReadBulkAnswer(c.body), c.want);
  }
}

// Streams come in the order of their first event, and entries come in timestamp order.
// 12:00:00.5+02:00 is 10:00:00.5Z, which is 1709287200500000000 ns, one hour after 09:00Z at
// 1709283600000000000. The non-string channel 7 is labelled "unknown".
TEST(LokiBody, StreamsLabelsAndTextOrder) {
  // Three events of one agent: two "Security" out of time order, one with a number as
  // channel; timestamps with offsets and fractions.
  json::Document doc = Parse(R"([
    {"agent.id":"a1","agent.os":"windows","Channel":"Security","@timestamp":"2024-03-01T12:00:00.5+02:00","n":1},
    {"agent.id":"a1","agent.os":"windows","Channel":7,"@timestamp":"2001-09-09T01:46:39Z"},
    {"agent.id":"a1","agent.os":"windows","Channel":"Security","@timestamp":"2024-03-01T09:00:00Z"}
  ])");
  std::string body = LokiPushBody(doc.root().AsArray(), StampIn(doc), {}, kNow);
  EXPECT_EQ(body,
            R"({"streams":[)"
            R"({"stream":{"agent_id":"a1","agent_os":"windows","channel":"Security"},"values":[)"
            R"(["1709283600000000000","{\"@timestamp\":\"2024-03-01T09:00:00Z\",\"Channel\":\"Security\",\"agent.id\":\"a1\",\"agent.os\":\"windows\"}"],)"
            R"(["1709287200500000000","{\"@timestamp\":\"2024-03-01T12:00:00.5+02:00\",\"Channel\":\"Security\",\"agent.id\":\"a1\",\"agent.os\":\"windows\",\"n\":1}"]]},)"
            R"({"stream":{"agent_id":"a1","agent_os":"windows","channel":"unknown"},"values":[)"
            R"(["999999999000000000","{\"@timestamp\":\"2001-09-09T01:46:39Z\",\"Channel\":7,\"agent.id\":\"a1\",\"agent.os\":\"windows\"}"]]}]})");
}

TEST(LokiBody, TextOrderPutsEighteenDigitsAfterNineteen) {
  json::Document doc = Parse(R"([
    {"@timestamp":"2001-09-09T01:46:39Z"},
    {"@timestamp":"2001-09-09T01:46:41Z"}
  ])");
  // These are 999999999 s and 1000000001 s after the epoch; compared as text, the 19-digit value
  // sorts first.
  std::string body = LokiPushBody(doc.root().AsArray(), StampIn(doc, kNoIdentity), {}, kNow);
  EXPECT_LT(body.find("1000000001000000000"), body.find("999999999000000000")) << body;
  EXPECT_NE(body.find(R"("agent_id":"unknown","agent_os":"unknown","channel":"unknown")"),
            std::string::npos);
}

TEST(LokiBody, ReusesTheBulkLines) {
  json::Document doc = Parse(R"([{"Channel":"","x":"\u00e9"},{"y":1}])");
  const Stamp stamp = StampIn(doc);
  EncodedBatch batch = EncodeBatch("events", doc.root().AsArray(), stamp, kNow);
  // Handing over the bulk lines must give the same body as letting the Loki writer encode, here
  // with an empty channel and non-ASCII text.
  EXPECT_EQ(LokiPushBody(doc.root().AsArray(), stamp, batch.lines, kNow),
            LokiPushBody(doc.root().AsArray(), stamp, {}, kNow));
}

TEST(EventTimestamp, SameInstantWhateverTheOffset) {
  json::Document a = Parse(R"({"@timestamp":"2024-03-01T12:00:00+02:00"})");
  json::Document b = Parse(R"({"@timestamp":"2024-03-01T10:00:00Z"})");
  json::Document c = Parse(R"({"@timestamp":"yesterday"})");
  EXPECT_EQ(timefmt::UnixNano(EventTimestamp(a.root(), kNow)),
            timefmt::UnixNano(EventTimestamp(b.root(), kNow)));
  // The instant is shared, but the written offset of two hours is kept.
  EXPECT_EQ(EventTimestamp(a.root(), kNow).offset_seconds, 7200);
  // A timestamp that does not parse falls back to now.
  EXPECT_EQ(timefmt::UnixNano(EventTimestamp(c.root(), kNow)), timefmt::UnixNano(kNow));
  EXPECT_EQ(LokiLabelValue(""), "unknown");
  // Only the empty value is replaced; a single space stays as the label value.
  EXPECT_EQ(LokiLabelValue(" "), " ");
}

}  // namespace
}  // namespace tp::ingest
