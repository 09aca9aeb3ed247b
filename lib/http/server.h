// The HTTPS server of the platform library: HTTP/1.1 and HTTP/2 over TLS 1.2/1.3.
//
// A Server listens on one host:port address, offers "h2" and "http/1.1" in the TLS handshake
// and hands every request, whatever the protocol, to one Handler: a coroutine that gets the
// Request and returns the Response. Handlers run concurrently (each connection, and each
// HTTP/2 stream, on its own); a handler that awaits I/O does not hold an I/O thread.
//
// Around the handler the server enforces a read limit (request headers and body), a write
// limit (from the end of the request headers to the end of the answer: an answer that would
// finish later is not written and the connection, or the HTTP/2 stream, is closed), an idle
// limit for kept-alive connections, and a limit on the size of the request headers (431
// beyond it). Requests that cannot be parsed are answered 400 by the server itself. Answers
// get Date and Content-Length headers. A failed TLS handshake is logged through the
// process-wide logger as "http: TLS handshake error from <addr>: <cause>".
//
// ListenPlain opens the same server without TLS, HTTP/1.1 only: for an interface that only
// trusted peers reach (loopback, a private network), never for agents.
//
// Threads: the server owns one single-threaded io_context per I/O thread (`io_threads`, one
// per core by default) and spreads connections over them, and a pool of worker threads
// (`worker_threads`, one per core by default) for handlers' CPU work. Listen/Serve run on the
// caller's thread; Shutdown may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/error/error.h"
#include "lib/http/memory_budget.h"

namespace tp::http {

// Serve() returns an error of this kind after Shutdown().
inline constexpr ErrorKind kServerClosed{"http: Server closed"};
// Shutdown() returns an error of this kind when its deadline passed first.
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Where a request's body comes from; implemented by each protocol.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Appends body bytes to `out` until the body ends or `out` holds `limit` bytes.
  virtual boost::asio::awaitable<Error> Read(std::string& out, std::size_t limit) = 0;
  // Stops the request's read and write limits from running while the request waits for
  // memory (it reads nothing meanwhile), and starts them again, each moved later by the time
  // it stood still.
  virtual void PauseLimits() {}
  virtual void ResumeLimits() {}
};

// One request as the handler sees it. Valid until the handler's coroutine returns.
class Request {
 public:
  // `budget`, when given, is the server's memory budget that the request's work counts
  // against; it must outlive the request.
  Request(std::string method, std::string path, std::string query, Headers headers,
          std::string remote_addr, BodySource* body, MemoryBudget* budget = nullptr)
      : method_(std::move(method)),
        path_(std::move(path)),
        query_(std::move(query)),
        headers_(std::move(headers)),
        remote_addr_(std::move(remote_addr)),
        body_(body),
        memory_(budget) {}

  const std::string& method() const { return method_; }
  // The path, percent-decoded; routing uses it as is.
  const std::string& path() const { return path_; }
  // The raw query, without "?"; empty when there is none.
  const std::string& query() const { return query_; }
  const Headers& headers() const { return headers_; }
  const std::string& remote_addr() const { return remote_addr_; }

  // The first value of the header `name` (compared without letter case); empty when absent.
  std::string_view Header(std::string_view name) const;

  // The body length the client declared (Content-Length), when it declared one. A value too
  // large for 64 bits reads as the largest one.
  std::optional<std::uint64_t> DeclaredLength() const;

  // Reads the body until its end or until `limit` bytes were read, whichever comes first.
  // Nothing beyond `limit` is read. Fails when the peer goes away, the read limit passes or
  // the body is malformed on the wire. The bytes read count against the memory budget (see
  // Reserve) before they are read: while the budget is spent the client is not read from.
  boost::asio::awaitable<Result<std::string>> ReadBody(std::size_t limit);

  // Counts `bytes` more of the memory this request's work takes against the server's memory
  // budget, waiting while the budget has no room (see MemoryBudget); the read and write
  // limits stand still while it waits. Whatever is counted is given back when the request
  // ends, or earlier by Release.
  boost::asio::awaitable<void> Reserve(std::size_t bytes);
  void Release(std::size_t bytes) { memory_.Release(bytes); }
  // What the request counts against the budget now.
  std::size_t Reserved() const { return memory_.held(); }

 private:
  std::string method_;
  std::string path_;
  std::string query_;
  Headers headers_;
  std::string remote_addr_;
  BodySource* body_;
  MemoryBudget::Account memory_;
};

struct Response {
  int status = 200;
  Headers headers;  // Date and Content-Length are added by the server
  std::string body;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// The plain-text error answer: `message` and a newline, with "Content-Type: text/plain;
// charset=utf-8" and "X-Content-Type-Options: nosniff".
Response PlainTextError(int status, std::string_view message);

// An answer with a text body and the content type derived from it the way browsers sniff
// it, as a bare "ok" gets "text/plain; charset=utf-8".
Response Text(int status, std::string body);

// Exact-path, case-sensitive routing. A path that is not in clean form ("." or ".."
// elements, doubled slashes) is answered 301 with the clean path (query kept) before
// routing; an unknown path gets 404 "404 page not found".
class Router {
 public:
  void Handle(std::string path, Handler handler);
  boost::asio::awaitable<Response> Serve(Request& request) const;
  // As a Handler for the Server (the Router must outlive it).
  Handler AsHandler() const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// The clean form of an URL path: rooted, "." and ".." resolved, repeated slashes merged, a
// trailing slash kept.
std::string CleanPath(std::string_view path);

// The host and port of a listen address ("host:port", "[::1]:8443", ":8443"), as Listen reads
// them: a bracketed host loses its brackets; a numeric port must be 0..65535, a port given by
// name is resolved when listening. Fails with the error Listen gives ("listen tcp <address>:
// missing port in address", "... invalid port ..."); no name is resolved here.
struct ListenAddress {
  std::string host;  // empty: every local address
  std::string port;
};
Result<ListenAddress> ParseListenAddress(const std::string& address);

// What the server tells about its connections, for figures. Called on the connection's I/O
// thread, so an implementation can keep per-thread counts without locks; it must not block.
class ConnectionObserver {
 public:
  enum class Protocol { kHttp1, kHttp2 };
  virtual ~ConnectionObserver() = default;
  // A connection starts serving `protocol` (after the TLS handshake chose it); every Opened
  // is followed by one Closed with the same protocol when the connection object goes.
  virtual void Opened(Protocol protocol) = 0;
  virtual void Closed(Protocol protocol) = 0;
  // A TLS handshake failed (the line "http: TLS handshake error ..." was written).
  virtual void HandshakeFailed() = 0;
};

struct Options {
  std::string address;  // host:port; an empty host listens on every local address
  std::chrono::milliseconds read_timeout{30000};
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds idle_timeout{30000};
  std::size_t max_header_bytes = 1 << 20;
  // Bytes of request body buffered per HTTP/2 stream before its handler reads them.
  std::size_t max_body_buffer = (10 << 20) + 1;
  // The ceiling of the memory budget that request work counts against (see
  // Request::Reserve); 0 sets none.
  std::size_t memory_budget = 0;
  unsigned io_threads = 0;  // 0: one per core
  // Threads of the worker pool (see Server::workers); 0: one per core.
  unsigned worker_threads = 0;
  // Once the server has been quiet for `quiet_after` after a busy spell (with a memory
  // budget: no request work holds memory and none took any; without one: the thread started
  // no request), each I/O thread runs `on_quiet` (which may drop what the handlers keep for
  // the next requests on that thread) and gives the process's free memory back to the system.
  // Free memory is also given back every time 500 connections have closed since the most that
  // were open, busy or not. Zero turns both off.
  std::chrono::milliseconds quiet_after{2000};
  std::function<void()> on_quiet = nullptr;
  // Told about connections when set; must outlive the Server (connections end in its
  // destructor at the latest).
  ConnectionObserver* observer = nullptr;
};

class Server {
 public:
  // Builds a server; nothing is opened yet. The executors exist from here on, so clients
  // that answer on them (storage writers) can be created before serving starts.
  static std::unique_ptr<Server> New(Options options, Handler handler);
  ~Server();  // stops and joins the I/O threads; active connections are dropped

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // One executor per I/O thread, each of its own execution context; a connection and its
  // handlers run on one of them.
  std::vector<boost::asio::any_io_executor> executors() const;

  // Reads the PEM certificate chain and key (they must match) and binds the address.
  Error Listen(const std::string& cert_file, const std::string& key_file);
  // Binds the address for plain HTTP/1.1, without TLS.
  Error ListenPlain();
  // The end of the leaf certificate's validity, in Unix seconds, after Listen(); nothing
  // before it or after ListenPlain().
  std::optional<std::int64_t> CertificateNotAfter() const;
  // The bound port, after Listen().
  unsigned short Port() const;
  // The server's pool of worker threads, for CPU work that handlers hand off so that it does
  // not hold up the other connections of their I/O thread (co_spawn the work on it and
  // co_await the result with use_awaitable: the handler goes on on its own I/O thread). Work
  // still queued when the server stops is abandoned with the requests that wait for it; work
  // that runs is waited for. A server without threads of its own (the in-memory one of the
  // fuzz build) has none: an empty executor, and handlers then work inline.
  boost::asio::any_io_executor workers() const;
  // The memory budget of request work (for its figures, and for work that is not a request
  // to count against it); null when the options set none.
  MemoryBudget* memory_budget() const;
  // Accepts and serves until the listener fails or Shutdown() is called; then returns the
  // failure or an error of kind kServerClosed.
  Error Serve();
  // Listen() and Serve().
  Error ListenAndServeTLS(const std::string& cert_file, const std::string& key_file);

  // Stops accepting, closes idle connections and waits for active requests to finish, at
  // most until `deadline`; then returns an error of kind kDeadlineExceeded (the remaining
  // connections are left running). Callable from any thread while Serve() runs.
  Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // Stops the I/O threads and waits for them; what still runs on them is abandoned. The
  // destructor does this too; call it first when objects that handlers use must be destroyed
  // before the server. Not callable from an I/O thread.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tp::http
