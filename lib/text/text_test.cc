/*
 * Table tests for the text helpers: Quote's escapes for controls, quotes, non-printable and
 * invalid input, TrimSpace's Unicode white space and its view into the input, DecodeRune's
 * acceptance of shortest forms only, an exhaustive AppendRune/DecodeRune round trip over every
 * scalar value, ASCII-only case folding, and path-segment percent encoding.
 */
#include "lib/text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tp::text {
namespace {

struct QuoteCase {
  std::string_view in;
  std::string_view want;
};

TEST(QuoteTest, EscapesLikeTheMessagesNeed) {
  using namespace std::string_view_literals;
  // Invalid bytes are expected as \x escapes one by one, so a cut-off or overlong sequence keeps
  // every original byte visible.
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"server.crt", R"("server.crt")"},
      {"localhost,127.0.0.1", R"("localhost,127.0.0.1")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1b\x7f", R"("\x01\x1b\x7f")"},
      {"nul\0x"sv, R"("nul\x00x")"},
      {"'single'", R"("'single'")"},
      // Printable non-ASCII stands as it is.
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\""},
      // C1 controls, non-ASCII spaces, format characters and private use are escaped.
      {"\xC2\x85", R"("\u0085")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      // U+FFFD written out is a printable symbol.
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      // Invalid UTF-8: every bad byte on its own.
      {"\xff", R"("\xff")"},
      {"a\xC3", R"("a\xc3")"},
      {"\xC3(", R"("\xc3(")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
      {"\xE0\x80\xAF", R"("\xe0\x80\xaf")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xE6\x97", R"("\xe6\x97")"},
      {"\x80", R"("\x80")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

struct TrimCase {
  std::string_view in;
  std::string_view want;
};

TEST(TrimSpaceTest, RemovesUnicodeSpaceAtBothEnds) {
  using namespace std::string_view_literals;
  // A lone byte such as \x85 or \xA0 is invalid UTF-8, decodes to U+FFFD and so is not space,
  // which is why those cases keep it.
  const TrimCase cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {" \t\n\v\f\rabc \r\n", "abc"},
      {"a b", "a b"},
      {"  a \t b  ", "a \t b"},
      {"\xC2\x85x\xC2\xA0", "x"},
      {"\xE1\x9A\x80x\xE2\x80\x80\xE2\x80\x8A", "x"},
      {"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "x"},
      // U+200B is not white space.
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      // U+0085 only counts when it is encoded; a lone byte is invalid and stops the trim.
      {"\x85x\x85", "\x85x\x85"},
      {" \xFF ", "\xFF"},
      {" \xC2", "\xC2"},
      {"\xA0 ", "\xA0"},
      {"\0x\0"sv, "\0x\0"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(TrimSpaceTest, ReturnsAViewIntoTheInput) {
  const std::string s = "  value  ";
  const std::string_view got = TrimSpace(s);
  // The pointer check proves the result is a view two bytes into `s`, not a copy.
  EXPECT_EQ(got.data(), s.data() + 2);
  EXPECT_EQ(got.size(), 5u);
}

struct DecodeCase {
  std::string_view in;
  char32_t rune;
  size_t width;
};

TEST(DecodeRuneTest, ReadsShortestFormsOnly) {
  using namespace std::string_view_literals;
  // Rejected inputs expect width 1, so a caller resumes at the next byte instead of skipping a
  // whole bad sequence.
  const DecodeCase cases[] = {
      {"", 0xFFFD, 0},
      {"a", 'a', 1},
      {"\0"sv, 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBFz", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", 0xFFFD, 1},
      {"\xC0\x80", 0xFFFD, 1},
      {"\xC1\xBF", 0xFFFD, 1},
      {"\xE0\x9F\xBF", 0xFFFD, 1},
      {"\xED\xA0\x80", 0xFFFD, 1},
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1},
      {"\xF4\x90\x80\x80", 0xFFFD, 1},
      {"\xF5\x80\x80\x80", 0xFFFD, 1},
      {"\xE2\x82", 0xFFFD, 1},
      {"\xE2\x82(", 0xFFFD, 1},
      {"\xF0\x9F\x98", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(static_cast<uint32_t>(d.rune), static_cast<uint32_t>(c.rune));
    EXPECT_EQ(d.width, c.width);
  }
}

TEST(AppendRuneTest, EveryScalarValueDecodesBack) {
  // Covers all 1,114,112 code points minus the 2,048 surrogates; FAIL stops at the first mismatch
  // instead of reporting each one.
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) {
      continue;
    }
    std::string s;
    AppendRune(s, r);
    const DecodedRune d = DecodeRune(s);
    // The width check also proves AppendRune emitted no extra bytes, since the decoder must
    // consume the whole string.
    if (d.rune != r || d.width != s.size()) {
      FAIL() << "U+" << std::hex << static_cast<uint32_t>(r);
    }
  }
  // Both surrogate ends and the first value past U+10FFFF must come out as the three bytes of
  // U+FFFD.
  for (const char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string s;
    AppendRune(s, bad);
    EXPECT_EQ(s, "\xEF\xBF\xBD");
  }
}

}  // namespace
TEST(FoldAscii, OnlyAsciiLettersFold) {
  // Only A-Z change; É in UTF-8, 0xFF and the punctuation next to the letter ranges pass through
  // untouched.
  EXPECT_EQ(LowerAscii("Content-TYPE: X\xC3\x89\xFF@[`{"), "content-type: x\xC3\x89\xFF@[`{");
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"ab", "abc", false},
      // Neighbours of the letter ranges, and bytes a locale might fold, stay apart.
      {"@", "`", false},
      {"[", "{", false},
      {"\xC9", "\xE9", false},
      {"K", "\xE2\x84\xAA", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal);
    // Both argument orders are checked, so the comparison must be symmetric.
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.equal);
  }
}

// Besides the allowed set, the cases show '%' itself being encoded and dots encoded only when the
// whole segment is "." or "..".
TEST(PercentEncodePathSegment, KeepsWhatASegmentAllows) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"win:host+1", "win:host+1"},
      {"WS 0042", "WS%200042"},
      {"a/b", "a%2Fb"},
      {"a?b#c%d", "a%3Fb%23c%25d"},
      {"AZaz09-._~!$&'()*+,;=:@", "AZaz09-._~!$&'()*+,;=:@"},
      {"h\xC3\xA9\xFF", "h%C3%A9%FF"},
      {std::string_view("a\0b\x7F", 4), "a%00b%7F"},
      {"\"[]{}|\\^`<>", "%22%5B%5D%7B%7D%7C%5C%5E%60%3C%3E"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"a..", "a.."},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // An empty segment stays empty, unlike the dot-only names.
    EXPECT_EQ(PercentEncodePathSegment(c.in), c.want);
  }
}

}  // namespace tp::text
