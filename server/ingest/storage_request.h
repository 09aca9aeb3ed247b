// What the two storage writers share: an HTTP client of their own for one base URL, and the
// rules for what a failed storage request says.
//
// A StorageEndpoint is made once per writer, before serving starts, and never changed; its
// client is safe for concurrent use, so any number of handlers send through it at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/error/error.h"
#include "lib/httpclient/httpclient.h"

namespace tp::ingest {

class StorageEndpoint {
 public:
  // An endpoint at `base_url`, used exactly as written (request paths are appended to it),
  // with connections of its own on each of `executors` (see httpclient::Client).
  static Result<StorageEndpoint> Open(std::span<const boost::asio::any_io_executor> executors,
                                      std::string base_url, std::chrono::milliseconds timeout);
  // An endpoint that sends nothing (`http` null), for stand-in writers.
  StorageEndpoint(std::string base_url, std::unique_ptr<httpclient::Client> http)
      : base_url_(std::move(base_url)), http_(std::move(http)) {}

  const std::string& base_url() const { return base_url_; }

  // Sends `req` to the base URL followed by `path`. When no answer arrives the error is the
  // client's own for a request it refused as malformed (its text names the URL's fault), else
  // "<context>: <cause>". Any status is an answer: the caller judges it.
  boost::asio::awaitable<Result<httpclient::Response>> Send(std::string_view path,
                                                            httpclient::Request req,
                                                            std::string_view context) const;

 private:
  std::string base_url_;
  std::unique_ptr<httpclient::Client> http_;
};

// `b` when it holds at most `n` bytes, else its first `n` bytes and "...(truncated)".
std::string Truncate(std::string_view b, std::size_t n);

// "<what> returned <status text>", and ": " with the answer's body cut at `body_limit` bytes
// when `body_limit` is not 0.
Error ReturnedError(std::string_view what, const httpclient::Response& res,
                    std::size_t body_limit);

}  // namespace tp::ingest
