/*
 * Tests value accessors, key lookup, building and editing documents, moves, memory accounting, the
 * handing of document memory between threads, round trips through the encoder and parser, sorting
 * of shuffled objects against a reference, and KeyMatches case folding. The helpers at the top
 * turn failures into visible test output: EncodeText writes an encode error into the string it
 * returns, ParseText records a parse failure and still returns a document, and SameValue compares
 * two values structurally.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/json/json.h"
#include "tests/support/event_gen.h"

namespace tp::json {
namespace {

std::string EncodeText(const Value& v) {
  Result<std::string> r = Encode(v);
  // Putting the error in the text lets a failed encode show up in the mismatch message of the
  // EXPECT_EQ that uses it.
  return r.ok() ? *r : "<error: " + r.error().message() + ">";
}

Document ParseText(std::string_view text, ObjectMode mode = ObjectMode::kSorted) {
  Result<Document> doc = Document::Parse(text, mode);
  EXPECT_TRUE(doc.ok()) << doc.error().message();
  // On failure the failure is already recorded, and an empty document lets the test go on.
  return doc.ok() ? std::move(*doc) : Document();
}

// Same types, same bytes, numbers equal bit for bit, members in the same order.
bool SameValue(const Value& a, const Value& b) {
  if (a.type() != b.type()) {
    return false;
  }
  switch (a.type()) {
    case Type::kNull:
      return true;
    case Type::kBool:
      return a.AsBool() == b.AsBool();
    case Type::kNumber: {
      double x = a.AsNumber();
      double y = b.AsNumber();
      // Comparing the bits tells 0.0 from -0.0 and treats two identical NaNs as equal, where ==
      // would do neither.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Type::kString:
      return a.AsString() == b.AsString();
    case Type::kArray: {
      auto x = a.AsArray();
      auto y = b.AsArray();
      if (x.size() != y.size()) {
        return false;
      }
      for (size_t i = 0; i < x.size(); ++i) {
        if (!SameValue(x[i], y[i])) {
          return false;
        }
      }
      return true;
    }
    case Type::kObject: {
      auto x = a.AsObject();
      auto y = b.AsObject();
      if (x.size() != y.size()) {
        return false;
      }
      for (size_t i = 0; i < x.size(); ++i) {
        // Members are compared by position, so the same members in another order count as
        // different.
        if (x[i].key != y[i].key || !SameValue(x[i].value, y[i].value)) {
          return false;
        }
      }
      return true;
    }
  }
  // Reached only with a type value outside the enumeration.
  return false;
}

// An accessor of the wrong type gives a default rather than a conversion: Bool(true).AsNumber() is
// 0 and Number(1).AsBool() is false.
TEST(Value, AccessorsGiveDefaultsForOtherTypes) {
  Value null;
  EXPECT_EQ(null.type(), Type::kNull);
  EXPECT_TRUE(null.IsNull());
  EXPECT_FALSE(null.AsBool());
  EXPECT_EQ(null.AsNumber(), 0);
  EXPECT_EQ(null.AsString(), "");
  EXPECT_TRUE(null.AsArray().empty());
  EXPECT_TRUE(null.AsObject().empty());
  EXPECT_EQ(null.Find("a"), nullptr);
  EXPECT_TRUE(Value::Bool(true).AsBool());
  EXPECT_EQ(Value::Bool(true).AsNumber(), 0);
  EXPECT_EQ(Value::Number(2.5).AsNumber(), 2.5);
  EXPECT_FALSE(Value::Number(1).AsBool());
}

TEST(Value, FindsMembers) {
  for (ObjectMode mode : {ObjectMode::kSorted, ObjectMode::kAsWritten}) {
    SCOPED_TRACE(mode == ObjectMode::kSorted ? "sorted" : "as written");
    // "m" appears twice, and both modes must find its later value 5; "M" and "mm" check that
    // lookup is exact and case-sensitive.
    Document doc = ParseText(R"({"m":1,"c":2,"x":3,"a":4,"m":5})", mode);
    const Value& root = doc.root();
    for (auto [key, want] : {std::pair{"a", 4}, {"c", 2}, {"m", 5}, {"x", 3}}) {
      const Value* v = root.Find(key);
      ASSERT_NE(v, nullptr) << key;
      EXPECT_EQ(v->AsNumber(), want) << key;
    }
    for (const char* missing : {"", "b", "M", "z", "mm"}) {
      EXPECT_EQ(root.Find(missing), nullptr) << missing;
    }
  }
  Document array = ParseText(R"([{"a":1}])");
  // Find on an array finds nothing, even when its element has the key.
  EXPECT_EQ(array.root().Find("a"), nullptr);
}

TEST(Document, SetReplacesOrInsertsInKeyOrder) {
  // "agent.id" is replaced and the other three keys are inserted. In byte order '@' comes before
  // 'C' and uppercase before lowercase, so "@timestamp" leads, "Channel" and "Message" precede
  // "agent.*" and "zz" comes last.
  Document doc = ParseText(R"({"Channel":"System","agent.id":"forged","Message":"m"})");
  Value& event = doc.root();
  doc.Set(event, "agent.id", doc.String("a-17"));
  doc.Set(event, "agent.os", doc.String("windows"));
  doc.Set(event, "@timestamp", doc.String("2024-03-01T10:00:00Z"));
  doc.Set(event, "zz", Value::Number(1));
  EXPECT_TRUE(event.IsSortedObject());
  EXPECT_EQ(EncodeText(event),
            R"({"@timestamp":"2024-03-01T10:00:00Z","Channel":"System","Message":"m",)"
            R"("agent.id":"a-17","agent.os":"windows","zz":1})");
  EXPECT_EQ(event.Find("agent.os")->AsString(), "windows");
}

TEST(Document, SetOnAsWrittenObjectReplacesLastOrAppends) {
  // Both "b" members are kept when read as written; Set must change only the later one (index 2)
  // and append "c". The encoding shows the members sorted with one "b", the later one.
  Document doc = ParseText(R"({"b":1,"a":2,"b":3})", ObjectMode::kAsWritten);
  Value& obj = doc.root();
  doc.Set(obj, "b", Value::Number(9));
  doc.Set(obj, "c", Value::Number(7));
  std::span<const Member> m = obj.AsObject();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].value.AsNumber(), 1);
  EXPECT_EQ(m[2].value.AsNumber(), 9);
  EXPECT_EQ(m[3].key, "c");
  EXPECT_EQ(EncodeText(obj), R"({"a":2,"b":9,"c":7})");
}

TEST(Document, SetLeavesNonObjectsAlone) {
  Document doc = ParseText("[1]");
  Value& root = doc.root();
  // The root is an array, so Set returns without a change.
  doc.Set(root, "a", Value::Number(1));
  EXPECT_EQ(EncodeText(root), "[1]");
}

TEST(Document, SetCopiesTheKey) {
  Document doc = ParseText("{}");
  {
    std::string key = "agent.id";
    doc.Set(doc.root(), key, Value::Bool(true));
    // Overwriting the caller's string after Set must not change the key, since Set copies it into
    // the arena.
    key.assign("XXXXXXXX");
  }
  EXPECT_EQ(EncodeText(doc.root()), R"({"agent.id":true})");
}

TEST(Document, StampsEveryEventOfABatch) {
  // The second event has an explicit null "@timestamp", which Find still returns, so it keeps its
  // null; the other two get the time. One id and one time handle are shared by every event.
  Document doc = ParseText(R"([{"b":1},{"@timestamp":null,"agent.id":"x"},{}])");
  Value id = doc.String("a-1");
  Value now = doc.String("2024-03-01T10:00:00.5Z");
  for (Value& event : doc.MutableArray(doc.root())) {
    doc.Set(event, "agent.id", id);
    if (event.Find("@timestamp") == nullptr) {
      doc.Set(event, "@timestamp", now);
    }
  }
  EXPECT_EQ(EncodeText(doc.root()),
            R"([{"@timestamp":"2024-03-01T10:00:00.5Z","agent.id":"a-1","b":1},)"
            R"({"@timestamp":null,"agent.id":"a-1"},)"
            R"({"@timestamp":"2024-03-01T10:00:00.5Z","agent.id":"a-1"}])");
  // MutableArray on anything but an array gives an empty span.
  EXPECT_TRUE(doc.MutableArray(Value::Number(1)).empty());
}

TEST(Document, NewObjectSortsAndKeepsLaterDuplicate) {
  Document doc;
  Value now = doc.String("2024-03-01T10:00:00Z");
  std::string scratch = "last_seen";
  // Five members with "agent.id" twice: the sorted result keeps the later "a-1"; `scratch` is
  // overwritten afterwards to show that the key was copied.
  Value heartbeat = doc.NewObject(std::vector<Member>{
      {scratch, now},
      {"agent.os", doc.String("windows")},
      {"@timestamp", now},
      {"agent.id", doc.String("first")},
      {"agent.id", doc.String("a-1")},
  });
  scratch.assign("XXXXXXXXX");
  EXPECT_EQ(EncodeText(heartbeat),
            R"({"@timestamp":"2024-03-01T10:00:00Z","agent.id":"a-1","agent.os":"windows",)"
            R"("last_seen":"2024-03-01T10:00:00Z"})");
  EXPECT_EQ(EncodeText(doc.NewObject({})), "{}");
}

TEST(Document, StringsAreCopiedAndEscapedWhenWritten) {
  Document doc;
  std::string text = "a<b\xFF\"";
  Value v = doc.String(text);
  text.assign("zzzzzz");
  EXPECT_EQ(v.AsString(), "a<b\xFF\"");
  EXPECT_EQ(EncodeText(v), "\"a\\u003cb\xEF\xBF\xBD\\\"\"");
  EXPECT_EQ(EncodeText(doc.String("plain é")), "\"plain é\"");
}

TEST(Document, MovingKeepsValuesValid) {
  Document a = ParseText(R"({"k":["v","w\n"]})");
  // A handle taken before the move stays usable after it, because the memory it points to moves
  // with the document.
  Value root = a.root();
  Document b = std::move(a);
  EXPECT_EQ(EncodeText(root), R"({"k":["v","w\n"]})");
  Document c;
  c = std::move(b);
  EXPECT_EQ(EncodeText(c.root()), R"({"k":["v","w\n"]})");
}

// Freed document memory is kept per thread for reuse; documents made on one thread and
// destroyed on another, after the first has ended, must stay whole.
TEST(Document, MovesBetweenThreads) {
  std::string batch = testsupport::MakeEventBatch(30, 9);
  std::string want = EncodeText(ParseText(batch).root());
  std::optional<Document> made_elsewhere;
  // The document outlives the thread that parsed it; its reset then hands its blocks to this
  // thread's cache.
  std::thread([&] { made_elsewhere.emplace(ParseText(batch)); }).join();
  EXPECT_EQ(EncodeText(made_elsewhere->root()), want);
  made_elsewhere.reset();
  // Each parse may reuse blocks freed by the one before, a small document between two large ones
  // included, and must still read back whole.
  for (int i = 0; i < 3; ++i) {
    Document again = ParseText(i == 1 ? std::string(R"({"small":true})") : batch);
    EXPECT_EQ(EncodeText(again.root()), i == 1 ? R"({"small":true})" : want);
  }
}

// What a document reports holding is what a server counts against its memory ceiling, so it
// must cover every part of the document, the value handles of a very long array included.
TEST(Document, MemoryUsedCoversEveryValueHandle) {
  // For n = 1000 the text is 3001 bytes, so MemoryUsed must be at least 3001 + 1000 ×
  // sizeof(Value). Bytes counts both the blocks and any adopted arrays, so the check holds
  // wherever the reader put the handles.
  for (std::size_t n : {std::size_t{1000}, std::size_t{200000}}) {
    std::string batch = "[";
    for (std::size_t i = 0; i < n; ++i) {
      batch += i == 0 ? "{}" : ",{}";
    }
    batch += "]";
    Document doc = ParseText(batch);
    ASSERT_EQ(doc.root().AsArray().size(), n);
    EXPECT_GE(doc.MemoryUsed(), batch.size() + n * sizeof(Value)) << n << " empty objects";
  }
}

TEST(Document, GeneratedEventsRoundTrip) {
  // Each event must survive encoding and reparsing unchanged, and encoding the reparsed event must
  // give the same text again.
  std::string batch = testsupport::MakeEventBatch(50, 7);
  Document doc = ParseText(batch);
  ASSERT_EQ(doc.root().AsArray().size(), 50u);
  for (const Value& event : doc.root().AsArray()) {
    ASSERT_EQ(event.type(), Type::kObject);
    EXPECT_TRUE(event.IsSortedObject());
    std::string once = EncodeText(event);
    Document again = ParseText(once);
    EXPECT_TRUE(SameValue(event, again.root()));
    EXPECT_EQ(EncodeText(again.root()), once);
  }
  // The generator gives what the benchmarks assume: about 1.2 KB per event, varied, stable.
  EXPECT_EQ(testsupport::MakeEvent(3), testsupport::MakeEvent(3));
  EXPECT_NE(testsupport::MakeEvent(3), testsupport::MakeEvent(4));
  // Average bytes per event, commas and brackets shared among them.
  size_t size = batch.size() / 50;
  EXPECT_GT(size, 900u);
  EXPECT_LT(size, 1600u);
}

// The members an object must end up with: sorted by key, stably, the last of equal keys kept.
std::vector<Member> ReferenceOrder(std::span<const Member> written) {
  std::vector<Member> m(written.begin(), written.end());
  // The stable sort keeps equal keys in the order written, so the loop keeps only the last of each
  // run, the later value.
  std::stable_sort(m.begin(), m.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  std::vector<Member> kept;
  for (size_t i = 0; i < m.size(); ++i) {
    if (i + 1 < m.size() && m[i].key == m[i + 1].key) {
      continue;
    }
    kept.push_back(m[i]);
  }
  return kept;
}

// Events of one size whose members come in many orders, some keys repeated: each object is
// sorted on its own, whatever the objects before it looked like.
TEST(Document, SortsShuffledEventsLikeTheReference) {
  // Read as written, so the members come in document order and can be shuffled.
  Document written = ParseText(testsupport::MakeEventBatch(20, 3), ObjectMode::kAsWritten);
  std::string text = "[";
  uint32_t rng = 12345;
  for (const Value& event : written.root().AsArray()) {
    std::vector<Member> members(event.AsObject().begin(), event.AsObject().end());
    for (int round = 0; round < 3; ++round) {
      for (size_t i = members.size(); i > 1; --i) {
        rng = rng * 1664525u + 1013904223u;
        // A Fisher–Yates shuffle driven by a linear congruential generator; the low eight bits,
        // which repeat with short periods, are dropped before reducing to an index below i.
        std::swap(members[i - 1], members[(rng >> 8) % i]);
      }
      if (round == 2) {
        // The third shuffle of each event gets one more member, a copy of the first key with the
        // value 2, so it differs in size from the other two and must keep the later value.
        members.push_back(members.front());  // a repeated key, later value
        members.back().value = Value::Number(round);
      }
      std::string one;
      // The Writer puts members out in the order given, so the text carries each shuffle and the
      // repeated key.
      Writer w(one);
      w.BeginObject();
      for (const Member& m : members) {
        w.Key(m.key);
        ASSERT_TRUE(w.Write(m.value).ok());
      }
      w.EndObject();
      text += (text.size() > 1 ? "," : "") + one;
    }
  }
  text += "]";
  // The same text is read twice: as written it feeds the reference, sorted it is what is checked.
  Document as_written = ParseText(text, ObjectMode::kAsWritten);
  Document sorted = ParseText(text);
  auto a = as_written.root().AsArray();
  auto b = sorted.root().AsArray();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    std::vector<Member> want = ReferenceOrder(a[i].AsObject());
    auto got = b[i].AsObject();
    ASSERT_EQ(got.size(), want.size()) << i;
    for (size_t j = 0; j < want.size(); ++j) {
      ASSERT_EQ(got[j].key, want[j].key) << i;
      ASSERT_TRUE(SameValue(got[j].value, want[j].value)) << i << " " << want[j].key;
    }
  }
}

struct MatchCase {
  const char* member;
  const char* field;
  bool want;
};

TEST(KeyMatches, FoldsAsciiAndTheTwoSpecialLetters) {
  // Letters are matched regardless of ASCII case, and besides ASCII only U+017F matches s or S and
  // U+212A matches k or K; other bytes, a lone lead byte among them, must match exactly.
  const MatchCase cases[] = {
      {"errors", "errors", true},
      {"Errors", "errors", true},
      {"ERRORS", "Errors", true},
      {"error", "errors", false},
      {"errorss", "errors", false},
      {"listen_addr", "listen_addr", true},
      {"LISTEN_ADDR", "listen_addr", true},
      {"listen-addr", "listen_addr", false},
      {"listenaddr", "listen_addr", false},
      {"api_keys", "API_Keys", true},
      {"\xC5\xBF"
       "ystem",
       "system", true},  // U+017F long s
      {"\xC5\xBF"
       "YSTEM",
       "System", true},
      {"\xE2\x84\xAA"
       "ey",
       "key", true},  // U+212A Kelvin sign
      {"\xE2\x84\xAA"
       "EY",
       "Key", true},
      {"\xE2\x84\xAA", "\xE2\x84\xAA", true},
      {"\xE2\x84\xAA", "s", false},
      {"\xC3\xA9", "\xC3\x89", false},  // é and É: only the two letters above fold
      {"\xC5", "s", false},
      {"", "", true},
      {"", "a", false},
      {"a\xC5", "A\xC5", true},
      {"@timestamp", "@TIMESTAMP", true},
      {"[", "{", false},  // '[' and '{' are not letters
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " / " + c.field);
    EXPECT_EQ(KeyMatches(c.member, c.field), c.want);
    // Each case is also checked with the arguments swapped, so the match must be symmetric.
    EXPECT_EQ(KeyMatches(c.field, c.member), c.want);
  }
}

}  // namespace
}  // namespace tp::json
