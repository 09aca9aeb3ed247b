// Small text helpers shared by the programs' messages.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tp::text {

// A double-quoted string with backslash escapes, the %q of the messages: \a \b \f \n \r \t
// \v \\ \" for those characters, \xNN for bytes that are not valid UTF-8 and for the other
// ASCII control characters (and DEL), \u00NN / \uNNNN / \UNNNNNNNN for other non-printable
// characters; printable characters (letters, marks, numbers, punctuation, symbols and the
// ASCII space), non-ASCII ones included, stand as they are. Hex digits are lower case.
std::string Quote(std::string_view s);

// The value of one hexadecimal digit (either letter case), or -1 for any other character.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// `s` without leading and trailing Unicode white space (ASCII blanks and controls \t \n \v \f
// \r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

// `c` with A-Z made a-z; every other byte as it is. No locale is consulted: protocol names
// (HTTP header names, URL schemes, tokens) fold this way and only this way.
constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with A-Z made a-z (LowerAscii on every byte).
std::string LowerAscii(std::string_view s);

// Whether `a` and `b` are equal when A-Z count as a-z (LowerAscii on both).
bool EqualFoldAscii(std::string_view a, std::string_view b);

// `s` as one segment of a URL path (RFC 3986): every byte but the unreserved characters, the
// sub-delims, ':' and '@' written as %XX (upper-case hex), so no '/', '?', '#', space or
// non-ASCII byte reaches the path as it is. A segment of only "." or ".." has its dots
// written as %2E too: a client that resolves dot segments would otherwise climb out of it.
std::string PercentEncodePathSegment(std::string_view s);

// One character read from UTF-8 text.
struct DecodedRune {
  char32_t rune;
  size_t width;  // bytes consumed: 1..4, or 0 for empty input
};

// Decodes the first character of `s`. A byte that does not start the shortest encoding of a
// Unicode scalar value (overlong forms, surrogates, values past U+10FFFF, cut-off sequences,
// stray continuation bytes) gives U+FFFD with width 1, so each bad byte is handled on its own.
// Empty input gives U+FFFD with width 0.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of `r`; surrogates and values past U+10FFFF become U+FFFD.
void AppendRune(std::string& out, char32_t r);

}  // namespace tp::text
