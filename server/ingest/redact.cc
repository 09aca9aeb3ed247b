#include "server/ingest/redact.h"

namespace tp::ingest {

namespace {

// The position and length of the password in `url`, or npos.
std::pair<std::size_t, std::size_t> passwordSpan(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return {std::string_view::npos, 0};
  }
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return {std::string_view::npos, 0};
  }
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) {
    return {std::string_view::npos, 0};
  }
  return {start + colon + 1, at - colon - 1};
}

}  // namespace

std::string redactURL(std::string_view url) {
  auto [pos, len] = passwordSpan(url);
  std::string out(url);
  if (pos != std::string_view::npos) {
    out.replace(pos, len, "xxxxx");
  }
  return out;
}

std::string redactSecret(std::string_view text, std::string_view url) {
  auto [pos, len] = passwordSpan(url);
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
