// Small text helpers shared by the programs' messages.
#pragma once

#include <string>
#include <string_view>

namespace tp::text {

// A double-quoted string with backslash escapes, the %q of the messages: \a \b \f \n \r \t
// \v \\ \" for those characters, \xNN for bytes that are not valid UTF-8, \u00NN / \uNNNN /
// \UNNNNNNNN for other non-printable characters; printable characters, non-ASCII ones
// included, stand as they are.
std::string Quote(std::string_view s);

// `s` without leading and trailing Unicode white space (ASCII blanks and controls \t \n \v \f
// \r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

}  // namespace tp::text
