// The request and answer helpers of the platform's HTTP server: reading a request's headers
// and body (against the memory budget), and the plain answers handlers give.
#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/http/server.h"
#include "lib/text/text.h"

namespace tp::http {

namespace {

// Looks like text when it holds no bytes that text never contains; enough for the short
// bodies this server writes.
bool LooksLikeText(std::string_view body) {
  for (unsigned char c : body) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (text::EqualFoldAscii(key, name)) {
      return value;
    }
  }
  return {};
}

std::optional<std::uint64_t> Request::DeclaredLength() const {
  std::string_view text = Header("Content-Length");
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    unsigned digit = static_cast<unsigned>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    n = n * 10 + digit;
  }
  return n;
}

boost::asio::awaitable<void> Request::Reserve(std::size_t bytes) {
  if (memory_.TryReserve(bytes)) {
    co_return;
  }
  if (body_ != nullptr) {
    body_->PauseLimits();
  }
  co_await memory_.Reserve(bytes);
  if (body_ != nullptr) {
    body_->ResumeLimits();
  }
}

boost::asio::awaitable<Result<std::string>> Request::ReadBody(std::size_t limit) {
  std::string out;
  if (body_ == nullptr) {
    co_return out;
  }
  // A declared length is reserved whole before reading; a body of unknown length a step at a
  // time, each step before it is read.
  constexpr std::size_t kStep = 256 * 1024;
  const std::optional<std::uint64_t> declared = DeclaredLength();
  if (declared) {
    const auto whole = static_cast<std::size_t>(std::min<std::uint64_t>(*declared, limit));
    co_await Reserve(whole);
    // The string gets the room that was counted, once: grown by doubling as pieces arrive it
    // would take up to twice that.
    out.reserve(whole);
    Error err = co_await body_->Read(out, limit);
    if (!err.ok()) {
      co_return err;
    }
    co_return out;
  }
  // Here the string's room is what counts: it grows by up to twice its size at a time, and
  // what it was given is what the request holds until it ends.
  std::size_t counted = 0;
  for (;;) {
    const std::size_t want = out.size() + std::min(kStep, limit - out.size());
    if (want > out.capacity()) {
      const std::size_t most = std::max(want, 2 * out.capacity());
      co_await Reserve(most - counted);
      out.reserve(want);
      Release(most - std::min(most, out.capacity()));
      counted = std::min(most, out.capacity());
    }
    Error err = co_await body_->Read(out, want);
    if (!err.ok()) {
      co_return err;
    }
    if (out.size() < want || out.size() >= limit) {
      co_return out;
    }
  }
}

Response PlainTextError(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body.reserve(message.size() + 1);
  r.body.append(message).push_back('\n');
  return r;
}

Response Text(int status, std::string body) {
  Response r;
  r.status = status;
  if (!body.empty()) {
    r.headers.emplace_back("Content-Type", LooksLikeText(body) ? "text/plain; charset=utf-8"
                                                               : "application/octet-stream");
  }
  r.body = std::move(body);
  return r;
}

}  // namespace tp::http
