#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "lib/json/internal.h"
#include "lib/text/text.h"

namespace tp::json {

namespace {

// The reader works on a copy of its input followed by this many zero bytes, so the chunk scans
// and the literal checks may read past the last byte without bounds checks: a zero byte stops
// every scan, and the position then tells whether it was the end. The padding also gives the
// strings that stay in the copy the readable bytes after them that the writer relies on.
constexpr size_t kPadding = kSlack;

constexpr std::array<bool, 256> kSpace = [] {
  std::array<bool, 256> t{};
  t[' '] = t['\t'] = t['\n'] = t['\r'] = true;
  return t;
}();

// What each two-character escape stands for; 0 for the others.
constexpr std::array<char, 256> kSimpleEscapes = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The four hex digits at p as a number, or -1.
int Hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = text::HexValue(p[i]);
    if (d < 0) {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

char* PutUtf8(char* out, uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// A byte as the messages show it: 'x', '\'', '\n' or '\xNN'.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') {
    return "'\\''";
  }
  if (c >= 0x20 && c < 0x7F) {
    return std::string{'\'', static_cast<char>(c), '\''};
  }
  static constexpr std::string_view kNamed = "a\ab\bf\fn\nr\rt\tv\v";
  for (size_t i = 0; i < kNamed.size(); i += 2) {
    if (static_cast<unsigned char>(kNamed[i + 1]) == c) {
      return std::string{'\'', '\\', kNamed[i], '\''};
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[c >> 4], kHex[c & 0xF], '\''};
}

// The power of ten of the first significant digit of a number that passed the grammar,
// saturated far beyond the range of a double. It tells an overflow from an underflow.
int64_t LeadingPower(const char* p, const char* end) {
  constexpr int64_t kCap = int64_t{1} << 40;
  if (*p == '-') {
    ++p;
  }
  int64_t int_digits = 0;
  bool significant = false;
  for (; p < end && IsDigit(*p); ++p) {
    significant = significant || *p != '0';
    if (significant && int_digits < kCap) {
      ++int_digits;
    }
  }
  int64_t frac_zeros = 0;
  if (p < end && *p == '.') {
    for (++p; p < end && IsDigit(*p) && !significant; ++p) {
      if (*p != '0') {
        significant = true;
      } else if (frac_zeros < kCap) {
        ++frac_zeros;
      }
    }
    while (p < end && IsDigit(*p)) {
      ++p;
    }
  }
  int64_t exp = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool neg = *p == '-';
    if (*p == '-' || *p == '+') {
      ++p;
    }
    for (; p < end && IsDigit(*p); ++p) {
      if (exp < kCap) {
        exp = exp * 10 + (*p - '0');
      }
    }
    exp = neg ? -exp : exp;
  }
  return int_digits > 0 ? exp + int_digits - 1 : exp - frac_zeros - 1;
}

// An array of at least this many elements that fills the reader's whole stack of values is
// handed to the document as it stands instead of being copied (1 MiB of handles).
constexpr size_t kAdoptedArray = size_t{1} << 16;

struct Frame {
  bool object;
  size_t start;  // first child in values_ or members_
};

// Reads one document. The parsing functions report failure by returning false (or an empty
// result) after setting error_, which keeps the error value off the hot paths.
class Parser {
 public:
  Parser(Arena& arena, ObjectMode mode) : arena_(arena), mode_(mode) {}

  Error Run(std::string_view text, Value& root);

 private:
  bool fail(const char* at, std::string_view context);
  void SkipSpace() {
    while (kSpace[static_cast<unsigned char>(*p_)]) {
      ++p_;
    }
  }
  // A string after its opening quote; data() is null on failure.
  template <bool kValue>
  std::string_view ParseString(Builder::Form& form);
  std::string_view ParseStringSlow(const char* start, bool canonical, Builder::Form& form);
  bool ParseEscape(Arena::Open& o, bool& canonical);
  // A number; check error_ after.
  Value ParseNumber();
  bool ParseLiteral(std::string_view word);
  bool OpenKey();
  Value CloseArray();
  Value CloseObject();

  Arena& arena_;
  ObjectMode mode_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  Error error_;
  std::vector<Frame> frames_;
  std::vector<Value> values_;
  std::vector<Member> members_;
  OrderHints hints_;
};

// The error texts keep their established wording, which agents and operators already match
// (see "Kept conventions" in docs/architecture.md).
bool Parser::fail(const char* at, std::string_view context) {
  if (at >= end_) {
    error_ = Error::New("unexpected end of JSON input");
    return false;
  }
  std::string msg = "invalid character ";
  msg += QuoteChar(static_cast<unsigned char>(*at));
  msg += ' ';
  msg += context;
  error_ = Error::New(std::move(msg));
  return false;
}

Error Parser::Run(std::string_view text, Value& root) {
  char* copy = arena_.OwnBlock(text.size() + kPadding);
  if (!text.empty()) {
    std::memcpy(copy, text.data(), text.size());
  }
  std::memset(copy + text.size(), 0, kPadding);
  p_ = copy;
  end_ = copy + text.size();
  // Values, members and unescaped strings of event batches take up to about twice the room
  // of the text (Windows events with nested data the most); one block of that size holds
  // them all, where a block too small would be followed by one twice its size.
  arena_.SetNextBlockSize(std::max<size_t>(4096, 2 * text.size()));

  for (;;) {
    // A value starts here.
    SkipSpace();
    Value v;
    switch (*p_) {
      case '"': {
        ++p_;
        Builder::Form form = Builder::kEscape;
        std::string_view s = ParseString<true>(form);
        if (s.data() == nullptr) {
          return error_;
        }
        v = Builder::StringValue(s.data(), s.size(), form);
        break;
      }
      case '{':
      case '[': {
        bool object = *p_ == '{';
        if (frames_.size() >= kMaxDepth) {
          return Error::New("exceeded max depth");
        }
        ++p_;
        SkipSpace();
        if (*p_ == (object ? '}' : ']')) {
          ++p_;
          v = object ? Builder::ObjectValue(nullptr, 0, true) : Builder::ArrayValue(nullptr, 0);
          break;
        }
        frames_.push_back(Frame{object, object ? members_.size() : values_.size()});
        if (object && !OpenKey()) {
          return error_;
        }
        // The first element or member value comes next.
        continue;
      }
      case 't':
      case 'f':
      case 'n': {
        std::string_view word = *p_ == 't' ? "true" : *p_ == 'f' ? "false" : "null";
        if (!ParseLiteral(word)) {
          return error_;
        }
        v = word[0] == 'n' ? Value() : Value::Bool(word[0] == 't');
        break;
      }
      default:
        if (*p_ != '-' && !IsDigit(*p_)) {
          fail(p_, "looking for beginning of value");
          return error_;
        }
        v = ParseNumber();
        if (!error_.ok()) {
          return error_;
        }
        break;
    }

    // Hand the value to the containers around it, closing those that end here.
    for (;;) {
      SkipSpace();
      if (frames_.empty()) {
        if (p_ != end_) {
          fail(p_, "after top-level value");
          return error_;
        }
        root = v;
        return Error();
      }
      if (frames_.back().object) {
        members_.back().value = v;
        if (*p_ == ',') {
          ++p_;
          SkipSpace();
          if (!OpenKey()) {
            return error_;
          }
          break;
        }
        if (*p_ == '}') {
          ++p_;
          v = CloseObject();
          continue;
        }
        fail(p_, "after object key:value pair");
        return error_;
      }
      values_.push_back(v);
      if (*p_ == ',') {
        ++p_;
        break;
      }
      if (*p_ == ']') {
        ++p_;
        v = CloseArray();
        continue;
      }
      fail(p_, "after array element");
      return error_;
    }
  }
}

// Reads a key and its colon and opens the member; the value comes next.
bool Parser::OpenKey() {
  if (*p_ != '"') {
    return fail(p_, "looking for beginning of object key string");
  }
  ++p_;
  Builder::Form form = Builder::kEscape;
  std::string_view key = ParseString<false>(form);
  if (key.data() == nullptr) {
    return false;
  }
  SkipSpace();
  if (*p_ != ':') {
    return fail(p_, "after object key");
  }
  ++p_;
  // Built in place: a temporary Member copied in costs a store-forwarding stall per key.
  members_.emplace_back().key = key;
  return true;
}

Value Parser::CloseArray() {
  size_t start = frames_.back().start;
  frames_.pop_back();
  size_t n = values_.size() - start;
  if (start == 0 && n >= kAdoptedArray) {
    // All the stack holds, and large (the events of a large batch): kept where it is.
    const Value* kept = arena_.Adopt(std::move(values_));
    values_ = std::vector<Value>();
    return Builder::ArrayValue(kept, n);
  }
  auto* out = static_cast<Value*>(arena_.Allocate(n * sizeof(Value)));
  std::memcpy(out, values_.data() + start, n * sizeof(Value));
  values_.resize(start);
  return Builder::ArrayValue(out, n);
}

Value Parser::CloseObject() {
  size_t start = frames_.back().start;
  frames_.pop_back();
  Member* m = members_.data() + start;
  size_t n = members_.size() - start;
  auto* out = static_cast<Member*>(arena_.Allocate(n * sizeof(Member)));
  bool sorted = true;
  if (mode_ == ObjectMode::kSorted) {
    n = SortMembers(m, n, out, &hints_);
  } else {
    for (size_t i = 1; i < n && sorted; ++i) {
      sorted = KeyLess(m[i - 1].key, m[i].key);
    }
    std::memcpy(static_cast<void*>(out), m, n * sizeof(Member));
  }
  members_.resize(start);
  return Builder::ObjectValue(out, n, sorted);
}

bool Parser::ParseLiteral(std::string_view word) {
  if (std::memcmp(p_, word.data(), word.size()) == 0) {
    p_ += word.size();
    return true;
  }
  const char* q = p_ + 1;
  size_t i = 1;
  while (i < word.size() && *q == word[i]) {
    ++q;
    ++i;
  }
  std::string context = "in literal ";
  context.append(word).append(" (expecting ").append(QuoteChar(word[i])).append(")");
  return fail(q, context);
}

// The common string, with nothing to unescape and no invalid UTF-8, is not copied at all: it
// stays in the reader's copy of the input. For values, how the writer may write the string is
// found out on the way; keys skip that.
template <bool kValue>
std::string_view Parser::ParseString(Builder::Form& form) {
  const char* start = p_;
  const char* p = p_;
  // For values, '<', '>' and '&' stop the scan too: they are rare, and a flag set when one
  // turns up is cheaper than tracking them in every chunk.
  bool plain = true;
  for (;;) {
    Chunk c = Chunk::Load(p);
    unsigned stops = kValue ? c.WriterStops() : c.ReaderStops();
    if (stops == 0) {
      p += 16;
      continue;
    }
    p += FirstBit(stops);
    auto ch = static_cast<unsigned char>(*p);
    if (ch == '"') {
      p_ = p + 1;
      form = plain ? Builder::kVerbatim : Builder::kEscape;
      return std::string_view(start, static_cast<size_t>(p - start));
    }
    if (ch >= 0x80) {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      size_t n = Utf8Sequence(u, static_cast<size_t>(end_ - p));
      if (n != 0) {
        plain = plain && !(n == 3 && IsLineSeparator(u));
        p += n;
        continue;
      }
    } else if (ch == '<' || ch == '>' || ch == '&') {
      plain = false;
      ++p;
      continue;
    }
    break;
  }
  p_ = p;
  return ParseStringSlow(start, plain, form);
}

// A string with escapes, invalid UTF-8, a control character or no end: decoded into the arena
// from its first byte, the bytes before p_ being known to be plain (and canonical: free of
// what the writer would write differently). Each chunk is stored whole before the scan looks
// at it; only the plain part before a stop is kept.
//
// When every escape is the one the writer would use for its character and nothing else needs
// escaping, the writer can copy the text as it came; the string is then preceded by an
// EscapedText record pointing at it, and its form is kEscaped. The agents' encoders write that
// form, so events are mostly written again by copying.
std::string_view Parser::ParseStringSlow(const char* start, bool canonical, Builder::Form& form) {
  Arena::Open o = arena_.Begin(kEscapedHeader + static_cast<size_t>(p_ - start) + 64);
  o.pos += kEscapedHeader;
  arena_.Put(o, start, static_cast<size_t>(p_ - start));
  // The loop works on local copies of the positions, which the compiler can keep in registers.
  const char* p = p_;
  char* out = o.pos;
  for (;;) {
    if (o.limit - out < 16) {
      o.pos = out;
      arena_.Ensure(o, 16);
      out = o.pos;
    }
    Chunk c = Chunk::Load(p);
    c.Store(out);
    unsigned stops = c.WriterStops();
    if (stops == 0) {
      p += 16;
      out += 16;
      continue;
    }
    unsigned i = FirstBit(stops);
    p += i;
    out += i;
    auto ch = static_cast<unsigned char>(*p);
    if (ch == '\\') {
      // The two-character escapes are most of them (line breaks and tabs of event messages,
      // backslashes of paths); the room for them was made above. The writer uses all but \/.
      char esc = p[1];
      if (char simple = kSimpleEscapes[static_cast<unsigned char>(esc)]; simple != 0) {
        canonical = canonical && esc != '/';
        *out++ = simple;
        p += 2;
        // Line breaks and tab runs come in pairs or more: take the escapes that follow here,
        // while there is room, rather than through a new chunk each.
        while (p[0] == '\\' && out < o.limit) {
          esc = p[1];
          simple = kSimpleEscapes[static_cast<unsigned char>(esc)];
          if (simple == 0) {
            break;
          }
          canonical = canonical && esc != '/';
          *out++ = simple;
          p += 2;
        }
        continue;
      }
      p_ = p;
      o.pos = out;
      if (!ParseEscape(o, canonical)) {
        return {};
      }
      p = p_;
      out = o.pos;
      continue;
    }
    if (ch == '"') {
      p_ = p + 1;
      o.pos = out;
      std::string_view all = arena_.Finish(o);
      if (canonical) {
        EscapedText text{start, static_cast<size_t>(p - start)};
        std::memcpy(const_cast<char*>(all.data()), &text, sizeof text);
        form = Builder::kEscaped;
      } else {
        form = Builder::kEscape;
      }
      return all.substr(kEscapedHeader);
    }
    if (ch < 0x20) {
      fail(p, "in string literal");
      return {};
    }
    if (ch < 0x80) {
      // '<', '>' or '&': kept as it is, but the writer would escape it.
      canonical = false;
      *out++ = *p++;
      continue;
    }
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    size_t n = Utf8Sequence(u, static_cast<size_t>(end_ - p));
    o.pos = out;
    if (n != 0) {
      canonical = canonical && !(n == 3 && IsLineSeparator(u));
      arena_.Put(o, p, n);
      p += n;
    } else {
      canonical = false;
      arena_.Put(o, kReplacement.data(), kReplacement.size());
      ++p;
    }
    out = o.pos;
  }
}

// Whether the writer writes `cp` as the six characters at `escape` ("\u" and four hex digits):
// control characters without a short form, '<', '>', '&', U+2028 and U+2029, in lower case.
bool WriterEscape(const char* escape, int cp) {
  bool short_form = cp == '\b' || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r';
  bool escaped = (cp < 0x20 && !short_form) || cp == '<' || cp == '>' || cp == '&' ||
                 cp == 0x2028 || cp == 0x2029;
  if (!escaped) {
    return false;
  }
  for (int i = 2; i < 6; ++i) {
    if (escape[i] >= 'A' && escape[i] <= 'F') {
      return false;
    }
  }
  return true;
}

// A \u escape (with its pair, if it is the high half of one), or an error for an escape that
// is none of the valid ones. Clears `canonical` unless the writer would write the same escape.
bool Parser::ParseEscape(Arena::Open& o, bool& canonical) {
  if (p_[1] != 'u') {
    return fail(p_ + 1, "in string escape code");
  }
  int cp = Hex4(p_ + 2);
  if (cp < 0) {
    const char* q = p_ + 2;
    while (text::HexValue(*q) >= 0) {
      ++q;
    }
    return fail(q, "in \\u hexadecimal character escape");
  }
  canonical = canonical && WriterEscape(p_, cp);
  p_ += 6;
  uint32_t rune = static_cast<uint32_t>(cp);
  if (cp >= 0xD800 && cp < 0xE000) {
    // A high surrogate pairs only with a low one escaped right after it; anything else leaves
    // it alone, and what follows is read on its own.
    int low = -1;
    if (cp < 0xDC00 && p_[0] == '\\' && p_[1] == 'u') {
      low = Hex4(p_ + 2);
    }
    if (low >= 0xDC00 && low < 0xE000) {
      rune = 0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) +
             (static_cast<uint32_t>(low) - 0xDC00);
      p_ += 6;
    } else {
      rune = 0xFFFD;
    }
  }
  arena_.Ensure(o, 4);
  o.pos = PutUtf8(o.pos, rune);
  return true;
}

Value Parser::ParseNumber() {
  const char* start = p_;
  bool neg = *p_ == '-';
  if (neg) {
    ++p_;
  }
  uint64_t mantissa = 0;
  int digits = 0;
  if (*p_ == '0') {
    ++p_;
  } else if (IsDigit(*p_)) {
    for (; IsDigit(*p_); ++p_) {
      if (digits < 19) {
        mantissa = mantissa * 10 + static_cast<uint64_t>(*p_ - '0');
      }
      ++digits;
    }
  } else {
    fail(p_, "in numeric literal");
    return Value();
  }
  bool integer = true;
  if (*p_ == '.') {
    ++p_;
    if (!IsDigit(*p_)) {
      fail(p_, "after decimal point in numeric literal");
      return Value();
    }
    while (IsDigit(*p_)) {
      ++p_;
    }
    integer = false;
  }
  if (*p_ == 'e' || *p_ == 'E') {
    ++p_;
    if (*p_ == '+' || *p_ == '-') {
      ++p_;
    }
    if (!IsDigit(*p_)) {
      fail(p_, "in exponent of numeric literal");
      return Value();
    }
    while (IsDigit(*p_)) {
      ++p_;
    }
    integer = false;
  }
  // Integers of up to 15 digits are exact in a double; the conversion cannot round.
  if (integer && digits <= 15) {
    double d = static_cast<double>(mantissa);
    return Value::Number(neg ? -d : d);
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(start, p_, d);
  if (ec == std::errc::result_out_of_range) {
    if (LeadingPower(start, p_) < 0) {
      return Value::Number(neg ? -0.0 : 0.0);
    }
    constexpr size_t kShown = 40;
    std::string_view text(start, static_cast<size_t>(p_ - start));
    std::string msg = "number ";
    msg.append(text.substr(0, kShown)).append(text.size() > kShown ? "..." : "");
    msg.append(" is out of range of a double");
    error_ = Error::New(std::move(msg));
    return Value();
  }
  if (ec != std::errc() || ptr != p_) {
    // The grammar was checked above, so this would be a fault of the conversion itself.
    error_ = Error::New("cannot convert number " +
                        std::string(start, std::min<size_t>(40, static_cast<size_t>(p_ - start))));
    return Value();
  }
  return Value::Number(d);
}

}  // namespace

Result<Document> Document::Parse(std::string_view text, ObjectMode mode) {
  Document doc;
  Parser parser(Builder::ArenaOf(doc), mode);
  if (Error e = parser.Run(text, doc.root_); !e.ok()) {
    return e;
  }
  return doc;
}

}  // namespace tp::json
