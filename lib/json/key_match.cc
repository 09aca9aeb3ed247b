#include "lib/json/json.h"
#include "lib/text/text.h"

namespace tp::json {

namespace {

// One unit of a name for comparison: an ASCII letter folded to lower case, the two non-ASCII
// characters whose simple case folding is an ASCII letter turned into that letter, and any
// other byte as itself (offset by 256 when it is not ASCII, so it can never equal a folded
// letter).
int NextUnit(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return static_cast<unsigned char>(text::LowerAscii(static_cast<char>(c)));
  }
  std::string_view rest = s.substr(i);
  if (rest.starts_with("\xC5\xBF")) {  // U+017F LATIN SMALL LETTER LONG S
    i += 2;
    return 's';
  }
  if (rest.starts_with("\xE2\x84\xAA")) {  // U+212A KELVIN SIGN
    i += 3;
    return 'k';
  }
  ++i;
  return 256 + c;
}

}  // namespace

// The long s and Kelvin sign folds look odd but are kept: configuration files that rely on
// them must keep loading (see "Kept conventions" in docs/architecture.md).
bool KeyMatches(std::string_view member, std::string_view field) {
  if (member == field) {
    return true;
  }
  size_t i = 0;
  size_t j = 0;
  while (i < member.size() && j < field.size()) {
    if (NextUnit(member, i) != NextUnit(field, j)) {
      return false;
    }
  }
  return i == member.size() && j == field.size();
}

}  // namespace tp::json
