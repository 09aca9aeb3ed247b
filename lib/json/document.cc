/*
 * Implements lookup in value handles and the document's building operations: copying strings in,
 * adding or replacing object members, and making new arrays and objects. Everything a built value
 * points to lives in the document's arena, made on first need by Builder::ArenaOf and held by
 * pointer, so handles stay valid across moves of the document. Sorted objects are searched and
 * extended by binary search with KeyLess, and objects kept as written are searched from the end.
 * Set never widens a member array in place: it writes a new array with the member inserted and
 * points the handle at it.
 */
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "lib/json/internal.h"

namespace tp::json {

// Handles and members are put into raw arena memory with std::copy and plain assignment, with no
// constructor or destructor run per element, which holds only while these types stay trivially
// copyable.
static_assert(sizeof(Value) == 16);
static_assert(std::is_trivially_copyable_v<Value>);
static_assert(std::is_trivially_copyable_v<Member>);

const Value* Value::Find(std::string_view key) const {
  if (type() != Type::kObject) {
    return nullptr;
  }
  std::span<const Member> members = AsObject();
  // Sorted objects hold each key once, so lower_bound either lands on the key or on where it would
  // go.
  if (IsSortedObject()) {
    auto it =
        std::lower_bound(members.begin(), members.end(), key,
                         [](const Member& m, std::string_view k) { return KeyLess(m.key, k); });
    return it != members.end() && it->key == key ? &it->value : nullptr;
  }
  // Searching from the last member makes the later of duplicate keys win in objects kept as
  // written, as in the sorted ones.
  for (size_t i = members.size(); i > 0; --i) {
    if (members[i - 1].key == key) {
      return &members[i - 1].value;
    }
  }
  return nullptr;
}

Arena& Builder::ArenaOf(Document& d) {
  // A document that never parsed or built anything has no arena, and MemoryUsed reports 0 for it.
  if (!d.arena_) {
    d.arena_ = std::make_unique<Arena>();
  }
  return *d.arena_;
}

Document::Document() = default;

std::size_t Document::MemoryUsed() const { return arena_ ? arena_->Bytes() : 0; }
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

namespace {

// Whether the writer may copy `s` as it stands: valid UTF-8 and nothing it escapes.
bool Verbatim(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned c = *p;
    if (c < 0x80) {
      // The writer escapes '<', '>' and '&' as well as quotes, backslashes and control characters,
      // so any of them rules out a verbatim copy.
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        return false;
      }
      ++p;
      continue;
    }
    size_t n = Utf8Sequence(p, static_cast<size_t>(end - p));
    // An invalid sequence is replaced on output and U+2028 or U+2029 is escaped, so either one
    // needs the escaping path.
    if (n == 0 || (n == 3 && IsLineSeparator(p))) {
      return false;
    }
    p += n;
  }
  return true;
}

}  // namespace

Value Document::String(std::string_view s) {
  // The copy has the same bytes as `s`, so checking `s` decides the form; for example "a<b\xFF\""
  // gets kEscape for its '<', its bad byte and its quote.
  std::string_view copy = Builder::ArenaOf(*this).Copy(s);
  return Builder::StringValue(copy.data(), copy.size(),
                              Verbatim(s) ? Builder::kVerbatim : Builder::kEscape);
}

std::span<Value> Document::MutableArray(const Value& array) {
  std::span<const Value> values = array.AsArray();
  // The elements live in this document's arena, which it may change.
  return {const_cast<Value*>(values.data()), values.size()};
}

void Document::Set(Value& object, std::string_view key, Value v) {
  if (object.type() != Type::kObject) {
    return;
  }
  std::span<const Member> members = object.AsObject();
  bool sorted = object.IsSortedObject();
  // Unless the binary search below finds a place, a new member goes after the last one, which is
  // how objects kept as written grow.
  size_t at = members.size();
  if (sorted) {
    auto it =
        std::lower_bound(members.begin(), members.end(), key,
                         [](const Member& m, std::string_view k) { return KeyLess(m.key, k); });
    at = static_cast<size_t>(it - members.begin());
    if (it != members.end() && it->key == key) {
      // A replacement changes only the value in place, so the key order and the array stay as they
      // are.
      const_cast<Member&>(*it).value = v;
      return;
    }
  } else {
    for (size_t i = members.size(); i > 0; --i) {
      if (members[i - 1].key == key) {
        const_cast<Member&>(members[i - 1]).value = v;
        return;
      }
    }
  }
  Arena& arena = Builder::ArenaOf(*this);
  std::string_view k = arena.Copy(key);
  // The old member array stays in the arena unused, as the arena frees nothing singly. Example:
  // sorted members a, c and key "b" give at = 1 and a new array a, b, c.
  auto* out = static_cast<Member*>(arena.Allocate((members.size() + 1) * sizeof(Member)));
  std::copy(members.begin(), members.begin() + static_cast<ptrdiff_t>(at), out);
  out[at] = Member{k, v};
  std::copy(members.begin() + static_cast<ptrdiff_t>(at), members.end(), out + at + 1);
  object = Builder::ObjectValue(out, members.size() + 1, sorted);
}

Value Document::NewObject(std::span<const Member> members) {
  if (members.empty()) {
    // An empty object needs no memory: a null pointer, size 0, marked sorted.
    return Builder::ObjectValue(nullptr, 0, true);
  }
  Arena& arena = Builder::ArenaOf(*this);
  // SortMembers may reorder its input, so it works on a copy rather than on the caller's span; the
  // keys are copied into the arena so the caller may reuse its strings afterwards.
  std::vector<Member> copies(members.begin(), members.end());
  for (Member& m : copies) {
    m.key = arena.Copy(m.key);
  }
  auto* out = static_cast<Member*>(arena.Allocate(members.size() * sizeof(Member)));
  // SortMembers returns how many members survive after the earlier of equal keys are dropped, so
  // five members with "agent.id" twice make an object of four.
  return Builder::ObjectValue(out, SortMembers(copies.data(), copies.size(), out, nullptr), true);
}

Value Document::NewArray(std::span<const Value> values) {
  if (values.empty()) {
    // Like empty objects, empty arrays take no arena memory.
    return Builder::ArrayValue(nullptr, 0);
  }
  auto* out = static_cast<Value*>(Builder::ArenaOf(*this).Allocate(values.size() * sizeof(Value)));
  std::copy(values.begin(), values.end(), out);
  return Builder::ArrayValue(out, values.size());
}

}  // namespace tp::json
