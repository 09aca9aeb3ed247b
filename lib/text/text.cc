/*
 * Implements the text helpers around one UTF-8 decoder: DecodeRune reads a character and turns
 * each bad byte into U+FFFD with width 1, and Quote, TrimSpace (through DecodeLastRune at the
 * tail) and the UTF-16 code build on it. Quote picks an escape per character with IsPrint, which
 * searches the kPrintable range table, and IsSpace decides what TrimSpace removes. The ASCII
 * folding and path-segment encoding work byte by byte and never decode.
 */
#include "lib/text/text.h"

#include <algorithm>
#include <cstdint>

namespace tp::text {

namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char kHex[] = "0123456789abcdef";

struct Range {
  char32_t lo;
  char32_t hi;
};

// The upper_bound search in IsPrint needs these ranges ordered by lo and not overlapping.
constexpr Range kPrintable[] = {
#include "lib/text/print_table.inc"
};

using Decoded = DecodedRune;

// Decodes the last UTF-8 sequence of `s` (non-empty), with the same rules as DecodeRune.
Decoded DecodeLastRune(std::string_view s) {
  const size_t end = s.size();
  if (static_cast<unsigned char>(s[end - 1]) < 0x80) {
    return {static_cast<unsigned char>(s[end - 1]), 1};
  }
  // A UTF-8 sequence is at most 4 bytes, so at most three continuation bytes are stepped over
  // before the lead byte.
  const size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  const Decoded d = DecodeRune(s.substr(start));
  // For E2 82 80 80 the walk reaches E2, which decodes only three bytes, so the final 0x80 is
  // treated as a lone bad byte.
  if (start + d.width != end) {
    return {kRuneError, 1};
  }
  return d;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) {
    return r >= 0x20 && r < 0x7F;
  }
  // upper_bound finds the first range starting above r; the one before it is the only range that
  // could contain r.
  const auto* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                    [](char32_t v, const Range& range) { return v < range.lo; });
  if (it == std::begin(kPrintable)) {
    return false;
  }
  --it;
  return r <= it->hi;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

void AppendHex(std::string& out, char32_t value, int digits) {
  // Writes exactly `digits` hex digits from the top nibble down; callers pick a width the value
  // fits, since higher bits are dropped.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> shift) & 0xF]);
  }
}

void AppendEscaped(std::string& out, char32_t r, std::string_view raw) {
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  // Printable characters are copied from their original bytes, not re-encoded.
  if (IsPrint(r)) {
    out.append(raw);
    return;
  }
  switch (r) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out.append("\\x");
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out.append("\\u");
    AppendHex(out, r, 4);
  } else {
    out.append("\\U");
    AppendHex(out, r, 8);
  }
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) {
    return {kRuneError, 0};
  }
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t rune = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    rune = b0 & 0x0F;
    // The narrowed second-byte ranges reject overlong forms after E0 and F0, surrogates after ED
    // and values past U+10FFFF after F4; C0, C1 and F5..FF never start a sequence.
    if (b0 == 0xE0) {
      lo = 0xA0;
    } else if (b0 == 0xED) {
      hi = 0x9F;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) {
      lo = 0x90;
    } else if (b0 == 0xF4) {
      hi = 0x8F;
    }
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need) {
    return {kRuneError, 1};
  }
  for (size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Only the second byte has a narrowed range; the rest are plain continuation bytes.
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      return {kRuneError, 1};
    }
    // Example: E2 82 AC starts with rune 2, then (2 << 6) | 0x02 = 130, then (130 << 6) | 0x2C =
    // 0x20AC.
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, need};
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
    r = kRuneError;
  }
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const Decoded d = DecodeRune(s);
    // An encoded U+FFFD has width 3, so only a real bad byte takes this branch.
    if (d.rune == kRuneError && d.width == 1) {
      // A byte that starts no valid sequence is shown as itself, so nothing is lost.
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscaped(out, d.rune, s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

// The result views the caller's storage, which must outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const Decoded d = DecodeRune(s);
    if (!IsSpace(d.rune)) {
      break;
    }
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    const Decoded d = DecodeLastRune(s);
    if (!IsSpace(d.rune)) {
      break;
    }
    s.remove_suffix(d.width);
  }
  return s;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = LowerAscii(c);
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}

std::string PercentEncodePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kPlainPunctuation = "-._~!$&'()*+,;=:@";
  // Only a whole segment of "." or ".." is special; the local upper-case kHex here is used, not
  // the lower-case table Quote writes with.
  const bool dots_only = s == "." || s == "..";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Bytes 0x80 and above match no class, so each non-ASCII byte is encoded: é (C3 A9) becomes
    // %C3%A9.
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       kPlainPunctuation.find(ch) != std::string_view::npos;
    if (plain && !dots_only) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace tp::text
