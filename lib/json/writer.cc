#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "lib/json/internal.h"

namespace tp::json {

namespace {

struct Escape {
  char text[6];
  uint8_t len;
};

// What the writer puts for each ASCII byte it does not copy as it stands.
constexpr std::array<Escape, 128> kEscapes = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 128> t{};
  for (int c = 0; c < 0x20; ++c) {
    t[c] = Escape{{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
  }
  t['\b'] = Escape{{'\\', 'b'}, 2};
  t['\t'] = Escape{{'\\', 't'}, 2};
  t['\n'] = Escape{{'\\', 'n'}, 2};
  t['\f'] = Escape{{'\\', 'f'}, 2};
  t['\r'] = Escape{{'\\', 'r'}, 2};
  t['"'] = Escape{{'\\', '"'}, 2};
  t['\\'] = Escape{{'\\', '\\'}, 2};
  t['<'] = Escape{{'\\', 'u', '0', '0', '3', 'c'}, 6};
  t['>'] = Escape{{'\\', 'u', '0', '0', '3', 'e'}, 6};
  t['&'] = Escape{{'\\', 'u', '0', '0', '2', '6'}, 6};
  return t;
}();

// Output into a std::string through a raw pointer. The string is grown ahead in chunks that
// double (the zero fill costs far less than appending piece by piece) and cut to what was
// written when the sink goes away.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), pos_(s.data() + s.size()), end_(pos_) {}
  ~Sink() { s_.resize(size()); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Makes room for `n` more bytes at pos().
  void Ensure(size_t n) {
    if (static_cast<size_t>(end_ - pos_) < n) [[unlikely]] {
      Grow(n);
    }
  }
  char* pos() { return pos_; }
  void Advance(size_t n) { pos_ += n; }
  void Put(char c) { *pos_++ = c; }
  void Put(const char* p, size_t n) {
    std::memcpy(pos_, p, n);
    pos_ += n;
  }
  size_t size() const { return static_cast<size_t>(pos_ - s_.data()); }
  // Drops what was written after the first `n` bytes of the string.
  void Truncate(size_t n) { pos_ = s_.data() + n; }

 private:
  TP_JSON_NOINLINE void Grow(size_t n) {
    size_t used = size();
    step_ = std::max(step_ * 2, n + 64);
    s_.resize(used + step_);
    pos_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  char* pos_;
  char* end_;
  size_t step_ = 128;
};

// Chunk of the last bytes of a string that has no readable bytes after it, padded with a
// letter that needs nothing.
Chunk LoadTail(const char* p, size_t n) {
  char buf[16];
  std::memset(buf, 'a', sizeof buf);
  std::memcpy(buf, p, n);
  return Chunk::Load(buf);
}

// '<', '>' and '&' leave as \u003c, \u003e and \u0026: a convention kept on purpose (see
// "Kept conventions" in docs/architecture.md).
// Writes the escaped bytes of a string (without quotes). kPadded: the string is followed by
// kSlack readable bytes, as every string of a document is, so chunks may be loaded across its
// end. Each chunk is stored whole before the scan looks at it; only its plain part is kept.
template <bool kPadded>
void PutEscaped(Sink& o, const char* p, size_t n) {
  const char* end = p + n;
  // Room for the plain bytes and one whole chunk; every escape below makes room for itself.
  o.Ensure(n + 16);
  while (p < end) {
    size_t left = static_cast<size_t>(end - p);
    Chunk c = kPadded || left >= 16 ? Chunk::Load(p) : LoadTail(p, left);
    c.Store(o.pos());
    unsigned stops = c.WriterStops();
    if (left < 16) {
      stops |= 1u << left;
    }
    if (stops == 0) {
      p += 16;
      o.Advance(16);
      continue;
    }
    unsigned i = FirstBit(stops);
    p += i;
    o.Advance(i);
    if (p == end) {
      break;
    }
    left = static_cast<size_t>(end - p);
    auto ch = static_cast<unsigned char>(*p);
    if (ch < 0x80) {
      const Escape& e = kEscapes[ch];
      o.Ensure(left + 16 + sizeof e.text);
      o.Put(e.text, e.len);
      ++p;
      continue;
    }
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    size_t len = Utf8Sequence(u, left);
    if (len == 0) {
      o.Ensure(left + 16 + kReplacement.size());
      o.Put(kReplacement.data(), kReplacement.size());
      ++p;
    } else if (len == 3 && IsLineSeparator(u)) {
      o.Ensure(left + 16 + 6);
      o.Put(u[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 3;
    } else {
      // Valid UTF-8 is copied as it stands.
      o.Put(p, len);
      p += len;
    }
  }
}

// A string of a document, in the form its value allows.
void PutString(Sink& o, std::string_view s, Builder::Form form) {
  if (form == Builder::kEscaped) {
    // The reader found the escaped text it came from to be the writer's own.
    std::string_view text = EscapedTextOf(s.data());
    o.Ensure(text.size() + 2);
    o.Put('"');
    o.Put(text.data(), text.size());
    o.Put('"');
    return;
  }
  // Most keys and many values fit one chunk; when nothing in it needs escaping it is stored
  // whole between the quotes.
  if (s.size() < 16) {
    o.Ensure(16 + 2);
    unsigned n = static_cast<unsigned>(s.size());
    Chunk c = Chunk::Load(s.data());
    if (FirstBit(c.WriterStops() | (1u << n)) == n) {
      char* p = o.pos();
      *p = '"';
      c.Store(p + 1);
      p[n + 1] = '"';
      o.Advance(n + 2);
      return;
    }
  }
  if (form == Builder::kVerbatim) {
    o.Ensure(s.size() + 2);
    o.Put('"');
    if (!s.empty()) {
      o.Put(s.data(), s.size());
    }
    o.Put('"');
    return;
  }
  o.Ensure(1);
  o.Put('"');
  PutEscaped<true>(o, s.data(), s.size());
  o.Ensure(1);
  o.Put('"');
}

void PutText(Sink& o, std::string_view text) {
  o.Ensure(text.size());
  o.Put(text.data(), text.size());
}

void PutChar(Sink& o, char c) {
  o.Ensure(1);
  o.Put(c);
}

// The longest text of a number: sign, 17 digits, point, five leading zeros, or an exponent.
constexpr size_t kNumberMax = 32;

// Writes a finite double into buf (at least kNumberMax bytes) and returns the end.
char* FormatNumber(char* buf, double v) {
  if (v == 0) {
    if (std::signbit(v)) {
      *buf++ = '-';
    }
    *buf++ = '0';
    return buf;
  }
  double a = std::fabs(v);
  // Integers below 2^53 are their own shortest form. (The cast, unlike std::trunc, is one
  // instruction everywhere.)
  if (a < 9007199254740992.0) {
    auto i = static_cast<int64_t>(v);
    if (static_cast<double>(i) == v) {
      return std::to_chars(buf, buf + kNumberMax, i).ptr;
    }
  }
  // The shortest digits that read back to v, as d.ddde±x; laid out below.
  char sci[32];
  char* sci_end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    *buf++ = '-';
    ++p;
  }
  char digits[24];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') {
      digits[n++] = *p;
    }
  }
  ++p;  // 'e'
  bool exp_neg = *p == '-';
  ++p;  // sign
  int exp = 0;
  std::from_chars(p, sci_end, exp);
  if (exp_neg) {
    exp = -exp;
  }
  if (a < 1e-6 || a >= 1e21) {
    *buf++ = digits[0];
    if (n > 1) {
      *buf++ = '.';
      std::memcpy(buf, digits + 1, static_cast<size_t>(n - 1));
      buf += n - 1;
    }
    *buf++ = 'e';
    *buf++ = exp_neg ? '-' : '+';
    return std::to_chars(buf, buf + 8, exp_neg ? -exp : exp).ptr;
  }
  if (exp >= n - 1) {
    std::memcpy(buf, digits, static_cast<size_t>(n));
    buf += n;
    std::memset(buf, '0', static_cast<size_t>(exp - (n - 1)));
    return buf + (exp - (n - 1));
  }
  if (exp >= 0) {
    std::memcpy(buf, digits, static_cast<size_t>(exp + 1));
    buf += exp + 1;
    *buf++ = '.';
    std::memcpy(buf, digits + exp + 1, static_cast<size_t>(n - exp - 1));
    return buf + (n - exp - 1);
  }
  *buf++ = '0';
  *buf++ = '.';
  std::memset(buf, '0', static_cast<size_t>(-exp - 1));
  buf += -exp - 1;
  std::memcpy(buf, digits, static_cast<size_t>(n));
  return buf + n;
}

Error Unsupported(double v) {
  return Error::New(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN"
                                                                : v > 0       ? "+Inf"
                                                                              : "-Inf"));
}

Error PutNumber(Sink& o, double v) {
  if (!std::isfinite(v)) {
    return Unsupported(v);
  }
  o.Ensure(kNumberMax);
  o.Advance(static_cast<size_t>(FormatNumber(o.pos(), v) - o.pos()));
  return Error();
}

// An open array or object while writing.
struct Frame {
  const Value* values;    // array elements, or nullptr for an object
  const Member* members;  // object members
  size_t next;            // index of the next child (into `order` when that is used)
  size_t count;
  size_t order;  // start of this object's key order in the order pool, or kNoOrder
};

constexpr size_t kNoOrder = ~size_t{0};

// The open containers. The first few live inside the writer, so that writing an event
// allocates nothing.
class FrameStack {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  Frame& back() { return size_ <= kInline ? inline_[size_ - 1] : heap_.back(); }
  void push_back(const Frame& f) {
    if (size_ < kInline) {
      inline_[size_] = f;
    } else {
      heap_.push_back(f);
    }
    ++size_;
  }
  void pop_back() {
    if (size_ > kInline) {
      heap_.pop_back();
    }
    --size_;
  }

 private:
  static constexpr size_t kInline = 32;
  Frame inline_[kInline];
  std::vector<Frame> heap_;
  size_t size_ = 0;
};

// Writes a whole value without recursion: nesting lives in an explicit stack.
class ValueWriter {
 public:
  explicit ValueWriter(Sink& out) : out_(out) {}
  Error Write(const Value& root);
  // Writes `object` with the overrides merged in (see AppendWithMembers).
  Error WriteWithMembers(const Value& object, std::span<const MemberOverride> overrides);

 private:
  // Writes a scalar, or opens a container and sets `next` to its first child.
  Error begin(const Value& v, const Value*& next);
  // Writes the key of member i of an object and returns its value.
  const Value* member(const Frame& f, size_t i);
  // Writes the key of an override and returns its value.
  const Value* OverrideMember(const MemberOverride& m);

  Sink& out_;
  FrameStack stack_;
  std::vector<size_t> order_;
  // Containers open around the value being written that are not on the stack: the object of
  // WriteWithMembers, whose members are written as values of their own.
  size_t outer_depth_ = 0;
};

// Sorted objects are written in place; the others through an index order that is sorted by
// key with the last of equal keys kept.
const Value* ValueWriter::member(const Frame& f, size_t i) {
  const Member& m = f.members[f.order == kNoOrder ? i : order_[f.order + i]];
  PutString(out_, m.key, Builder::kEscape);
  PutChar(out_, ':');
  return &m.value;
}

// The caller's keys, unlike a document's, have no readable bytes after them.
const Value* ValueWriter::OverrideMember(const MemberOverride& m) {
  PutChar(out_, '"');
  PutEscaped<false>(out_, m.key.data(), m.key.size());
  out_.Ensure(2);
  out_.Put('"');
  out_.Put(':');
  return &m.value;
}

Error ValueWriter::begin(const Value& v, const Value*& next) {
  next = nullptr;
  switch (v.type()) {
    case Type::kNull:
      PutText(out_, "null");
      return Error();
    case Type::kBool:
      PutText(out_, v.AsBool() ? "true" : "false");
      return Error();
    case Type::kNumber:
      return PutNumber(out_, v.AsNumber());
    case Type::kString:
      PutString(out_, v.AsString(), Builder::FormOf(v));
      return Error();
    case Type::kArray: {
      if (stack_.size() + outer_depth_ >= kMaxDepth) {
        return Error::New("json: exceeded max depth");
      }
      std::span<const Value> values = v.AsArray();
      if (values.empty()) {
        PutText(out_, "[]");
        return Error();
      }
      PutChar(out_, '[');
      stack_.push_back(Frame{values.data(), nullptr, 1, values.size(), kNoOrder});
      next = &values[0];
      return Error();
    }
    case Type::kObject: {
      if (stack_.size() + outer_depth_ >= kMaxDepth) {
        return Error::New("json: exceeded max depth");
      }
      std::span<const Member> members = v.AsObject();
      if (members.empty()) {
        PutText(out_, "{}");
        return Error();
      }
      PutChar(out_, '{');
      Frame f{nullptr, members.data(), 1, members.size(), kNoOrder};
      if (!v.IsSortedObject()) {
        f.order = order_.size();
        size_t n = members.size();
        for (size_t i = 0; i < n; ++i) {
          order_.push_back(i);
        }
        size_t* idx = order_.data() + f.order;
        std::stable_sort(idx, idx + n, [&](size_t a, size_t b) {
          return KeyLess(members[a].key, members[b].key);
        });
        size_t kept = 0;
        for (size_t i = 0; i < n; ++i) {
          if (i + 1 < n && members[idx[i]].key == members[idx[i + 1]].key) {
            continue;
          }
          idx[kept++] = idx[i];
        }
        f.count = kept;
      }
      stack_.push_back(f);
      next = member(stack_.back(), 0);
      return Error();
    }
  }
  return Error();
}

Error ValueWriter::Write(const Value& root) {
  const Value* v = &root;
  for (;;) {
    const Value* child = nullptr;
    if (Error e = begin(*v, child); !e.ok()) {
      return e;
    }
    if (child != nullptr) {
      v = child;
      continue;
    }
    // Move on to the next sibling, closing the containers that are done.
    for (;;) {
      if (stack_.empty()) {
        return Error();
      }
      Frame& f = stack_.back();
      if (f.next < f.count) {
        PutChar(out_, ',');
        size_t i = f.next++;
        v = f.values != nullptr ? &f.values[i] : member(f, i);
        break;
      }
      PutChar(out_, f.values != nullptr ? ']' : '}');
      if (f.order != kNoOrder) {
        order_.resize(f.order);
      }
      stack_.pop_back();
    }
  }
}

// The members of an object that is not sorted, as the writer writes them: sorted by key, the
// later of equal keys kept.
std::vector<Member> SortedMembers(std::span<const Member> members) {
  std::vector<Member> sorted(members.begin(), members.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Member& a, const Member& b) { return KeyLess(a.key, b.key); });
  size_t kept = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i].key == sorted[i + 1].key) {
      continue;
    }
    sorted[kept++] = sorted[i];
  }
  sorted.resize(kept);
  return sorted;
}

// Two sorted member lists are merged as they are written; each member value is written as a
// value of its own, one level inside the object.
Error ValueWriter::WriteWithMembers(const Value& object,
                                    std::span<const MemberOverride> overrides) {
  if (object.type() != Type::kObject) {
    return Write(object);
  }
  std::vector<Member> resorted;
  std::span<const Member> members = object.AsObject();
  if (!object.IsSortedObject()) {
    resorted = SortedMembers(members);
    members = resorted;
  }
  const Frame own{nullptr, members.data(), 0, members.size(), kNoOrder};
  PutChar(out_, '{');
  outer_depth_ = 1;
  size_t i = 0;
  size_t j = 0;
  while (i < members.size() || j < overrides.size()) {
    if (i + j > 0) {
      PutChar(out_, ',');
    }
    const Value* value;
    if (j == overrides.size() ||
        (i < members.size() && KeyLess(members[i].key, overrides[j].key))) {
      value = member(own, i++);
    } else if (i < members.size() && members[i].key == overrides[j].key) {
      value = overrides[j].only_if_absent ? member(own, i) : OverrideMember(overrides[j]);
      ++i;
      ++j;
    } else {
      value = OverrideMember(overrides[j++]);
    }
    if (Error e = Write(*value); !e.ok()) {
      outer_depth_ = 0;
      return e;
    }
  }
  outer_depth_ = 0;
  PutChar(out_, '}');
  return Error();
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  Sink o(out);
  o.Ensure(1);
  o.Put('"');
  PutEscaped<false>(o, s.data(), s.size());
  o.Ensure(1);
  o.Put('"');
}

void AppendEncodedAsString(std::string& out, std::string_view encoded) {
  Sink o(out);
  const char* p = encoded.data();
  const char* end = p + encoded.size();
  o.Ensure(encoded.size() + 2);
  o.Put('"');
  char chunk[32] = {};  // one chunk and the padding its last piece is copied with
  while (p < end) {
    const size_t n = std::min<size_t>(16, static_cast<size_t>(end - p));
    Chunk c = n == 16 ? Chunk::Load(p) : LoadTail(p, n);
    unsigned stops = c.QuoteOrBackslash() & ((1u << n) - 1);
    // Room for the chunk with every byte escaped: growing here, not per escape.
    o.Ensure(2 * 16 + static_cast<size_t>(end - p));
    char* d = o.pos();
    if (stops == 0) {
      c.Store(d);
      o.Advance(n);
      p += n;
      continue;
    }
    // Quotes and backslashes in this chunk are typically one or two (keys and strings). Each
    // piece between them is copied as a whole 16-byte store from a padded copy of the chunk;
    // the bytes past the piece are overwritten by what follows.
    c.Store(chunk);
    unsigned from = 0;
    for (; stops != 0; stops &= stops - 1) {
      const unsigned i = FirstBit(stops);
      if (chunk[i] != '"' && chunk[i] != '\\') {
        continue;  // the portable scan may flag bytes above a true one falsely
      }
      std::memcpy(d, chunk + from, 16);
      d += i - from;
      d[0] = '\\';
      d[1] = chunk[i];
      d += 2;
      from = i + 1;
    }
    std::memcpy(d, chunk + from, 16);
    d += n - from;
    o.Advance(static_cast<size_t>(d - o.pos()));
    p += n;
  }
  o.Ensure(1);
  o.Put('"');
}

Error AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    return Unsupported(v);
  }
  char buf[kNumberMax];
  out.append(buf, static_cast<size_t>(FormatNumber(buf, v) - buf));
  return Error();
}

Error Append(std::string& out, const Value& v) {
  size_t mark = out.size();
  Sink o(out);
  Error e = ValueWriter(o).Write(v);
  if (!e.ok()) {
    o.Truncate(mark);
  }
  return e;
}

Error AppendWithMembers(std::string& out, const Value& object,
                        std::span<const MemberOverride> overrides) {
  size_t mark = out.size();
  Sink o(out);
  Error e = ValueWriter(o).WriteWithMembers(object, overrides);
  if (!e.ok()) {
    o.Truncate(mark);
  }
  return e;
}

Result<std::string> Encode(const Value& v) {
  std::string out;
  if (Error e = Append(out, v); !e.ok()) {
    return e;
  }
  return out;
}

void Writer::Separate() {
  if (need_comma_) {
    out_.push_back(',');
  }
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  need_comma_ = false;
}

void Writer::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::Key(std::string_view key) {
  Separate();
  AppendString(out_, key);
  out_.push_back(':');
  need_comma_ = false;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendString(out_, s);
  need_comma_ = true;
}

void Writer::EncodedAsString(std::string_view encoded) {
  Separate();
  AppendEncodedAsString(out_, encoded);
  need_comma_ = true;
}

Error Writer::Number(double v) {
  if (!std::isfinite(v)) {
    return Unsupported(v);
  }
  Separate();
  Error e = AppendNumber(out_, v);
  need_comma_ = true;
  return e;
}

void Writer::Bool(bool b) {
  Separate();
  out_.append(b ? "true" : "false");
  need_comma_ = true;
}

void Writer::Null() {
  Separate();
  out_.append("null");
  need_comma_ = true;
}

void Writer::Raw(std::string_view json) {
  Separate();
  out_.append(json);
  need_comma_ = true;
}

Error Writer::Write(const json::Value& v) {
  size_t mark = out_.size();
  Separate();
  if (Error e = Append(out_, v); !e.ok()) {
    out_.resize(mark);
    return e;
  }
  need_comma_ = true;
  return Error();
}

}  // namespace tp::json
