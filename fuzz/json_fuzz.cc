// libFuzzer target for the JSON reader. Whatever the reader accepts must be written, read back
// to the same value, and written again to the same bytes; both object modes must agree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/json.h"

namespace {

using tp::json::Document;
using tp::json::ObjectMode;
using tp::json::Type;
using tp::json::Value;

void Check(bool ok, const char* what) {
  if (!ok) {
    __builtin_trap();
  }
  (void)what;
}

// Same types, same bytes, numbers bit for bit, members in the same order. Iterative: values
// nest up to ten thousand levels.
bool Same(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> todo = {{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->type() != y->type()) {
      return false;
    }
    switch (x->type()) {
      case Type::kNull:
        break;
      case Type::kBool:
        if (x->AsBool() != y->AsBool()) {
          return false;
        }
        break;
      case Type::kNumber: {
        double p = x->AsNumber();
        double q = y->AsNumber();
        if (std::memcmp(&p, &q, sizeof p) != 0) {
          return false;
        }
        break;
      }
      case Type::kString:
        if (x->AsString() != y->AsString()) {
          return false;
        }
        break;
      case Type::kArray: {
        auto p = x->AsArray();
        auto q = y->AsArray();
        if (p.size() != q.size()) {
          return false;
        }
        for (size_t i = 0; i < p.size(); ++i) {
          todo.emplace_back(&p[i], &q[i]);
        }
        break;
      }
      case Type::kObject: {
        auto p = x->AsObject();
        auto q = y->AsObject();
        if (p.size() != q.size()) {
          return false;
        }
        for (size_t i = 0; i < p.size(); ++i) {
          if (p[i].key != q[i].key) {
            return false;
          }
          todo.emplace_back(&p[i].value, &q[i].value);
        }
        break;
      }
    }
  }
  return true;
}

// A copy of `v` made through the document's public building calls, so that its strings carry
// none of what the reader learnt about them (the writer then escapes every one afresh).
// Iterative, like `same`.
Value Rebuild(Document& dst, const Value& v) {
  struct Frame {
    const Value* src;
    size_t next = 0;
    std::vector<Value> values;
  };
  std::vector<Frame> stack;
  Value done;
  const Value* cur = &v;
  for (;;) {
    if (cur != nullptr) {
      switch (cur->type()) {
        case Type::kString:
          done = dst.String(cur->AsString());
          break;
        case Type::kArray:
        case Type::kObject:
          stack.push_back(Frame{cur, 0, {}});
          cur = nullptr;
          continue;
        default:
          done = *cur;
      }
      cur = nullptr;
    } else {
      Frame& f = stack.back();
      size_t n = f.src->type() == Type::kArray ? f.src->AsArray().size() : f.src->AsObject().size();
      if (f.next < n) {
        cur = f.src->type() == Type::kArray ? &f.src->AsArray()[f.next]
                                            : &f.src->AsObject()[f.next].value;
        ++f.next;
        continue;
      }
      if (f.src->type() == Type::kArray) {
        done = dst.NewArray(f.values);
      } else {
        std::vector<tp::json::Member> members;
        for (size_t i = 0; i < n; ++i) {
          members.push_back({f.src->AsObject()[i].key, f.values[i]});
        }
        done = dst.NewObject(members);
      }
      stack.pop_back();
    }
    if (stack.empty()) {
      return done;
    }
    stack.back().values.push_back(done);
  }
}

// Writer output (a Loki line) quoted by the fast path and by full escaping: the same bytes.
bool QuotedBothWays(std::string_view encoded) {
  std::string fast = "x";
  std::string full = "x";
  tp::json::AppendEncodedAsString(fast, encoded);
  tp::json::AppendString(full, encoded);
  return fast == full;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  tp::Result<Document> doc = Document::Parse(text);
  tp::Result<Document> written = Document::Parse(text, ObjectMode::kAsWritten);
  Check(doc.ok() == written.ok(), "modes agree on acceptance");
  if (doc.ok()) {
    tp::Result<std::string> once = tp::json::Encode(doc->root());
    Check(once.ok(), "accepted value encodes");
    tp::Result<Document> again = Document::Parse(*once);
    Check(again.ok(), "encoded text reads back");
    Check(Same(doc->root(), again->root()), "read back to the same value");
    tp::Result<std::string> twice = tp::json::Encode(again->root());
    Check(twice.ok() && *twice == *once, "encodes to the same bytes");
    tp::Result<std::string> from_written = tp::json::Encode(written->root());
    Check(from_written.ok() && *from_written == *once, "as-written object writes the same");
    Document fresh;
    tp::Result<std::string> escaped_afresh = tp::json::Encode(Rebuild(fresh, doc->root()));
    Check(escaped_afresh.ok() && *escaped_afresh == *once, "shortcuts write what escaping does");
    Check(QuotedBothWays(*once), "writer output quoted fast as escaping does");
  }

  // Any bytes as a string: written, read back, written again to the same text.
  std::string quoted;
  tp::json::AppendString(quoted, text);
  tp::Result<Document> str = Document::Parse(quoted);
  Check(str.ok() && str->root().type() == Type::kString, "quoted text reads back");
  std::string requoted;
  tp::json::AppendString(requoted, str->root().AsString());
  Check(requoted == quoted, "quoted text is stable");
  Check(QuotedBothWays(quoted), "writer output quoted fast as escaping does");
  return 0;
}
