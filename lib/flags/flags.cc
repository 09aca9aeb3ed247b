/*
 * Implements FlagSet and its integer reader. Each definer builds a heap Flag, appends it to flags_
 * in definition order and returns the address of its value field. Parse walks the arguments left
 * to right and finds each name with Find. It writes the value into that field and, on every
 * return, copies the arguments from where it stopped into rest_. Integers go through ParseInt64,
 * which strips the sign and leaves the digits to ParseMagnitude and UnderscoreOk. PrintUsage also
 * runs from Parse on help and on errors.
 */
#include "lib/flags/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "lib/text/text.h"

namespace tp::flags {

namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// ORs in bit 32 ('x' - 'X'): capitals become lowercase, digits and lowercase letters keep their
// value, and only letters end up in 'a'..'z'.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits (a base prefix counts as a digit), as in the
// language's integer literals.
bool UnderscoreOk(std::string_view s) {
  // `saw` is the class of the last character: '^' before any, '0' for a digit or prefix, '_' for
  // an underscore, '!' for anything else, which is left for ParseMagnitude to reject.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  bool hex = false;
  // With a prefix, "0x_1F" passes because the prefix counts as a digit; "0_17" has none, but its
  // leading 0 is a digit anyway.
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  return saw != '_';
}

enum class Status { kOk, kSyntax, kRange };

// Reads the magnitude with the base taken from the prefix. A range failure is reported as
// soon as the value overflows, before later characters are looked at.
Status ParseMagnitude(std::string_view s, uint64_t* out) {
  if (s.empty()) {
    return Status::kSyntax;
  }
  const std::string_view whole = s;
  uint64_t base = 10;
  // A leading 0 picks the base: b, o or x followed by at least one character gives 2, 8 or 16, and
  // anything else means octal with only the 0 dropped. So "0" is octal with no digits left and
  // reads as 0, while "0x" fails on 'x' as digit 33.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Any n at or above cutoff overflows when multiplied by base. For base 10, cutoff is
  // 1844674407370955162; just below it the product still fits, but adding the digit may wrap,
  // which the n1 < n test catches.
  const uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    uint64_t d = 0;
    // Underscores add nothing to the value and are judged only after the loop, so an overflow is
    // reported before a misplaced underscore.
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return Status::kSyntax;
    }
    if (d >= base) {
      return Status::kSyntax;
    }
    if (n >= cutoff) {
      return Status::kRange;
    }
    n *= base;
    const uint64_t n1 = n + d;
    if (n1 < n) {
      return Status::kRange;
    }
    n = n1;
  }
  if (underscores && !UnderscoreOk(whole)) {
    return Status::kSyntax;
  }
  *out = n;
  return Status::kOk;
}

}  // namespace

// One defined flag: `kind` says which value field is in use, and `default_text` lets PrintUsage
// decide whether to show the default.
struct FlagSet::Flag {
  enum class Kind { kString, kInt64, kBool };

  std::string name;
  std::string usage;
  Kind kind = Kind::kString;
  std::string default_text;
  std::string string_value;
  int64_t int_value = 0;
  bool bool_value = false;
};

int ExitStatus(Outcome outcome) { return outcome == Outcome::kError ? 2 : 0; }

bool ParseInt64(const std::string& text, int64_t* out, std::string* why) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  const Status status = ParseMagnitude(s, &magnitude);
  if (status == Status::kSyntax) {
    *why = kParseError;
    return false;
  }
  // 2^63 fits only when negated: "-9223372036854775808" gives INT64_MIN, while
  // "9223372036854775808" is out of range.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (status == Status::kRange || (!negative && magnitude >= kCutoff) ||
      (negative && magnitude > kCutoff)) {
    *why = kRangeError;
    return false;
  }
  // -2^63 has no positive counterpart, so negate in unsigned arithmetic.
  *out = negative ? static_cast<int64_t>(uint64_t{0} - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::~FlagSet() = default;

std::string* FlagSet::String(std::string name, std::string default_value, std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->kind = Flag::Kind::kString;
  flag->default_text = default_value;
  flag->string_value = std::move(default_value);
  flag->name = std::move(name);
  flag->usage = std::move(usage);
  // Points into the heap Flag, which stays put as flags_ grows because only the unique_ptr moves;
  // it is taken before `flag` is moved away.
  std::string* value = &flag->string_value;
  Add(std::move(flag));
  return value;
}

int64_t* FlagSet::Int64(std::string name, int64_t default_value, std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->kind = Flag::Kind::kInt64;
  // A zero default becomes "0", the text PrintUsage checks to leave the default out.
  flag->default_text = std::to_string(default_value);
  flag->int_value = default_value;
  flag->name = std::move(name);
  flag->usage = std::move(usage);
  int64_t* value = &flag->int_value;
  Add(std::move(flag));
  return value;
}

bool* FlagSet::Bool(std::string name, bool default_value, std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->kind = Flag::Kind::kBool;
  flag->default_text = default_value ? "true" : "false";
  flag->bool_value = default_value;
  flag->name = std::move(name);
  flag->usage = std::move(usage);
  bool* value = &flag->bool_value;
  Add(std::move(flag));
  return value;
}

void FlagSet::Add(std::unique_ptr<Flag> flag) {
  if (Find(flag->name) != nullptr) {
    // Defining a flag twice is a programming error, never a matter of input.
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), flag->name.c_str());
    std::abort();
  }
  flags_.push_back(std::move(flag));
}

FlagSet::Flag* FlagSet::Find(const std::string& name) const {
  for (const auto& flag : flags_) {
    if (flag->name == name) {
      return flag.get();
    }
  }
  return nullptr;
}

Outcome FlagSet::ParseCommandLine(std::span<const std::string> argv, std::ostream& out) {
  // Only argv[0] is dropped; an empty argv parses nothing and returns kOk.
  return Parse(argv.empty() ? argv : argv.subspan(1), out);
}

Outcome FlagSet::Parse(std::span<const std::string> args, std::ostream& out) {
  size_t i = 0;
  // `fail` reads `i` by reference, so rest_ starts where parsing stood: at a badly written flag,
  // or after an undefined flag or a rejected value.
  const auto fail = [&](const std::string& line) {
    out << line << '\n';
    PrintUsage(out);
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return Outcome::kError;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      break;
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      // Only this first bare "--" is consumed; a later one goes to rest_.
      if (arg.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;
    bool has_value = false;
    std::string value;
    // The name's first character cannot be "=", so the search starts after it.
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      // Help counts only when no flag has that name, and it counts even with a value, as in
      // "-h=1"; rest_ starts after it.
      if (name == "help" || name == "h") {
        PrintUsage(out);
        rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A switch never takes the next argument; without "=" it becomes true.
    if (flag->kind == Flag::Kind::kBool) {
      if (!has_value) {
        flag->bool_value = true;
        continue;
      }
      if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
          value == "True") {
        flag->bool_value = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" ||
                 value == "FALSE" || value == "False") {
        flag->bool_value = false;
      } else {
        return fail("invalid boolean value " + text::Quote(value) + " for -" + name + ": " +
                    std::string(kParseError));
      }
      continue;
    }
    // Without "=", the next argument is the value whatever it looks like: "-hosts -days" sets
    // hosts to "-days".
    if (!has_value && i < args.size()) {
      value = args[i];
      ++i;
      has_value = true;
    }
    if (!has_value) {
      return fail("flag needs an argument: -" + name);
    }
    if (flag->kind == Flag::Kind::kString) {
      flag->string_value = value;
    } else {
      int64_t parsed = 0;
      std::string why;
      if (!ParseInt64(value, &parsed, &why)) {
        return fail("invalid value " + text::Quote(value) + " for flag -" + name + ": " + why);
      }
      flag->int_value = parsed;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

void FlagSet::PrintUsage(std::ostream& out) const {
  std::string text = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const auto& flag : flags_) {
    sorted.push_back(flag.get());
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* flag : sorted) {
    // A name in back quotes inside the usage text replaces the type word.
    std::string usage = flag->usage;
    std::string type_word = flag->kind == Flag::Kind::kString  ? "string"
                            : flag->kind == Flag::Kind::kInt64 ? "int"
                                                               : "";
    // Only the first pair of back quotes counts, and a lone quote changes nothing; a switch with
    // quoted text gets a type word too.
    if (const size_t open = usage.find('`'); open != std::string::npos) {
      if (const size_t close = usage.find('`', open + 1); close != std::string::npos) {
        type_word = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + type_word + usage.substr(close + 1);
      }
    }
    text += "  -" + flag->name;
    if (!type_word.empty()) {
      text += ' ';
      text += type_word;
    }
    // A one-letter flag without a type word keeps its usage on the same line.
    text += type_word.empty() && flag->name.size() == 1 ? "\t" : "\n    \t";
    // Every newline in the usage text gets the same indentation, so later lines line up under the
    // first.
    for (const char c : usage) {
      text += c;
      if (c == '\n') {
        text += "    \t";
      }
    }
    // A default is shown only when it is not the type's zero: quoted for strings, as written for
    // integers, and for switches only when true.
    if (flag->kind == Flag::Kind::kString && !flag->default_text.empty()) {
      text += " (default " + text::Quote(flag->default_text) + ")";
    } else if (flag->kind == Flag::Kind::kInt64 && flag->default_text != "0") {
      text += " (default " + flag->default_text + ")";
    } else if (flag->kind == Flag::Kind::kBool && flag->default_text == "true") {
      text += " (default true)";
    }
    text += '\n';
  }
  out << text;
}

}  // namespace tp::flags
