/*
 * Tests the UTF-8/UTF-16 conversions: valid text must round-trip through both the char16_t and the
 * wchar_t functions, invalid UTF-8 must become one U+FFFD per bad byte, and unpaired surrogates
 * must become U+FFFD in both decoders.
 */
#include "lib/syserr/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace tp::syserr {
namespace {

struct RoundTripCase {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

TEST(Utf16Test, ValidTextConvertsBothWays) {
  // The cases sit on the edges of each encoding length and on both sides of the surrogate gap
  // D800..DFFF, plus an embedded NUL that must not end the string.
  const RoundTripCase cases[] = {
      {"empty", "", u""},
      {"ascii", "C:\\srv\\config.json", u"C:\\srv\\config.json"},
      {"two-byte", "caf\xC3\xA9", u"caf\u00e9"},
      {"three-byte", "\xE6\x97\xA5\xE6\x9C\xAC", u"\u65e5\u672c"},
      {"last before surrogates", "\xED\x9F\xBF", u"\ud7ff"},
      {"after surrogates", "\xEE\x80\x80", u"\ue000"},
      {"pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"highest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"mixed", "a\xF0\x90\x80\x80z", u"a\U00010000z"},
      {"nul inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(FromUtf16(c.utf16), c.utf8);
    const std::wstring wide = Widen(c.utf8);
    ASSERT_EQ(wide.size(), c.utf16.size());
    for (size_t i = 0; i < wide.size(); ++i) {
      // Elements are compared as numbers because wchar_t and char16_t are different types, and
      // wchar_t may be 32 bits wide.
      EXPECT_EQ(static_cast<uint32_t>(wide[i]), static_cast<uint32_t>(c.utf16[i]));
    }
    EXPECT_EQ(Narrow(wide), c.utf8);
  }
}

// "\xED\xA0\x80" gives three replacements: ED rejects A0 as its second byte, then A0 and 80 are
// each a stray continuation byte.
TEST(Utf16Test, InvalidUtf8BecomesReplacementPerByte) {
  const struct {
    std::string utf8;
    std::u16string want;
  } cases[] = {
      {"\xFF", u"\ufffd"},
      {"a\xC3", u"a\ufffd"},
      {"\xC0\xAF", u"\ufffd\ufffd"},
      {"\xED\xA0\x80", u"\ufffd\ufffd\ufffd"},
      {"\xE6\x97", u"\ufffd\ufffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(ToUtf16(c.utf8), c.want);
  }
}

TEST(Utf16Test, UnpairedSurrogatesBecomeReplacement) {
  const struct {
    const char* name;
    std::u16string utf16;
    std::string want;
  } cases[] = {
      {"lone high", std::u16string(1, char16_t{0xD83D}), "\xEF\xBF\xBD"},
      {"lone low", std::u16string(1, char16_t{0xDE00}), "\xEF\xBF\xBD"},
      {"high at end", u"a" + std::u16string(1, char16_t{0xD83D}), "a\xEF\xBF\xBD"},
      {"reversed pair", std::u16string{char16_t{0xDE00}, char16_t{0xD83D}},
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"high then letter", std::u16string{char16_t{0xD83D}, u'x'}, "\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FromUtf16(c.utf16), c.want);
    // The wide string is copied unit by unit from the char16_t case, so Narrow sees the same
    // unpaired surrogates.
    EXPECT_EQ(Narrow(std::wstring(c.utf16.begin(), c.utf16.end())), c.want);
  }
}

}  // namespace
}  // namespace tp::syserr
