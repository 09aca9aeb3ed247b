// JSON values: the reader for event batches, the configuration file and OpenSearch answers,
// and the writer for every document and body the server sends.
//
// Reading. Document::Parse takes exactly one JSON value with optional white space around it.
// Numbers become doubles (correctly rounded; a magnitude beyond the range of a double is an
// error, an underflow gives zero). Invalid UTF-8 in strings and escaped lone surrogates become
// U+FFFD. In the default mode the members of an object are kept sorted by key in byte order
// and a repeated key keeps its later value; ObjectMode::kAsWritten keeps the members as
// written, duplicates included. Nesting deeper than kMaxDepth is an error. The parser does not
// recurse, so deep input is safe on threads with small stacks.
//
// Writing. Compact, no white space and no line feed; object keys in ascending byte order (the
// later of duplicate keys wins); strings escape '"', '\', control characters, '<', '>', '&',
// U+2028 and U+2029, and replace every byte that is not valid UTF-8 by U+FFFD; numbers in the
// shortest form that reads back to the same double, plainly when the value is 0 or its
// magnitude lies in [1e-6, 1e21), otherwise with an exponent ("1e+21", "1.5e-7").
//
// Ownership and threads. A Document owns an arena holding every string, array and object of
// its values; a Value is a 16-byte handle into that arena and is valid as long as its
// Document lives (moving the Document keeps it valid). A Document and its values may be read
// from any number of threads at once; changing a Document (String, Set, New*) needs exclusive
// access. Each thread keeps up to 16 MiB of the memory of documents it destroyed, for the next
// ones it parses. The free functions keep no other state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"

namespace tp::json {

// Arrays and objects may nest this deep, and no deeper, in what is read and what is written.
inline constexpr size_t kMaxDepth = 10000;

enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct Member;

class Value {
 public:
  // The null value.
  Value() : u_{.number = 0}, tag_(static_cast<uint64_t>(Type::kNull)) {}

  static Value Bool(bool b) {
    Value v;
    v.u_.boolean = b;
    v.tag_ = static_cast<uint64_t>(Type::kBool);
    return v;
  }
  // Any double may be held; the writer refuses NaN and infinities.
  static Value Number(double d) {
    Value v;
    v.u_.number = d;
    v.tag_ = static_cast<uint64_t>(Type::kNumber);
    return v;
  }

  Type type() const { return static_cast<Type>(tag_ & kTypeMask); }
  bool IsNull() const { return type() == Type::kNull; }

  // The boolean; false for any other type.
  bool AsBool() const { return type() == Type::kBool && u_.boolean; }
  // The number; 0 for any other type.
  double AsNumber() const { return type() == Type::kNumber ? u_.number : 0; }
  // The text (UTF-8 when it came from the reader); empty for any other type.
  std::string_view AsString() const {
    return type() == Type::kString ? std::string_view(u_.chars, size()) : std::string_view();
  }
  // The elements of an array; empty for any other type.
  std::span<const Value> AsArray() const {
    return type() == Type::kArray ? std::span<const Value>(u_.values, size())
                                  : std::span<const Value>();
  }
  // The members of an object, sorted by key unless read in ObjectMode::kAsWritten; empty for
  // any other type.
  std::span<const Member> AsObject() const;

  // The value of the member named `key` (the later one when the key is repeated), or nullptr
  // when there is none or this is not an object. Sorted objects are searched by bisection.
  const Value* Find(std::string_view key) const;

  // True for an object whose members are sorted by key with no key repeated: the form the
  // default reader, Set and NewObject produce. The writer sorts other objects as it goes.
  bool IsSortedObject() const { return type() == Type::kObject && (tag_ & kSorted) != 0; }

 private:
  friend class Builder;

  static constexpr uint64_t kTypeMask = 0x7;
  // Object: members sorted by key, each key once.
  static constexpr uint64_t kSorted = 0x8;
  // String: valid UTF-8 with nothing the writer escapes, so it is written as it stands.
  static constexpr uint64_t kVerbatim = 0x10;
  // String: the escaped text it was read from is exactly what the writer would produce, and
  // where that text lies is kept just before the string's bytes.
  static constexpr uint64_t kEscaped = 0x20;
  static constexpr int kSizeShift = 8;

  size_t size() const { return static_cast<size_t>(tag_ >> kSizeShift); }

  static Value Make(Type t, uint64_t flags, size_t n) {
    Value v;
    v.tag_ = static_cast<uint64_t>(t) | flags | (static_cast<uint64_t>(n) << kSizeShift);
    return v;
  }

  union {
    double number;
    bool boolean;
    const char* chars;
    const Value* values;
    const Member* members;
  } u_;
  // Type in the low 3 bits, flags above, element or byte count in the upper 56 bits.
  uint64_t tag_;
};

struct Member {
  std::string_view key;
  Value value;
};

inline std::span<const Member> Value::AsObject() const {
  return type() == Type::kObject ? std::span<const Member>(u_.members, size())
                                 : std::span<const Member>();
}

enum class ObjectMode {
  kSorted,     // members sorted by key; a repeated key keeps its later value
  kAsWritten,  // members in input order, repeated keys included
};

class Arena;

class Document {
 public:
  // A document whose root is null.
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Reads `text` as exactly one JSON value. The document copies what it keeps, so `text` may
  // be freed afterwards. Errors read like "invalid character 'x' looking for beginning of
  // value" or "unexpected end of JSON input".
  static Result<Document> Parse(std::string_view text, ObjectMode mode = ObjectMode::kSorted);

  Value& root() { return root_; }
  const Value& root() const { return root_; }

  // The memory the document holds: its arena's blocks and the arrays it adopted.
  std::size_t MemoryUsed() const;

  // A string value holding a copy of `s` (any bytes; the writer replaces invalid UTF-8).
  Value String(std::string_view s);

  // The elements of `array`, writable, for changing them in place (stamping each event of a
  // batch). `array` must belong to this document; empty when it is not an array.
  std::span<Value> MutableArray(const Value& array);

  // Sets the member `key` of `object` to `v`. In a sorted object the member is replaced, or
  // inserted in key order; in an as-written object the last member with that key is replaced,
  // or the member is appended. A replacement is seen through every handle to the object, an
  // insertion only through `object`. The key is copied; `v` and `object` must belong to this
  // document. A value that is not an object is left unchanged.
  void Set(Value& object, std::string_view key, Value v);

  // A sorted object with copies of the given keys; of repeated keys the later member wins.
  // The member values must belong to this document (or be scalars).
  Value NewObject(std::span<const Member> members);
  // An array of the given values, which must belong to this document (or be scalars).
  Value NewArray(std::span<const Value> values);

 private:
  friend class Builder;
  std::unique_ptr<Arena> arena_;
  Value root_;
};

// Frees the memory of destroyed documents that the calling thread keeps for its next ones
// (for a server gone quiet, to give memory back to the system).
void ReleaseThreadCache();

// Appends `s` as a quoted JSON string, escaped as the module header describes.
void AppendString(std::string& out, std::string_view s);
// Appends `encoded`, text that this module's writer produced (a whole value, or several),
// as a JSON string: the same bytes as AppendString(out, encoded), faster, as only quotes and
// backslashes are looked at. The writer's output holds nothing else that needs escaping:
// valid UTF-8, no control characters, and '<', '>', '&', U+2028 and U+2029 escaped.
void AppendEncodedAsString(std::string& out, std::string_view encoded);
// Appends `v` in the shortest form that reads back to the same double. NaN and infinities
// are errors ("json: unsupported value: NaN") and leave `out` unchanged.
Error AppendNumber(std::string& out, double v);
// Appends the whole value. On error (a NaN or infinite number, nesting deeper than kMaxDepth)
// `out` is left as it was.
Error Append(std::string& out, const Value& v);
// The text of `v`, as Append writes it.
Result<std::string> Encode(const Value& v);

// A member that AppendWithMembers writes into an object.
struct MemberOverride {
  std::string_view key;
  Value value;
  // Set only where the object has no member of this key at all; otherwise the object's own
  // member is replaced.
  bool only_if_absent = false;
};

// Appends `object` as Append would write it after Document::Set of every override (of those
// only_if_absent, only where Find(key) finds nothing), without changing the object: the
// members of a batch's events are stamped on their way out. `overrides` must be sorted by key
// in ascending byte order with no key twice; their keys may be any text, their values must be
// scalars or belong to a document. Sorted objects (as the reader makes them) are merged as
// they are written; others are sorted first. A value that is not an object is written as
// Append writes it. On error `out` is left as it was.
Error AppendWithMembers(std::string& out, const Value& object,
                        std::span<const MemberOverride> overrides);

// A hand-built body: Begin/End pairs and values with the commas and colons put in for the
// caller. Keys are written in the order given, so the caller writes them in ascending byte
// order. Nesting is the caller's duty; the writer does not check it.
// "*out" must outlive the Writer, which appends to it.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next member; a value must follow.
  void Key(std::string_view key);
  void String(std::string_view s);
  // String for text this writer produced (see AppendEncodedAsString).
  void EncodedAsString(std::string_view encoded);
  // A NaN or infinite number writes nothing and returns the error.
  Error Number(double v);
  void Bool(bool b);
  void Null();
  // Text that is already JSON, written as one value.
  void Raw(std::string_view json);
  // A whole value, as Append writes it; on error nothing is written.
  Error Write(const json::Value& v);

 private:
  void Separate();

  std::string& out_;
  bool need_comma_ = false;
};

// Whether the object member `member` belongs to the record field `field`: equal bytes, or
// equal when ASCII letters are compared without case, U+017F (long s) counts as 's' and
// U+212A (Kelvin sign) as 'k'. '-' and '_' are ordinary characters.
bool KeyMatches(std::string_view member, std::string_view field);

}  // namespace tp::json
