/*
 * Tests for Document::Parse that feed JSON text in and check one of four things: the value written
 * back out, the decoded bytes of a string, a number bit for bit, or the exact error message. The
 * helpers EncodeText, Reread and ReadString turn both success and failure into a std::string, so a
 * single EXPECT_EQ covers either outcome. The cases cover whitespace, error text, escapes and
 * surrogates, invalid UTF-8, special bytes at every offset of the chunked scan, and number
 * rounding. They also cover the sorted and as-written object modes, very large arrays and objects,
 * independence from the input buffer, the depth limit, and stack use on a small thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "lib/json/json.h"

#if __has_include(<pthread.h>)
#include <pthread.h>
#endif

namespace tp::json {
namespace {

// Returns the encoded text, or "<error: message>" when Encode fails. A writer failure therefore
// shows up as a text mismatch instead of a dereference of a failed Result.
std::string EncodeText(const Value& v) {
  Result<std::string> r = Encode(v);
  return r.ok() ? *r : "<error: " + r.error().message() + ">";
}

// The text of `input` read and written again, or the reader's error.
std::string Reread(std::string_view input, ObjectMode mode = ObjectMode::kSorted) {
  // kSorted by default, so objects come back sorted by key with the later duplicate kept. Tests
  // that need input order pass kAsWritten.
  Result<Document> doc = Document::Parse(input, mode);
  if (!doc.ok()) {
    return "<error: " + doc.error().message() + ">";
  }
  // Output is compact: no whitespace is written between tokens, whatever spacing the input had.
  return EncodeText(doc->root());
}

// `want` means something different per test: the re-encoded text, the decoded string bytes, or the
// exact error message.
struct TextCase {
  const char* name;
  std::string input;
  std::string want;
};

// Space, tab, LF and CR may appear before, between and after tokens. None of them survive into the
// output.
TEST(Reader, AcceptsOneValueWithSpaceAround) {
  const TextCase cases[] = {
      {"object", R"({"a":1})", R"({"a":1})"},
      {"all four spaces", " \t\n\r{ \"a\" :\r\n 1 ,\t\"b\":[ 1 , 2 ] } \n\t\r ",
       R"({"a":1,"b":[1,2]})"},
      {"string", R"("x")", R"("x")"},
      {"number", "12", "12"},
      {"true", "true", "true"},
      {"false", " false", "false"},
      {"null", "null ", "null"},
      {"empty array", "[ ]", "[]"},
      {"empty object", "{\n}", "{}"},
      {"nested", R"([{"a":[{}],"b":{"c":null}},[[]]])", R"([{"a":[{}],"b":{"c":null}},[[]]])"},
  };
  // SCOPED_TRACE labels any failure inside the loop with the case name, because the cases share
  // one line of code.
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Reread(c.input), c.want);
  }
}

// Messages must match exactly. They name the offending byte, printing non-printable ones as '\x00'
// or '\xc3', and the state the reader was in, such as "after array element" or "in string
// literal".
TEST(Reader, RejectsWithMessages) {
  // Inputs built as std::string with an explicit length keep embedded NULs. For example,
  // std::string("[1]\0", 4) is four bytes, and the reader must reject the fourth.
  const TextCase cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"only space", " \t\r\n", "unexpected end of JSON input"},
      {"bad start", "x", "invalid character 'x' looking for beginning of value"},
      {"trailing text", "[1] x", "invalid character 'x' after top-level value"},
      {"two values", "1 2", "invalid character '2' after top-level value"},
      {"trailing NUL", std::string("[1]\0", 4), "invalid character '\\x00' after top-level value"},
      {"unclosed array", "[1,", "unexpected end of JSON input"},
      {"unclosed object", R"({"a":1)", "unexpected end of JSON input"},
      {"trailing comma in array", "[1,]", "invalid character ']' looking for beginning of value"},
      {"trailing comma in object", R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string"},
      {"key not a string", "{1:2}",
       "invalid character '1' looking for beginning of object key string"},
      {"missing colon", R"({"a" 1})", "invalid character '1' after object key"},
      {"missing comma in object", R"({"a":1 "b":2})",
       "invalid character '\"' after object key:value pair"},
      {"missing comma in array", "[1 2]", "invalid character '2' after array element"},
      {"wrong closer", R"([1})", "invalid character '}' after array element"},
      {"unclosed string", R"("abc)", "unexpected end of JSON input"},
      {"raw control character", "\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"raw line feed after escape", "\"\\n\n\"", "invalid character '\\n' in string literal"},
      {"raw NUL in string", std::string("\"a\0b\"", 5),
       "invalid character '\\x00' in string literal"},
      {"bad escape", R"("\x")", "invalid character 'x' in string escape code"},
      {"escape at end", R"("\)", "unexpected end of JSON input"},
      {"bad hex", R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"short hex", R"("\u12")", "invalid character '\"' in \\u hexadecimal character escape"},
      {"bad hex after high surrogate", R"("\ud800\u12x4")",
       "invalid character 'x' in \\u hexadecimal character escape"},
      {"cut literal", "tru", "unexpected end of JSON input"},
      {"wrong literal", "trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"wrong literal start", "nil", "invalid character 'i' in literal null (expecting 'u')"},
      {"capital literal", "True", "invalid character 'T' looking for beginning of value"},
      {"single quote", "'a'", "invalid character '\\'' looking for beginning of value"},
      {"non-ASCII outside string", "\xC3\xA9",
       "invalid character '\\xc3' looking for beginning of value"},
      {"out of range", "1e400", "number 1e400 is out of range of a double"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT_FALSE returns from the whole TEST on failure, so an input that parses by mistake also
    // skips the remaining cases.
    Result<Document> doc = Document::Parse(c.input);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().message(), c.want);
  }
}

// A JSON string literal read on its own; the bytes it holds, or the error.
std::string ReadString(std::string_view literal) {
  // Parses `literal` as a whole document; a root that is not a string yields "<not a string>"
  // rather than a call to AsString.
  Result<Document> doc = Document::Parse(literal);
  if (!doc.ok()) {
    return "<error: " + doc.error().message() + ">";
  }
  if (doc->root().type() != Type::kString) {
    return "<not a string>";
  }
  // Copies the bytes into the returned std::string, so the result does not depend on `doc`, which
  // is destroyed at return.
  return std::string(doc->root().AsString());
}

// The UTF-8 encoding of U+FFFD, the replacement character. As a macro it joins adjacent literals,
// as in FFFD "x".
#define FFFD "\xEF\xBF\xBD"

TEST(Reader, DecodesEscapes) {
  const TextCase cases[] = {
      {"two-character escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"u escape ASCII", R"("\u0041\u007a")", "Az"},
      {"u escape NUL", R"("a\u0000b")", std::string("a\0b", 3)},
      {"u escape two bytes, any case", R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {"u escape three bytes", R"("\u20AC")", "\xE2\x82\xAC"},
      {"surrogate pair", R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {"surrogate pair lower case", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"highest pair", R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {"lone high at end", R"("\uD800")", FFFD},
      {"lone low", R"("\uDC00")", FFFD},
      {"high then letter", R"("\uD800x")", FFFD "x"},
      {"high then other escape", R"("\uD800\n")", FFFD "\n"},
      {"high then non-surrogate escape", R"("\uD800\u0041")", FFFD "A"},
      {"high then pair", R"("\uD800\uD83D\uDE00")", FFFD "\xF0\x9F\x98\x80"},
      {"low then high", R"("\uDC00\uD800")", FFFD FFFD},
      {"two highs", R"("\uD800\uDBFF")", FFFD FFFD},
      {"escaped line separator", R"("\u2028")", "\xE2\x80\xA8"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadString(c.input), c.want);
  }
}

// Each byte that cannot start or continue a valid sequence becomes its own FFFD, so a truncated
// three-byte sequence E2 82 gives two replacements. Overlong forms, encoded surrogates, leads
// above F4 and code points past U+10FFFF are likewise replaced per byte.
TEST(Reader, ReplacesInvalidUtf8ByteByByte) {
  const TextCase cases[] = {
      {"valid two, three, four bytes", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"highest code point", "\"\xF4\x8F\xBF\xBF\"", "\xF4\x8F\xBF\xBF"},
      {"replacement character itself", "\"" FFFD "\"", FFFD},
      {"truncated three-byte", "\"\xE2\x82\"", FFFD FFFD},
      {"truncated three-byte before ASCII", "\"\xE2\x82x\"", FFFD FFFD "x"},
      {"truncated four-byte", "\"\xF0\x9F\x98\"", FFFD FFFD FFFD},
      {"stray continuation", "\"a\x80z\"", "a" FFFD "z"},
      {"overlong two-byte", "\"\xC0\xAF\"", FFFD FFFD},
      {"overlong C1", "\"\xC1\xBF\"", FFFD FFFD},
      {"overlong three-byte", "\"\xE0\x80\xAF\"", FFFD FFFD FFFD},
      {"overlong four-byte", "\"\xF0\x80\x80\xAF\"", FFFD FFFD FFFD FFFD},
      {"surrogate bytes", "\"\xED\xA0\x80\"", FFFD FFFD FFFD},
      {"last surrogate bytes", "\"\xED\xBF\xBF\"", FFFD FFFD FFFD},
      {"just below surrogates", "\"\xED\x9F\xBF\"", "\xED\x9F\xBF"},
      {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\"", FFFD FFFD FFFD FFFD},
      {"F5 lead", "\"\xF5\x80\x80\x80\"", FFFD FFFD FFFD FFFD},
      {"FF byte", "\"\xFF\"", FFFD},
      {"FE FF", "\"\xFE\xFF\"", FFFD FFFD},
      {"lead then quote", "\"\xC3\"", FFFD},
      {"after an escape", "\"\\n\xFF\xC3\xA9\"", "\n" FFFD "\xC3\xA9"},
      {"escape after invalid", "\"\xFF\\t\"", FFFD "\t"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadString(c.input), c.want);
  }
}

// Strings are scanned eight bytes at a time; put each kind of special byte at every position
// of the first words so that an off-by-one in the scan shows.
TEST(Reader, FindsSpecialBytesAtEveryPosition) {
  // `raw` is the text between the quotes and `want` the bytes the reader must produce; the html
  // entry checks that '<', '&' and '>' are read literally.
  struct Special {
    const char* name;
    std::string raw;   // as written inside the literal
    std::string want;  // as read
  };
  const Special specials[] = {
      {"escape", "\\n", "\n"},
      {"quote escape", "\\\"", "\""},
      {"two-byte", "\xC3\xA9", "\xC3\xA9"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"invalid", "\xFF", FFFD},
      {"html", "<&>", "<&>"},
  };
  for (const Special& s : specials) {
    // The body is `at` copies of 'a', the special text, then 19 - at copies of 'z', so the special
    // starts at every offset 0 to 19. For example, at = 7 puts the two bytes of "\\n" across
    // offsets 7 and 8, which straddles the first and second eight-byte word.
    for (size_t at = 0; at < 20; ++at) {
      SCOPED_TRACE(std::string(s.name) + " at " + std::to_string(at));
      std::string plain(at, 'a');
      std::string tail(19 - at, 'z');
      EXPECT_EQ(ReadString("\"" + plain + s.raw + tail + "\""), plain + s.want + tail);
    }
  }
  // Plain strings of every length 0 to 19 must read back unchanged. The same text without its
  // closing quote must report end of input at each length.
  for (size_t len = 0; len < 20; ++len) {
    SCOPED_TRACE("plain of length " + std::to_string(len));
    EXPECT_EQ(ReadString("\"" + std::string(len, 'q') + "\""), std::string(len, 'q'));
    EXPECT_EQ(ReadString("\"" + std::string(len, 'q')), "<error: unexpected end of JSON input>");
  }
}

// The writer copies a string's escaped text as it was read when that text is exactly what it
// would write itself; whichever way it goes, the output must be the string written afresh.
TEST(Reader, StringsAreWrittenAsTheWriterWouldWriteThem) {
  const char* literals[] = {
      R"("plain")",
      R"("line\r\nbreak\ttab \"quoted\" C:\\Windows\\System32")",
      R"("\u0001\u001f\u007f")",
      R"("\u003c\u003e\u0026")",
      R"("\u003C")",        // upper-case hex: written in lower case
      R"("\u0008\u000a")",  // have short forms
      R"("\/slash")",       // written without the backslash
      R"("\n\/\t")",        // the same after another escape
      R"("\u0041\u00e9")",  // need no escape
      R"("\u2028\u2029")",
      R"("\uD83D\uDE00 \ud800")",
      "\"raw < and > and & with \\n\"",
      "\"raw \xE2\x80\xA8 separator with \\t\"",
      "\"invalid \xFF with \\n\"",
      "\"Gr\xC3\xB6\xC3\x9F\xC3\xA9 \xF0\x9F\x94\x90 with \\r\\n\"",
      R"("0123456789abcdef\n0123456789abcdef\u001b0123456789abcdef\\")",
  };
  for (const char* literal : literals) {
    SCOPED_TRACE(literal);
    Result<Document> doc = Document::Parse(literal);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    // `fresh` is what AppendString makes from the decoded bytes alone. The encoded root must equal
    // it, whether the writer reused the escaped source text or escaped the string anew.
    std::string fresh;
    AppendString(fresh, doc->root().AsString());
    EXPECT_EQ(EncodeText(doc->root()), fresh);
    // And inside an object, as a member value.
    Result<Document> obj = Document::Parse(std::string(R"({"k":)") + literal + "}");
    ASSERT_TRUE(obj.ok());
    EXPECT_EQ(EncodeText(obj->root()), R"({"k":)" + fresh + "}");
  }
}

// Runs of escapes far longer than the room the decoder makes ahead, mixed with plain text.
TEST(Reader, DecodesLongRunsOfEscapes) {
  // Runs of 15, 16 and 17 sit on either side of 16. Each literal has three runs alternating "\\t"
  // and "\\n", each followed by "text", so run 5000 holds 15000 escapes.
  for (size_t run : {1, 15, 16, 17, 100, 5000}) {
    SCOPED_TRACE(run);
    std::string literal = "\"";
    std::string want;
    for (int part = 0; part < 3; ++part) {
      for (size_t i = 0; i < run; ++i) {
        literal += i % 2 ? "\\n" : "\\t";
        want += i % 2 ? '\n' : '\t';
      }
      literal += "text";
      want += "text";
    }
    literal += "\"";
    EXPECT_EQ(ReadString(literal), want);
  }
}

// Keys get the same replacement as values. In sorted mode "k" FFFD comes before FFFD, because 'k'
// is a smaller first byte than 0xEF.
TEST(Reader, ReplacesInvalidUtf8InKeys) {
  Result<Document> doc = Document::Parse("{\"k\xFF\":1,\"\\uD800\":2}");
  ASSERT_TRUE(doc.ok());
  std::span<const Member> m = doc->root().AsObject();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].key, "k" FFFD);
  EXPECT_EQ(m[1].key, FFFD);
}

// `want` is compared by its bits, so its sign and its exact value both count.
struct NumberCase {
  const char* input;
  double want;
};

// The two cases near 2^53 are exact halfway points. 9007199254740993 is 2^53 + 1, midway between
// 2^53 and 2^53 + 2, and rounds to the even 2^53. 9007199254740995 lies midway between 2^53 + 2
// and 2^53 + 4, and rounds to the even 2^53 + 4.
TEST(Reader, ReadsNumbersCorrectlyRounded) {
  const NumberCase cases[] = {
      {"0", 0},
      {"7", 7},
      {"-12", -12},
      {"1.5", 1.5},
      {"-1.5e3", -1500},
      {"1E2", 100},
      {"1e+2", 100},
      {"1e-2", 0.01},
      {"0.1", 0.1},
      {"0e5", 0},
      {"123456789012345", 123456789012345.0},
      {"1234567890123456789", 1234567890123456789.0},
      {"123456789012345678901", 123456789012345678901.0},
      {"9007199254740993", 9007199254740992.0},  // ties to even
      {"9007199254740995", 9007199254740996.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"5e-324", 5e-324},
      {"2.4703282292062328e-324", 5e-324},  // just above half the smallest subnormal
      {"1e-400", 0},
      {"0.0000000000000000000000000000000000000000000000000000001e-300", 0},
      {"100000000000000000000000000000000000000e-37", 10},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Document> doc = Document::Parse(c.input);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    ASSERT_EQ(doc->root().type(), Type::kNumber);
    double got = doc->root().AsNumber();
    // memcmp compares representations, so -0 differs from 0, which EXPECT_EQ on doubles would
    // treat as equal.
    EXPECT_EQ(std::memcmp(&got, &c.want, sizeof got), 0) << got << " != " << c.want;
  }
}

// Each input, including the underflowing -1e-400, must give negative zero. Since 0 == -0, signbit
// is checked separately.
TEST(Reader, KeepsTheSignOfZero) {
  for (const char* input : {"-0", "-0.0", "-0e10", "-1e-400"}) {
    SCOPED_TRACE(input);
    Result<Document> doc = Document::Parse(input);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->root().AsNumber(), 0);
    EXPECT_TRUE(std::signbit(doc->root().AsNumber()));
  }
}

// Out-of-range magnitudes such as 1e400 are errors, not infinities.
TEST(Reader, RejectsNumbersOutsideTheGrammar) {
  const char* cases[] = {"+1",     "01",    "-01",  "00",       "1.",        ".5",
                         "-.5",    "1.e5",  "0x10", "1e",       "1e+",       "1E-",
                         "-",      "--1",   "NaN",  "Infinity", "-Infinity", "1e400",
                         "-1e400", "1E400", "[1.]", "[-]",      "1_000",     "1,5"};
  for (const char* input : cases) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(Document::Parse(input).ok());
  }
}

// For "01" the reader takes "0" as a complete number, so the '1' is reported as text after the
// top-level value. An overlong number is quoted only by its first digits followed by "...".
TEST(Reader, NumberErrorsNameThePlace) {
  const TextCase cases[] = {
      {"leading zero", "01", "invalid character '1' after top-level value"},
      {"minus alone", "-x", "invalid character 'x' in numeric literal"},
      {"no fraction digit", "1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"no exponent digit", "1ex", "invalid character 'x' in exponent of numeric literal"},
      {"long number out of range", "1" + std::string(400, '0'),
       "number 1000000000000000000000000000000000000000... is out of range of a double"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Document> doc = Document::Parse(c.input);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().message(), c.want);
  }
}

// Keys are ordered by unsigned bytes: "" first, then '@' (0x40), 'B' (0x42), '_' (0x5F), 'a', 'b',
// and "é" (lead byte 0xC3) last. A key sorts before any longer key it prefixes, and of equal keys
// the later value is kept.
TEST(Reader, SortedModeKeepsLaterDuplicateAndSortsByBytes) {
  const TextCase cases[] = {
      {"later wins", R"({"a":1,"a":2})", R"({"a":2})"},
      {"later wins among others", R"({"b":0,"a":1,"c":3,"a":2,"a":4})", R"({"a":4,"b":0,"c":3})"},
      {"byte order", R"({"b":1,"a":2,"B":3,"@t":4,"é":5,"_":6,"aa":7,"":8})",
       R"({"":8,"@t":4,"B":3,"_":6,"a":2,"aa":7,"b":1,"é":5})"},
      {"prefix before longer", R"({"ab":1,"a":2})", R"({"a":2,"ab":1})"},
      {"nested objects too", R"({"x":{"z":1,"y":2,"z":3}})", R"({"x":{"y":2,"z":3}})"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Reread(c.input), c.want);
  }
}

// Objects of one batch often repeat a key order; what was learnt from one object must not
// leak into the next of the same size.
TEST(Reader, SortsEachObjectOnItsOwn) {
  // Objects of the same size recur in different key orders, including one with two equal keys,
  // {"b":7,"b":8}, which shrinks to {"b":8}. Each object must come out sorted on its own terms.
  EXPECT_EQ(Reread(R"([{"b":1,"a":2},{"b":3,"a":4},{"a":5,"b":6},{"b":7,"b":8},{"c":9,"a":0},)"
                   R"({"b":1,"a":2,"c":3},{"c":1,"b":2,"a":3},{"a":1,"c":2,"b":3}])"),
            R"([{"a":2,"b":1},{"a":4,"b":3},{"a":5,"b":6},{"b":8},{"a":0,"c":9},)"
            R"({"a":2,"b":1,"c":3},{"a":3,"b":2,"c":1},{"a":1,"b":3,"c":2}])");
}

// Keys that share their first eight bytes or more, in every order of a small object.
TEST(Reader, SortsKeysWithLongCommonPrefixes) {
  std::vector<std::string> keys = {"SubjectUserSid", "SubjectUserName",         "SubjectUser",
                                   "SubjectUserSi",  R"(SubjectUserSid\u0000)", "Subject"};
  std::vector<size_t> order = {0, 1, 2, 3, 4, 5};
  // `order` starts in ascending order, so next_permutation visits all 720 orderings. ASSERT_EQ
  // ends the test at the first wrong one.
  do {
    std::string text = "{";
    for (size_t i : order) {
      text += (text.size() > 1 ? "," : "") + ("\"" + keys[i] + "\":" + std::to_string(i));
    }
    text += "}";
    SCOPED_TRACE(text);
    ASSERT_EQ(Reread(text), R"({"Subject":5,"SubjectUser":2,"SubjectUserName":1,"SubjectUserSi":3,)"
                            R"("SubjectUserSid":0,"SubjectUserSid\u0000":4})");
  } while (std::next_permutation(order.begin(), order.end()));
}

// Keys k100000 to k149999 all have the same length, so byte order equals numeric order. Round 1
// writes value 1 after round 0 wrote 0, so each key must keep 1.
TEST(Reader, SortedModeHandlesHugeObjects) {
  // Far beyond the small-object sort; keys in reverse order, each one twice.
  constexpr int kKeys = 50000;
  std::string text = "{";
  for (int round = 0; round < 2; ++round) {
    for (int i = kKeys - 1; i >= 0; --i) {
      if (text.size() > 1) {
        text += ',';
      }
      text += "\"k" + std::to_string(100000 + i) + "\":" + std::to_string(round);
    }
  }
  text += "}";
  Result<Document> doc = Document::Parse(text);
  ASSERT_TRUE(doc.ok());
  std::span<const Member> m = doc->root().AsObject();
  ASSERT_EQ(m.size(), static_cast<size_t>(kKeys));
  for (size_t i = 0; i < m.size(); ++i) {
    ASSERT_EQ(m[i].key, "k" + std::to_string(100000 + i));
    ASSERT_EQ(m[i].value.AsNumber(), 1);
  }
  // "k123456" is member 23456. Find must locate it in the sorted array and return the later value.
  ASSERT_NE(doc->root().Find("k123456"), nullptr);
  EXPECT_EQ(doc->root().Find("k123456")->AsNumber(), 1);
}

// Arrays of many elements (the events of a large batch) wherever they stand: first or later
// in their parent, at the top, in an object, beside arrays read before and after them.
TEST(Reader, ReadsLargeArraysAnywhere) {
  // Elements are i % 1000, so the text repeats numbers of one to three digits across 70000
  // elements.
  std::string large = "[";
  for (int i = 0; i < 70000; ++i) {
    large += (i ? "," : "") + std::to_string(i % 1000);
  }
  large += "]";
  const TextCase cases[] = {
      {"the whole text", large, large},
      {"first in an array", "[" + large + ",[1,2],3]", "[" + large + ",[1,2],3]"},
      {"after an element", "[0," + large + "]", "[0," + large + "]"},
      {"two in a row", "[" + large + "," + large + "]", "[" + large + "," + large + "]"},
      {"in objects", R"({"b":)" + large + R"(,"a":[{"c":)" + large + R"(}],"d":[]})",
       R"({"a":[{"c":)" + large + R"(}],"b":)" + large + R"(,"d":[]})"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_TRUE on == reports only true or false, without printing texts several hundred
    // kilobytes long as EXPECT_EQ would.
    EXPECT_TRUE(Reread(c.input) == c.want);
    Result<Document> doc = Document::Parse(c.input);
    ASSERT_TRUE(doc.ok());
    // Moving the document keeps every element where its handles point.
    Document moved = std::move(*doc);
    EXPECT_TRUE(EncodeText(moved.root()) == c.want);
  }
}

TEST(Reader, AsWrittenModeKeepsOrderAndDuplicates) {
  // kAsWritten keeps input order and both "b" members. Find still returns the later one, with
  // value 3.
  Result<Document> doc = Document::Parse(R"({"b":1,"a":2,"b":3})", ObjectMode::kAsWritten);
  ASSERT_TRUE(doc.ok());
  std::span<const Member> m = doc->root().AsObject();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[0].value.AsNumber(), 1);
  EXPECT_EQ(m[1].key, "a");
  EXPECT_EQ(m[2].key, "b");
  EXPECT_EQ(m[2].value.AsNumber(), 3);
  EXPECT_FALSE(doc->root().IsSortedObject());
  ASSERT_NE(doc->root().Find("b"), nullptr);
  EXPECT_EQ(doc->root().Find("b")->AsNumber(), 3);
  // Written like any object: sorted, the later duplicate kept.
  EXPECT_EQ(EncodeText(doc->root()), R"({"a":2,"b":3})");
}

TEST(Reader, CopiesWhatItKeeps) {
  // The input lives on the heap and is overwritten with '#' and freed after parsing. Any value
  // still pointing into it would read '#' or freed memory, so the checks show that plain, escaped
  // and array strings were copied into the document.
  auto text = std::make_unique<std::string>(R"({"plain":"abc","escaped":"a\nb","k":["x"]})");
  Result<Document> doc = Document::Parse(*text);
  ASSERT_TRUE(doc.ok());
  text->assign(text->size(), '#');
  text.reset();
  EXPECT_EQ(doc->root().Find("plain")->AsString(), "abc");
  EXPECT_EQ(doc->root().Find("escaped")->AsString(), "a\nb");
  EXPECT_EQ(doc->root().Find("k")->AsArray()[0].AsString(), "x");
}

// Wraps `inner` in `depth` copies of `open` and `close`; for example Nested(2, "[", "", "]") is
// "[[]]".
std::string Nested(size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) {
    s += open;
  }
  s += inner;
  for (size_t i = 0; i < depth; ++i) {
    s += close;
  }
  return s;
}

TEST(Reader, NestsUpToTheLimit) {
  struct Case {
    const char* name;
    std::string_view open;
    std::string_view inner;
    std::string_view close;
    // The mixed case opens an array and an object per repetition, so kMaxDepth / 2 repetitions
    // nest about kMaxDepth containers.
    size_t levels;  // containers each repetition opens
  };
  const Case cases[] = {
      {"arrays", "[", "", "]", 1},
      {"objects", "{\"a\":", "1", "}", 1},
      {"mixed", "[{\"a\":", "1", "}]", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string deepest = Nested(kMaxDepth / c.levels, c.open, c.inner, c.close);
    Result<Document> doc = Document::Parse(deepest);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    EXPECT_EQ(EncodeText(doc->root()), deepest);

    // One more array around the deepest accepted input must fail with exactly this message.
    Result<Document> too_deep = Document::Parse("[" + deepest + "]");
    ASSERT_FALSE(too_deep.ok());
    EXPECT_EQ(too_deep.error().message(), "exceeded max depth");
  }
}

#if __has_include(<pthread.h>)
// The server reads batches on threads with small stacks; reading and writing the deepest
// allowed input must not grow the stack with the depth.
TEST(Reader, DeepInputNeedsLittleStack) {
  std::string text = Nested(kMaxDepth, "[", "", "]");
  // Carries the input and the result between this thread and the worker. The lambda captures
  // nothing, so it converts to the plain function pointer that pthread_create takes.
  struct Job {
    const std::string* text;
    bool ok = false;
  } job{&text};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // Well below what ten thousand frames of a recursive reader would need.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* j = static_cast<Job*>(arg);
                  Result<Document> doc = Document::Parse(*j->text);
                  // True only if parsing succeeds, encoding succeeds, and the encoded text equals
                  // the input byte for byte.
                  j->ok = doc.ok() && Encode(doc->root()).ok() && *Encode(doc->root()) == *j->text;
                  return nullptr;
                },
                &job),
            0);
  // Joining before reading job.ok makes the worker's write visible, and keeps `job` and `text`
  // alive for as long as the worker uses them.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.ok);
}
#endif

}  // namespace
}  // namespace tp::json
