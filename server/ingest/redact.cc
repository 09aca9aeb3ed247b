#include "server/ingest/redact.h"

#include <utility>

namespace tp::ingest {

namespace {

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// The password in `userinfo@...` starting at `start`, where the user information ends at the
// last '@' of `text` (so a password may hold '@').
std::pair<std::size_t, std::size_t> PasswordBefore(std::string_view text, std::size_t start) {
  std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) {
    return {std::string_view::npos, 0};
  }
  std::size_t colon = text.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) {
    return {std::string_view::npos, 0};
  }
  return {start + colon + 1, at - start - colon - 1};
}

// The position and length of the password in `url`, or npos. Configured URLs are redacted
// whatever their shape, since a log line must never show a password: with or without a
// scheme, with a bare "//", and when the password holds characters that end an authority.
std::pair<std::size_t, std::size_t> PasswordSpan(std::string_view url) {
  std::size_t start = 0;
  if (std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    start = scheme + 3;
  } else if (url.starts_with("//")) {
    start = 2;
  }
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (authority.find('@') != std::string_view::npos) {
    return PasswordBefore(url.substr(0, start + authority.size()), start);
  }
  // No user information before the first '/', '?' or '#': unless what stands there cannot be
  // a host and port ("user:pa/ss@host"), that is all.
  std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos || AllDigits(authority.substr(colon + 1))) {
    return {std::string_view::npos, 0};
  }
  return PasswordBefore(url, start);
}

}  // namespace

std::string RedactURL(std::string_view url) {
  auto [pos, len] = PasswordSpan(url);
  std::string out(url);
  if (pos != std::string_view::npos) {
    out.replace(pos, len, "xxxxx");
  }
  return out;
}

std::string RedactSecret(std::string_view text, std::string_view url) {
  auto [pos, len] = PasswordSpan(url);
  std::string out(text);
  if (pos == std::string_view::npos || len == 0) {
    return out;
  }
  std::string_view secret = url.substr(pos, len);
  for (std::size_t at = out.find(secret); at != std::string::npos;
       at = out.find(secret, at + 5)) {
    out.replace(at, secret.size(), "xxxxx");
  }
  return out;
}

}  // namespace tp::ingest
