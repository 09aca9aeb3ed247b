/*
 * Tests the JSON writer. String escaping covers quotes, controls, HTML-sensitive characters, the
 * two line separators, and the byte-by-byte replacement of invalid UTF-8. Numbers must be written
 * in their shortest form and read back exactly, while NaN and infinities are refused without
 * writing anything. Objects are written sorted by key bytes, with the later duplicate kept, and
 * deep nesting is refused. Two quicker routines are compared with references built from the full
 * ones: AppendEncodedAsString against AsJson, and AppendWithMembers against SetThenAppend. The
 * streaming Writer's commas, colons and failure handling are also checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "lib/json/json.h"

namespace tp::json {
namespace {

// The UTF-8 bytes of U+FFFD, the replacement character, joined into the literals below by
// adjacent-literal concatenation. Each invalid byte in the expectations costs one copy.
#define FFFD "\xEF\xBF\xBD"

// Wraps AppendString into an empty string, so every expectation includes the surrounding quotes.
std::string AsJson(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

// The name only labels failures. The strings are std::string so that an input with an embedded
// NUL, built with an explicit length, keeps all its bytes.
struct StringCase {
  const char* name;
  std::string input;
  std::string want;
};

TEST(Writer, EscapesStrings) {
  const StringCase cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls", std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"html", "<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"slash stays", "a/b", R"("a/b")"},
      {"DEL stays", "\x7f", "\"\x7f\""},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"neighbour of separators stays", "\xE2\x80\xAA\xE2\x80\xA7", "\"\xE2\x80\xAA\xE2\x80\xA7\""},
      {"valid UTF-8 raw", "Größe — 管理者 🔐", "\"Größe — 管理者 🔐\""},
      {"invalid byte", "a\xFFz", "\"a" FFFD "z\""},
      {"truncated three-byte", "\xE2\x82", "\"" FFFD FFFD "\""},
      {"truncated at end after text", "abcdefghij\xF0\x9F\x98", "\"abcdefghij" FFFD FFFD FFFD "\""},
      {"overlong", "\xC0\xAF", "\"" FFFD FFFD "\""},
      {"surrogate bytes", "\xED\xA0\x80", "\"" FFFD FFFD FFFD "\""},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\"" FFFD FFFD FFFD FFFD "\""},
      {"F5 and up", "\xF5\xF8\xFE", "\"" FFFD FFFD FFFD "\""},
      {"stray continuation", "\x80", "\"" FFFD "\""},
  };
  for (const StringCase& c : cases) {
    // Attaches the case name to any failure inside this iteration.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AsJson(c.input), c.want);
  }
}

// The writer scans eight bytes at a time and pads the last few: put each special byte at
// every position of strings of several lengths.
TEST(Writer, FindsSpecialBytesAtEveryPosition) {
  // Each input paired with its written form. The valid two-byte sequence checks that a multibyte
  // character passes unchanged across every alignment.
  const StringCase specials[] = {
      {"quote", "\"", "\\\""},
      {"less than", "<", "\\u003c"},
      {"ampersand", "&", "\\u0026"},
      {"control", "\x01", "\\u0001"},
      {"invalid", "\xFF", FFFD},
      {"two-byte", "\xC3\xA9", "\xC3\xA9"},
      {"separator", "\xE2\x80\xA8", "\\u2028"},
  };
  for (const StringCase& s : specials) {
    // Lengths 0 to 19 span two full eight-byte blocks plus every tail size. Because at runs up to
    // len, the special byte also lands last; for len 9 and at 8 the text is eight 'a', the
    // special, and one 'z'.
    for (size_t len = 0; len < 20; ++len) {
      for (size_t at = 0; at <= len; ++at) {
        SCOPED_TRACE(std::string(s.name) + " at " + std::to_string(at) + " of " +
                     std::to_string(len));
        // Plain ASCII filler on both sides, so the special byte is the only thing that changes.
        std::string head(at, 'a');
        std::string tail(len - at, 'z');
        EXPECT_EQ(AsJson(head + s.input + tail), "\"" + head + s.want + tail + "\"");
      }
    }
  }
}

// Quoting writer output fast (only quotes and backslashes looked at) must give exactly what
// full escaping gives: over the escaping table's outputs, a whole document, and a quote or a
// backslash at every position of texts of several lengths.
TEST(Writer, EncodedTextQuotesAsEscapingDoes) {
  // Texts that are already valid JSON: a hand-written document, and a quoted string holding raw
  // UTF-8 plus a literal backslash-u sequence.
  std::vector<std::string> encoded = {
      "", R"({"a":"x\"y\\z","b":[1,2.5,null,true],"c":"\u003c\u0026\u003e"})",
      "\"Gr\xC3\xB6\xC3\x9F" "e \xF0\x9F\x94\x90\\u2028\""};
  // Adds what full escaping produces for assorted inputs, so the quoter sees real writer output.
  for (const char* text : {"abc", "a\"b\\c", "<a href=\"x\">&amp;</a>", "Gr\xC3\xB6\xC3\x9F" "e",
                           "a\xE2\x80\xA8" "b", "a\xFFz", "\b\t\n\x01"}) {
    encoded.push_back(AsJson(text));
  }
  // One quote or backslash at each position of 'a' strings of length 1 to 40, each escaped first;
  // length 3 at 1 gives a"a before escaping.
  for (std::size_t len = 1; len <= 40; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      for (char special : {'"', '\\'}) {
        std::string text(len, 'a');
        text[at] = special;
        encoded.push_back(AsJson(text));
      }
    }
  }
  for (const std::string& e : encoded) {
    SCOPED_TRACE(e);
    // Starting from "[" checks that AppendEncodedAsString appends. The expectation runs full
    // escaping over the same encoded text.
    std::string fast = "[";
    AppendEncodedAsString(fast, e);
    EXPECT_EQ(fast, "[" + AsJson(e));
  }
}

TEST(Writer, AppendsToWhatIsThere) {
  std::string out = "x=";
  AppendString(out, "y");
  EXPECT_EQ(out, "x=\"y\"");
}

struct NumberCase {
  double value;
  const char* want;
};

// Plain notation is used from 1e-6 up to just below 1e21, and exponent form otherwise, with "+" on
// positive exponents. Digits past the shortest round-trip form become zeros, so
// 123456789012345678901 is written as 123456789012345680000. The sign of -0 is kept.
TEST(Writer, WritesShortestNumbers) {
  const NumberCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {0.1, "0.1"},
      {-0.5, "-0.5"},
      {123.456, "123.456"},
      {1.0 / 3, "0.3333333333333333"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {-1e-6, "-0.000001"},
      {9.99999999999999e-7, "9.99999999999999e-7"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {1.2345e300, "1.2345e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740993.0, "9007199254740992"},  // 2^53+1 is not a double
      {9007199254740994.0, "9007199254740994"},
      {9223372036854775808.0, "9223372036854776000"},
      {4503599627370495.5, "4503599627370495.5"},
      {1e15 + 0.25, "1000000000000000.2"},
      {4624, "4624"},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    // ASSERT, because comparing the output of a failed write would only add noise.
    ASSERT_TRUE(AppendNumber(out, c.value).ok());
    EXPECT_EQ(out, c.want);
  }
}

TEST(Writer, NumbersReadBackExactly) {
  // Powers of two and ten, and neighbours of the plain/exponent boundaries.
  std::vector<double> values = {std::nextafter(1e21, 0.0), std::nextafter(1e-6, 0.0),
                                std::nextafter(1e-6, 1.0), std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min()};
  // e runs -330, -323, … up to 307. pow(10, -330) underflows to 0, and the ldexp exponent uses
  // integer division, so e = -330 gives -2^-99 times 1.1 and e = 307 gives 2^92 times 1.1.
  for (int e = -330; e <= 308; e += 7) {
    values.push_back(std::pow(10.0, e));
    values.push_back(-std::ldexp(1.0, e * 3 / 10) * 1.1);
  }
  for (double v : values) {
    SCOPED_TRACE(v);
    std::string out;
    ASSERT_TRUE(AppendNumber(out, v).ok());
    // The written text is parsed back and compared for exact equality, so any lost digit fails.
    Result<Document> doc = Document::Parse(out);
    ASSERT_TRUE(doc.ok()) << out;
    EXPECT_EQ(doc->root().AsNumber(), v) << out;
  }
}

TEST(Writer, RefusesNanAndInfinity) {
  struct Case {
    double value;
    const char* message;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The prefix shows that a refused number appends nothing.
    std::string out = "kept";
    Error e = AppendNumber(out, c.value);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(out, "kept");

    // Deep inside a value, the whole write is undone.
    Document doc;
    // The bad number sits two levels down, after the valid member "a" has already been written, so
    // text written before the failure must be removed.
    Value inner = doc.NewArray(std::vector<Value>{Value::Number(1), Value::Number(c.value)});
    Value obj = doc.NewObject(std::vector<Member>{{"a", Value::Number(2)}, {"b", inner}});
    e = Append(out, obj);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(out, "kept");
    // Encode into a fresh string fails for the same value.
    EXPECT_FALSE(Encode(obj).ok());
  }
}

// kAsWritten keeps the duplicate "b" and the written order. Byte order puts "" before '@', 'B'
// before 'a', and the UTF-8 lead byte of é after all ASCII. The later "b":6 replaces "b":2.
TEST(Writer, WritesObjectsInByteOrderWithLaterDuplicate) {
  // Not sorted as written; the writer sorts and keeps the later of equal keys.
  Result<Document> doc =
      Document::Parse(R"({"é":1,"b":2,"a":3,"B":4,"@timestamp":5,"b":6,"agent.id":7,"":8})",
                      ObjectMode::kAsWritten);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*Encode(doc->root()), R"({"":8,"@timestamp":5,"B":4,"a":3,"agent.id":7,"b":6,"é":1})");
}

TEST(Writer, SortsUnsortedObjectsAtEveryLevel) {
  // Sorting reaches objects inside arrays and inside other objects, and the nested duplicate "f"
  // keeps 4.
  std::string text = R"([{"z":{"y":[{"b":1,"a":2}],"x":0},"a":{"d":1,"c":{"f":2,"e":3,"f":4}}}])";
  Result<Document> doc = Document::Parse(text, ObjectMode::kAsWritten);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*Encode(doc->root()),
            R"([{"a":{"c":{"e":3,"f":4},"d":1},"z":{"x":0,"y":[{"a":2,"b":1}]}}])");
}

TEST(Writer, EscapesKeys) {
  Document doc;
  // Value() writes null. The key goes through the same escaping as strings, including FFFD for the
  // invalid byte.
  Value obj = doc.NewObject(std::vector<Member>{{"<k\"\xFF>", Value()}});
  EXPECT_EQ(*Encode(obj), "{\"\\u003ck\\\"" FFFD "\\u003e\":null}");
}

TEST(Writer, RefusesValuesNestedTooDeep) {
  Document doc;
  Value v = doc.NewArray({});
  // kMaxDepth nested arrays encode as kMaxDepth '[' then kMaxDepth ']', hence the size of 2 *
  // kMaxDepth.
  for (size_t i = 1; i < kMaxDepth; ++i) {
    v = doc.NewArray(std::span<const Value>(&v, 1));
  }
  Result<std::string> ok = Encode(v);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 2 * kMaxDepth);
  // An empty container at the bottom counts as a level too.
  Value deeper = doc.NewArray(std::span<const Value>(&v, 1));
  Result<std::string> too_deep = Encode(deeper);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message(), "json: exceeded max depth");
}

// The overrides of the table below, made in `doc`: the identity stamp of an event, and a set
// whose keys need escaping and sort around the object's own.
std::vector<MemberOverride> OverridesOf(Document& doc, int set) {
  // Set 0: going by its true flag, @timestamp is only added where absent, while agent.id and
  // agent.os always replace.
  if (set == 0) {
    return {{"@timestamp", doc.String("2024-03-01T10:00:00.5Z"), true},
            {"agent.id", doc.String("a<1>"), false},
            {"agent.os", doc.String("windows"), false}};
  }
  // Set 1 adds keys that sort first (""), need escaping, or sort last, with values -0, a U+2028
  // string and 1e21, which exercise number and separator writing.
  return {{"", Value::Number(-0.0), false},
          {"<k\"\xFF>", Value::Bool(true), true},
          {"b", doc.NewArray(std::vector<Value>{Value(), doc.String("\u2028")}), false},
          {"zzzzzzzzzzzzzzzzzzzz", Value::Number(1e21), true}};
}

// What AppendWithMembers must write: the object after Document::Set of each override.
Result<std::string> SetThenAppend(Document& doc, Value object, int set) {
  // Applies each override with Document::Set, skipping an only_if_absent override whose key Find
  // already locates.
  for (const MemberOverride& m : OverridesOf(doc, set)) {
    if (!m.only_if_absent || object.Find(m.key) == nullptr) {
      doc.Set(object, m.key, m.value);
    }
  }
  return Encode(object);
}

TEST(Writer, AppendWithMembersWritesWhatSetWouldHave) {
  struct Case {
    const char* text;
    ObjectMode mode;
  };
  // Cases: an empty object, forged override keys, near-miss keys ("agent", "agent.i", "agent.idx",
  // "@") that sort beside the overrides, a nested agent.id that must stay, kAsWritten duplicates,
  // and non-objects.
  const Case cases[] = {
      {"{}", ObjectMode::kSorted},
      {R"({"b":1,"Channel":"System"})", ObjectMode::kSorted},
      {R"({"agent.id":"forged","agent.os":null,"@timestamp":"2024-01-01T00:00:00Z"})",
       ObjectMode::kSorted},
      {R"({"@timestamp":null,"agent":1,"agent.idx":2,"agent.i":3,"@":4,"A":5})",
       ObjectMode::kSorted},
      {R"({"@timestamp":7,"x":{"agent.id":"inner","y":[1,{"b":2,"a":1}]}})", ObjectMode::kSorted},
      {R"({"":1,"b":2,"<k\"\u00ff>":3,"zzzzzzzzzzzzzzzzzzzz":null,"a":"\u003c"})",
       ObjectMode::kSorted},
      {R"({"b":1,"agent.id":2,"a":3,"agent.id":4,"@timestamp":5,"@timestamp":6})",
       ObjectMode::kAsWritten},
      {R"({"z":1,"b":2,"a":{"d":1,"c":2}})", ObjectMode::kAsWritten},
      {"[1,2]", ObjectMode::kSorted},
      {R"("text")", ObjectMode::kSorted},
      {"null", ObjectMode::kSorted},
  };
  for (const Case& c : cases) {
    for (int set : {0, 1}) {
      SCOPED_TRACE(std::string(c.text) + " with override set " + std::to_string(set));
      // Two separate parses, so that the reference's Set calls cannot change the object under
      // test.
      auto reference = Document::Parse(c.text, c.mode);
      auto doc = Document::Parse(c.text, c.mode);
      ASSERT_TRUE(reference.ok() && doc.ok());
      Result<std::string> want = SetThenAppend(*reference, reference->root(), set);
      ASSERT_TRUE(want.ok());
      // The prefix checks that AppendWithMembers appends to what is there.
      std::string out = "before,";
      std::vector<MemberOverride> overrides = OverridesOf(*doc, set);
      ASSERT_TRUE(AppendWithMembers(out, doc->root(), overrides).ok());
      EXPECT_EQ(out, "before," + *want);
      // The object itself is left as it was read.
      EXPECT_EQ(*Encode(doc->root()), *Encode(Document::Parse(c.text, c.mode)->root()));
    }
  }
}

TEST(Writer, AppendWithMembersFailsWhereAppendWouldAndWritesNothing) {
  // Each case builds its object in the document given, so that the reference's Set never
  // touches the object under test.
  auto nested = [](Document& doc, size_t levels) {
    // `levels` nested arrays, with the empty one innermost.
    Value v = doc.NewArray({});
    for (size_t i = 1; i < levels; ++i) {
      v = doc.NewArray(std::span<const Value>(&v, 1));
    }
    return v;
  };
  struct Case {
    const char* name;
    std::function<Value(Document&)> make;
    bool ok;
  };
  // An object around kMaxDepth - 1 arrays is exactly kMaxDepth levels deep. -Infinity under
  // agent.id is replaced before it would be written, while +Infinity under @timestamp stays
  // because that override only fills a missing key.
  const Case cases[] = {
      {"nested to the limit",
       [&](Document& d) { return d.NewObject(std::vector<Member>{{"d", nested(d, kMaxDepth - 1)}}); },
       true},
      {"nested beyond it",
       [&](Document& d) { return d.NewObject(std::vector<Member>{{"d", nested(d, kMaxDepth)}}); },
       false},
      {"not a number",
       [](Document& d) {
         return d.NewObject(std::vector<Member>{{"a", Value::Number(1)}, {"n", Value::Number(NAN)}});
       },
       false},
      {"infinity replaced by an override",
       [](Document& d) {
         return d.NewObject(std::vector<Member>{{"agent.id", Value::Number(-INFINITY)}});
       },
       true},
      {"infinity kept as its own @timestamp",
       [](Document& d) {
         return d.NewObject(std::vector<Member>{{"@timestamp", Value::Number(INFINITY)}});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document reference;
    // The reference gets its own Document and object.
    Result<std::string> want = SetThenAppend(reference, c.make(reference), 0);
    EXPECT_EQ(want.ok(), c.ok);
    Document doc;
    const Value object = c.make(doc);
    std::string out = "kept";
    Error err = AppendWithMembers(out, object, OverridesOf(doc, 0));
    EXPECT_EQ(err.ok(), c.ok) << err.message();
    // On success the output is the prefix plus the reference text; on failure the prefix alone.
    EXPECT_EQ(out, c.ok && want.ok() ? "kept" + *want : "kept");
    if (!c.ok && !want.ok()) {
      EXPECT_EQ(err.message(), want.error().message());
    }
  }
}

// Writer puts commas between siblings and a colon after each Key. Raw text goes in verbatim as one
// value, String escapes as AppendString does, and Number returns an Error.
TEST(StreamWriter, PutsCommasAndColons) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("streams");
  w.BeginArray();
  for (int i = 0; i < 2; ++i) {
    w.BeginObject();
    w.Key("stream");
    w.BeginObject();
    w.Key("agent_id");
    w.String("a<1>");
    w.EndObject();
    w.Key("values");
    w.BeginArray();
    w.BeginArray();
    w.String("1700000000000000000");
    w.Raw(R"({"x":1})");
    w.EndArray();
    w.EndArray();
    w.Key("n");
    ASSERT_TRUE(w.Number(i + 0.5).ok());
    w.EndObject();
  }
  w.EndArray();
  w.Key("flags");
  w.BeginArray();
  w.Bool(true);
  w.Null();
  w.Bool(false);
  w.BeginArray();
  w.EndArray();
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(out, R"({"streams":[)"
                 R"({"stream":{"agent_id":"a\u003c1\u003e"},)"
                 R"("values":[["1700000000000000000",{"x":1}]],"n":0.5},)"
                 R"({"stream":{"agent_id":"a\u003c1\u003e"},)"
                 R"("values":[["1700000000000000000",{"x":1}]],"n":1.5}],)"
                 R"("flags":[true,null,false,[],{}]})");
}

// Both failures leave no text and no stray comma, so true follows null with exactly one comma.
TEST(StreamWriter, FailedValuesWriteNothing) {
  std::string out;
  Writer w(out);
  w.BeginArray();
  w.Null();
  EXPECT_FALSE(w.Number(std::nan("")).ok());
  Document doc;
  Value bad = doc.NewArray(std::vector<Value>{Value::Number(INFINITY)});
  EXPECT_FALSE(w.Write(bad).ok());
  ASSERT_TRUE(w.Write(Value::Bool(true)).ok());
  w.EndArray();
  EXPECT_EQ(out, "[null,true]");
}

}  // namespace
}  // namespace tp::json
