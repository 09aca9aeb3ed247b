/*
 * Converts between UTF-8 and UTF-16 with one template per direction, instantiated for char16_t and
 * wchar_t; DecodeRune and AppendRune from the text library handle the UTF-8 side, so their U+FFFD
 * replacement rules carry over unchanged.
 */
#include "lib/syserr/utf16.h"

#include <cstdint>

#include "lib/text/text.h"

namespace tp::syserr {

namespace {

template <typename Unit>
std::basic_string<Unit> encode(std::string_view utf8) {
  std::basic_string<Unit> out;
  // One UTF-8 byte never yields more than one UTF-16 unit, so the input size is enough room.
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const text::DecodedRune d = text::DecodeRune(utf8);
    utf8.remove_prefix(d.width);
    const char32_t r = d.rune;
    if (r < 0x10000) {
      out.push_back(static_cast<Unit>(r));
    } else {
      // Example: U+1F600 gives v = 0xF600, so the units are 0xD800 + 0x3D = 0xD83D and 0xDC00 +
      // 0x200 = 0xDE00.
      const char32_t v = r - 0x10000;
      out.push_back(static_cast<Unit>(0xD800 + (v >> 10)));
      out.push_back(static_cast<Unit>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

template <typename Unit>
std::string Decode(std::basic_string_view<Unit> utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    const auto u = static_cast<uint32_t>(utf16[i]);
    // A high surrogate as the last unit has no partner and falls through to the replacement below.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size()) {
      const auto next = static_cast<uint32_t>(utf16[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        text::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    // Lone surrogates and (on 32-bit wchar_t) values past 0xFFFF come out as U+FFFD.
    text::AppendRune(out, u > 0xFFFF ? 0xFFFD : static_cast<char32_t>(u));
  }
  return out;
}

}  // namespace

std::u16string ToUtf16(std::string_view utf8) { return encode<char16_t>(utf8); }

std::string FromUtf16(std::u16string_view utf16) { return Decode<char16_t>(utf16); }

std::wstring Widen(std::string_view utf8) { return encode<wchar_t>(utf8); }

std::string Narrow(std::wstring_view utf16) { return Decode<wchar_t>(utf16); }

}  // namespace tp::syserr
