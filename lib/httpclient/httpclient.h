// Asynchronous HTTP client for the storage writers.
//
// A Client sends one request per Do() and returns the answer's status, status text and body.
// One time limit covers the whole exchange: connecting, sending, waiting for the answer and
// reading its body. Connections are kept alive and reused between requests (up to 256 idle
// ones, each idle for at most two minutes); proxies come from the standard environment
// variables (http_proxy, https_proxy, all_proxy, no_proxy and their upper-case forms, except
// HTTP_PROXY, which is ignored on purpose so that a CGI-style "Proxy:" request header can
// never choose the proxy); server certificates are verified against the system's trusted
// roots; user information in a URL is sent as Basic authentication.
//
// Threads: Do() may be called from any thread or strand, concurrently; every request runs on
// a strand owned by the client (one per executor it was made with), so no thread ever blocks
// on a request and any number of requests may be in flight. Do() completes on the executor of
// the awaiting coroutine.
//
// Ownership: the caller owns the Client. A Client holds its idle connections until it is
// destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/error/error.h"

namespace tp::httpclient {

// The time limit passed before an answer arrived.
inline constexpr ErrorKind kTimeout{"timeout"};
// The request could not be formed: a URL that does not parse or names a scheme other than
// http and https, a method that is not a token, a header that is not a valid field, a body on
// a HEAD request.
inline constexpr ErrorKind kInvalidRequest{"invalid request"};
// The request was abandoned: its awaiting operation was cancelled or the client was
// destroyed.
inline constexpr ErrorKind kCanceled{"canceled"};

// A request body made while it is sent, for bodies too large to be held whole.
//
// The client pulls the body piece by piece. Pieces up to kWholeBodyLimit are taken at once:
// a body that ends within them goes out exactly as Request::body would (with Content-Length,
// a small one in the same write as the head). A longer body goes out as it is made: with
// chunked transfer encoding over HTTP/1.1, as DATA frames over HTTP/2. After those first
// bytes the client asks for the next piece only once the connection has taken the last one
// whole, so the producer is never more than kWholeBodyLimit and one piece ahead of what was
// sent (curl's upload buffer and the socket's hold the rest).
//
// Threads: Next() is called on the thread that runs Do() (for the first pieces) and then on
// the client's strand for that caller (the caller's own I/O thread when the client was made
// for the server's threads), never two calls at once; the producer needs no lock as long as
// the awaiting caller leaves it alone. Ownership: the request holds the producer until the
// exchange has ended; whatever the producer reads must live that long.
class BodyProducer {
 public:
  virtual ~BodyProducer() = default;
  // The next piece of the body, valid until the next call; an empty piece ends the body. An
  // error fails the request with that error; a body already on its way is cut off, so the
  // server never sees it complete.
  virtual Result<std::string_view> Next() = 0;
};

// The largest produced body that is sent whole, with its length.
inline constexpr std::size_t kWholeBodyLimit = std::size_t{1} << 20;

struct Request {
  // "POST", "PUT", "GET", ... sent as given.
  std::string method;
  // An http or https URL, sent as given; "user:password@" in it becomes Basic
  // authentication (percent-escapes in it are decoded first).
  std::string url;
  // Sent in this order. Besides these the request carries only what HTTP requires: Host,
  // Content-Length when there is a body (or the method is POST, PUT or PATCH), or
  // Transfer-Encoding for a produced body sent as it is made over HTTP/1.1, and Authorization
  // when the URL holds user information. A header given here with the same
  // name replaces the one the client would send.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as is; may be large and may be empty.
  std::string body;
  // False: the answer's body is read and dropped as it arrives (the connection stays
  // reusable) and Response::body stays empty.
  bool read_body = true;
  // When set, sent instead of `body`: a large body the caller keeps for another use, shared
  // rather than copied (the client holds it until the exchange has ended).
  std::shared_ptr<const std::string> shared_body = nullptr;

  // When set, the body comes from it instead of `body` and `shared_body` (see BodyProducer).
  std::shared_ptr<BodyProducer> producer = nullptr;

  // What is sent when there is no producer.
  std::string_view Body() const { return shared_body ? std::string_view(*shared_body) : body; }
};

struct Response {
  // The status code, for instance 404.
  int status = 0;
  // The code, a blank and the reason phrase the server sent ("418 Teapot Here"). When the
  // server sent no phrase, or the protocol has none (HTTP/2), the registered phrase for the
  // code ("404 Not Found"); for an unregistered code without a phrase, the code alone.
  std::string status_text;
  // The answer's body, or as much of it as arrived (see Client::Do).
  std::string body;
};

class Client {
 public:
  // A client whose requests run on a strand of `executor`. `timeout` limits each whole
  // exchange and must be positive.
  static Result<std::unique_ptr<Client>> New(boost::asio::any_io_executor executor,
                                             std::chrono::milliseconds timeout);
  // A client with connections of its own on each of `executors` (a server's I/O threads, one
  // context each). A request runs on the one whose execution context is that of the coroutine
  // awaiting it, so it never crosses threads; requests awaited anywhere else take them in
  // turn.
  static Result<std::unique_ptr<Client>> New(
      std::span<const boost::asio::any_io_executor> executors, std::chrono::milliseconds timeout);

  // Ends the requests in flight: each pending Do() completes with a kCanceled error once
  // the client's executor runs again. The client must be destroyed before the execution
  // context of its executor. When that is an io_context that was stopped (its threads
  // joined), the requests end at once, on the caller's thread, and the awaiting coroutines go
  // with the context.
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and waits for its answer without blocking the thread.
  //
  // An answer of any status is a Response, not an error. When no answer arrives (refused,
  // name lookup, proxy, TLS, time limit) the result is an Error whose message is the cause's
  // text; the time limit's carries kTimeout. Once the status line and headers have arrived,
  // a failure while the body is being read (the time limit included) still gives the
  // Response, with the body as far as it arrived. A request that cannot be formed gives a
  // kInvalidRequest error and nothing is sent; so does a producer's error in the first
  // kWholeBodyLimit bytes (its own error), while a later one ends the exchange with it, the
  // body cut off. Cancelling the awaiting operation (terminal or
  // partial cancellation) abandons the request and gives a kCanceled error.
  //
  // Safe to call concurrently from any thread.
  boost::asio::awaitable<Result<Response>> Do(Request request);

 private:
  class Impl;
  explicit Client(std::vector<std::shared_ptr<Impl>> impls);
  std::shared_ptr<Impl> Pick(const boost::asio::any_io_executor& caller);

  std::vector<std::shared_ptr<Impl>> impls_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace tp::httpclient
