// URLs as the program may print them: a password in the user information is replaced by
// "xxxxx", so no log line or message ever shows it.
#pragma once

#include <string>
#include <string_view>

namespace tp::ingest {

// "https://user:secret@host/" -> "https://user:xxxxx@host/"; anything else unchanged.
std::string RedactURL(std::string_view url);

// `text` with every occurrence of the password of `url` replaced by "xxxxx" (for error
// texts that a library may have built from the URL).
std::string RedactSecret(std::string_view text, std::string_view url);

}  // namespace tp::ingest
