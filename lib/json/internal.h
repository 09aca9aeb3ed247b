// Pieces the reader, the writer and the document share: the arena, the constructor of value
// handles, UTF-8 sequence checks and the sixteen-bytes-at-a-time byte scans. Not part of the
// module's interface.
//
// An Arena belongs to one Document and is used by one thread at a time.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/json/json.h"

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(TP_JSON_PORTABLE_SCAN)
#include <emmintrin.h>
#endif

#if defined(_MSC_VER) && !defined(__clang__)
#define TP_JSON_NOINLINE __declspec(noinline)
#else
#define TP_JSON_NOINLINE [[gnu::noinline]]
#endif

namespace tp::json {

// The portable byte scans read eight bytes as one little-endian word, so the lowest flagged
// byte is the first in memory. Every platform the server runs on is little-endian.
static_assert(std::endian::native == std::endian::little);

// Readable bytes that follow every string and key a document holds, so the scans may load a
// whole chunk at the end of one.
inline constexpr size_t kSlack = 16;

// Where empty strings point: not null, and with the slack after it.
inline constexpr char kEmptyPadded[kSlack] = {};

// Memory of an arena.
struct Block {
  std::unique_ptr<char[]> data;
  size_t size;
};

// Bump allocation in blocks that live as long as the arena. Nothing is freed singly. Every
// block ends in kSlack bytes that are never handed out.
//
// Each thread keeps a few freed blocks (up to kCachedBytes) for the next documents it makes:
// a batch parsed per request would otherwise take fresh memory from the system each time, and
// the page faults on it cost as much as the parsing.
class Arena {
 public:
  Arena() = default;
  // Hands the blocks to this thread's cache of free blocks, or frees them.
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // `n` bytes aligned for any value handle or member.
  void* Allocate(size_t n) {
    size_t pad = (kAlign - reinterpret_cast<uintptr_t>(cur_)) & (kAlign - 1);
    if (static_cast<size_t>(end_ - cur_) < n + pad) {
      return AllocateSlow(n);
    }
    char* p = cur_ + pad;
    cur_ = p + n;
    return p;
  }

  // A copy of `s` that lives as long as the arena, followed by readable slack like every
  // string of a document (the empty string too).
  std::string_view Copy(std::string_view s) {
    if (s.empty()) {
      return {kEmptyPadded, 0};
    }
    char* p = Bytes(s.size());
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

  // A block of its own, `n` bytes, not shared with other allocations (the reader's copy of
  // its input, which brings its own slack).
  char* OwnBlock(size_t n);

  // Text of a length not known in advance, written at the end of the current block. Between
  // Begin and Finish nothing else may be allocated.
  struct Open {
    char* begin;
    char* pos;
    char* limit;
  };
  Open Begin(size_t hint) {
    if (static_cast<size_t>(end_ - cur_) < hint) {
      NewBlock(hint);
    }
    return Open{cur_, cur_, end_};
  }
  // Makes room for `n` more bytes at o.pos.
  void Ensure(Open& o, size_t n) {
    if (static_cast<size_t>(o.limit - o.pos) < n) {
      Grow(o, n);
    }
  }
  void Put(Open& o, const char* p, size_t n) {
    Ensure(o, n);
    std::memcpy(o.pos, p, n);
    o.pos += n;
  }
  std::string_view Finish(const Open& o) {
    cur_ = o.pos;
    return {o.begin, static_cast<size_t>(o.pos - o.begin)};
  }

  // The memory of all its blocks and of the arrays it adopted.
  size_t Bytes() const {
    size_t n = 0;
    for (const Block& b : blocks_) {
      n += b.size;
    }
    for (const std::vector<Value>& a : adopted_) {
      n += a.capacity() * sizeof(Value);
    }
    return n;
  }

  // Size of the next block when one is needed; the reader sets it from its input size.
  void SetNextBlockSize(size_t n) { next_size_ = n; }

  // Keeps `values` for as long as the arena lives and returns where they are: the reader hands
  // over a large array where it collected it, rather than copying it at its largest.
  const Value* Adopt(std::vector<Value>&& values) {
    adopted_.push_back(std::move(values));
    return adopted_.back().data();
  }

 private:
  static constexpr size_t kAlign = alignof(Member);

  char* Bytes(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) {
      return static_cast<char*>(AllocateSlow(n));
    }
    char* p = cur_;
    cur_ += n;
    return p;
  }
  void* AllocateSlow(size_t n);
  void NewBlock(size_t min);
  void Grow(Open& o, size_t n);

  std::vector<Block> blocks_;
  std::vector<std::vector<Value>> adopted_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  size_t next_size_ = 4096;
};

// Makes value handles with the flags only this module may set, and reaches a document's arena.
class Builder {
 public:
  // How the writer may write a string: by escaping it, as it stands, or as the escaped text it
  // was read from.
  enum Form : uint64_t { kEscape = 0, kVerbatim = Value::kVerbatim, kEscaped = Value::kEscaped };

  static Value StringValue(const char* p, size_t n, Form form) {
    Value v = Value::Make(Type::kString, form, n);
    v.u_.chars = p;
    return v;
  }
  static Form FormOf(const Value& v) {
    return static_cast<Form>(v.tag_ & (Value::kVerbatim | Value::kEscaped));
  }
  static Value ArrayValue(const Value* p, size_t n) {
    Value v = Value::Make(Type::kArray, 0, n);
    v.u_.values = p;
    return v;
  }
  static Value ObjectValue(const Member* p, size_t n, bool sorted) {
    Value v = Value::Make(Type::kObject, sorted ? Value::kSorted : 0, n);
    v.u_.members = p;
    return v;
  }
  static Arena& ArenaOf(Document& d);
};

// A string of Form kEscaped is preceded by this record: its escaped text (between the quotes)
// in the reader's copy of the input.
struct EscapedText {
  const char* data;
  size_t size;
};
inline constexpr size_t kEscapedHeader = sizeof(EscapedText);

inline std::string_view EscapedTextOf(const char* decoded) {
  EscapedText t;
  std::memcpy(&t, decoded - kEscapedHeader, sizeof t);
  return {t.data, t.size};
}

// Strict UTF-8: the length (2 to 4) of the valid sequence that starts at p, or 0 when none
// does (overlong forms, surrogates, code points beyond U+10FFFF, a bad or missing
// continuation byte, a stray continuation byte). `avail` bytes are readable from p, p[0] is at
// least 0x80.
inline size_t Utf8Sequence(const unsigned char* p, size_t avail) {
  unsigned b0 = p[0];
  if (b0 < 0xC2) {
    return 0;
  }
  if (b0 < 0xE0) {
    return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  }
  if (b0 < 0xF0) {
    if (avail < 3) {
      return 0;
    }
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 ? 3 : 0;
  }
  if (b0 < 0xF5) {
    if (avail < 4) {
      return 0;
    }
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

// U+2028 or U+2029, which the writer escapes: E2 80 A8 and E2 80 A9.
inline bool IsLineSeparator(const unsigned char* p) {
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8;
}

// The replacement character U+FFFD.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Sixteen bytes of text and the bytes among them that need attention, as bit masks (bit i for
// byte i). Only the lowest set bit of a mask is exact, and whether any bit is set; bits above
// the lowest may be set falsely. That is all the scans use.
#if (defined(__SSE2__) || defined(_M_X64)) && !defined(TP_JSON_PORTABLE_SCAN)

class Chunk {
 public:
  static Chunk Load(const char* p) {
    return Chunk(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  void Store(char* p) const { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x_); }

  // '"', '\', control characters and non-ASCII bytes: what the reader stops at in a string.
  unsigned ReaderStops() const {
    // A signed comparison: bytes from 0x80 up are negative and count as below 0x20.
    __m128i low = _mm_cmplt_epi8(x_, _mm_set1_epi8(0x20));
    __m128i quote = _mm_cmpeq_epi8(x_, _mm_set1_epi8('"'));
    __m128i backslash = _mm_cmpeq_epi8(x_, _mm_set1_epi8('\\'));
    return Mask(_mm_or_si128(low, _mm_or_si128(quote, backslash)));
  }
  // '<', '>' and '&', which the writer escapes as well.
  unsigned Html() const {
    // 0x3C and 0x3E differ in one bit only.
    __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(x_, _mm_set1_epi8(0x02)), _mm_set1_epi8('>'));
    __m128i amp = _mm_cmpeq_epi8(x_, _mm_set1_epi8('&'));
    return Mask(_mm_or_si128(angle, amp));
  }
  unsigned WriterStops() const { return ReaderStops() | Html(); }
  // '"' and '\' only.
  unsigned QuoteOrBackslash() const {
    __m128i quote = _mm_cmpeq_epi8(x_, _mm_set1_epi8('"'));
    __m128i backslash = _mm_cmpeq_epi8(x_, _mm_set1_epi8('\\'));
    return Mask(_mm_or_si128(quote, backslash));
  }

 private:
  explicit Chunk(__m128i x) : x_(x) {}
  static unsigned Mask(__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); }

  __m128i x_;
};

#else

// The same on two 64-bit words, for processors without SSE2.
class Chunk {
 public:
  static Chunk Load(const char* p) {
    Chunk c;
    std::memcpy(c.w_, p, sizeof c.w_);
    return c;
  }
  void Store(char* p) const { std::memcpy(p, w_, sizeof w_); }

  unsigned ReaderStops() const { return Bits(ReaderStopBits(w_[0])) | Bits(ReaderStopBits(w_[1])) << 8; }
  unsigned Html() const { return Bits(HtmlBits(w_[0])) | Bits(HtmlBits(w_[1])) << 8; }
  unsigned WriterStops() const { return ReaderStops() | Html(); }
  unsigned QuoteOrBackslash() const {
    return Bits(QuoteOrBackslashBits(w_[0])) | Bits(QuoteOrBackslashBits(w_[1])) << 8;
  }

 private:
  static constexpr uint64_t kOnes = 0x0101010101010101ULL;
  static constexpr uint64_t kHigh = 0x8080808080808080ULL;

  // High bit set in the lowest zero byte; bytes above it may be flagged falsely (by the
  // borrow), bytes below it never.
  static uint64_t ZeroBytes(uint64_t x) { return (x - kOnes) & ~x; }
  static uint64_t ReaderStopBits(uint64_t x) {
    uint64_t low = (x - kOnes * 0x20) | x;  // below 0x20, or from 0x80 up
    return (low | ZeroBytes(x ^ (kOnes * '"')) | ZeroBytes(x ^ (kOnes * '\\'))) & kHigh;
  }
  static uint64_t QuoteOrBackslashBits(uint64_t x) {
    return (ZeroBytes(x ^ (kOnes * '"')) | ZeroBytes(x ^ (kOnes * '\\'))) & kHigh;
  }
  static uint64_t HtmlBits(uint64_t x) {
    return (ZeroBytes((x | (kOnes * 0x02)) ^ (kOnes * '>')) | ZeroBytes(x ^ (kOnes * '&'))) & kHigh;
  }
  // Gathers the high bit of each byte into the low eight bits.
  static unsigned Bits(uint64_t m) {
    return static_cast<unsigned>(((m >> 7) * 0x0102040810204080ULL) >> 56);
  }

  uint64_t w_[2];
};

#endif

inline unsigned FirstBit(unsigned m) { return static_cast<unsigned>(std::countr_zero(m)); }

// Byte-order comparison of keys, with the common case (different first bytes) decided inline.
inline bool KeyLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// Objects of at most this many members are sorted by insertion, with order hints.
inline constexpr size_t kSmallObject = 24;

// The order found for the last small object of each size, tried first on the next one of that
// size: the events of a batch mostly repeat the same keys in the same order.
struct OrderHints {
  uint8_t order[kSmallObject + 1][kSmallObject];
  bool valid[kSmallObject + 1] = {};
};

// Writes the n members at `in` to `out` sorted by key, keeping the later of equal keys, and
// returns how many were written. `in` may be reordered; `hints` may be null. The keys must be
// followed by kSlack readable bytes, as the keys of a document are.
size_t SortMembers(Member* in, size_t n, Member* out, OrderHints* hints);

}  // namespace tp::json
