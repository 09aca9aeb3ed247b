// Loopback HTTP/1.1 servers for tests: one core that serves and records, and on top of it a
// server for HTTP client tests whose answers a handler makes (LoopbackHttpServer here) and the
// OpenSearch/Loki stand-in with its path rules and modes (Sink, tests/support/sink/sink.h).
//
// The core (LoopbackServer) listens on an address (127.0.0.1 with a port the system picks by
// default), plain or TLS, reads every request (body of declared length or chunked), records it
// (method, target, headers, body, connection), and writes the answer its responder makes as
// told: whole, after a delay (a timer; no thread waits), cut after some bytes, some bytes and
// then silence, no answer at all, or never an answer.
//
// Threads: a server runs on a thread of its own; every method may be called from any thread.
// Responders, handlers and observers run on the server's thread, one call at a time.
// Ownership: the test owns a server; destroying it stops serving and drops open connections.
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

#include "lib/error/error.h"

namespace tp::testing {

struct RecordedRequest {
  std::string method;
  // As sent: "/path?q" or, through a proxy, "http://host:port/path".
  std::string target;
  // In arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // Empty when the server keeps no bodies (LoopbackServer::Options::keep_bodies).
  std::string body;
  // How many body bytes arrived, kept or not.
  std::size_t body_size = 0;
  // Which accepted connection carried it, counting from 1.
  int connection = 0;
  // 11 for HTTP/1.1, 10 for HTTP/1.0.
  int version = 11;
  // Whether the client lets the connection be kept open after the answer.
  bool keep_alive = true;
  // Whether the answer counts as taken by the storage (the Sink's rules set it).
  bool stored = true;

  // The value of the first header called `name` (any letter case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // The target without its query, with a run of leading slashes counted as one
  // ("//_bulk" -> "/_bulk").
  std::string_view Path() const;
};

// An answer as the core writes it.
struct WireAnswer {
  // The answer as written: status line, headers and body.
  std::string bytes;
  // Waited before answering (after the request was recorded).
  std::chrono::milliseconds delay{0};
  // Closes the connection instead of answering.
  bool close_without_answer = false;
  // Writes only this many bytes of `bytes`, then closes the connection.
  std::optional<std::size_t> close_after;
  // Writes only this many bytes of `bytes`, then writes nothing more: the connection stays
  // open (what the client sends is read and dropped) until the client closes it or the
  // server stops.
  std::optional<std::size_t> hold_after;
  // After a whole answer: false closes the connection, true reads the next request.
  bool keep_alive = true;
};

class LoopbackServer {
 public:
  struct Options {
    // host:port to listen on; port 0 lets the system pick one.
    std::string address = "127.0.0.1:0";
    // False: nothing listens. Port() names a loopback port that was bound and released, so
    // connections to it are refused.
    bool listen = true;
    // PEM files; both set: the server speaks TLS.
    std::string cert_file;
    std::string key_file;
    // False: requests are counted and shown to the observer but not kept (long runs).
    bool record = true;
    // False: bodies are read and counted (RecordedRequest::body_size) but not held, so a body
    // of any size costs the server no more than its read buffer; `keep_body`, when set, names
    // the requests (by their head) whose bodies are kept all the same.
    bool keep_bodies = true;
    std::function<bool(const RecordedRequest&)> keep_body;
    // Called with every request read, before it is recorded: may set its `stored`, and
    // returns false for a request that is neither counted, recorded nor observed. Unset:
    // every request counts. The responder's call for the same request follows on the same
    // thread with no other request's calls in between.
    std::function<bool(RecordedRequest&)> admit;
  };
  // Makes the answer to a request, after it was recorded.
  using Responder = std::function<WireAnswer(const RecordedRequest&)>;
  using Observer = std::function<void(const RecordedRequest&)>;

  // Starts listening and serving. Fails when the address does not parse or cannot be bound,
  // or the certificate cannot be loaded.
  static Result<std::unique_ptr<LoopbackServer>> Start(Options options, Responder responder);
  ~LoopbackServer();

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t Port() const;
  // The host part of Options::address, as given.
  const std::string& Host() const;
  bool Tls() const;

  // Replaces the responder, from the next request on.
  void SetResponder(Responder responder);
  // Called with every recorded request after it was recorded (before it is answered).
  void SetObserver(Observer observer);

  // The requests recorded so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  // How many requests arrived so far (recorded or not), counting from the last Clear().
  size_t Count() const;
  // Forgets the requests seen so far.
  void Clear();
  // How many connections were accepted so far.
  int Connections() const;
  // Waits until at least `count` requests arrived or `limit` passed; true if they did.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit) const;

  // Stops serving and closes every connection; later connections are refused. Idempotent.
  void Stop();

  class State;

 private:
  explicit LoopbackServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// How LoopbackHttpServer answers a request.
struct Answer {
  int status = 200;
  // Empty: the status line ends right after the code ("HTTP/1.1 204").
  std::string reason = "OK";
  // Sent after Content-Length, which the server always sends for the whole body.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waited before answering (after the request was recorded).
  std::chrono::milliseconds delay{0};
  // Hang up instead of answering.
  bool close_without_answer = false;
  // Send the head and only this many bytes of the body, then stay silent until the client
  // closes the connection or the server stops.
  std::optional<size_t> send_only;
  // Send only this many bytes of the head, then hang up.
  std::optional<size_t> head_only;
};

// A server for tests of HTTP clients on 127.0.0.1, plain or TLS, that answers every request
// as a handler says: any status and reason phrase, a body, a delay, an answer cut off in the
// middle of its body, or a hang-up without an answer. The handler runs on the server's thread.
class LoopbackHttpServer {
 public:
  using Handler = std::function<Answer(const RecordedRequest&)>;

  struct Options {
    // PEM files; both set: the server speaks TLS.
    std::string cert_file;
    std::string key_file;
  };

  // Starts listening and serving. Aborts the test program when the server cannot start.
  static std::unique_ptr<LoopbackHttpServer> Start(Options options = {});

  uint16_t Port() const { return server_->Port(); }
  // "http://127.0.0.1:<port>" ("https://..." with TLS), without a trailing slash.
  std::string Url() const;

  // Replaces how requests are answered; the default answers 200 OK with an empty body.
  void SetHandler(Handler handler);

  // The requests recorded so far, in arrival order.
  std::vector<RecordedRequest> Requests() const { return server_->Requests(); }
  // Forgets the requests recorded so far (long runs would otherwise keep every body).
  void ClearRequests() { server_->Clear(); }
  // How many connections were accepted so far.
  int Connections() const { return server_->Connections(); }
  // Waits until at least `count` requests were recorded or `limit` passed; true if they were.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
    return server_->WaitForRequests(count, limit);
  }

 private:
  explicit LoopbackHttpServer(std::unique_ptr<LoopbackServer> server)
      : server_(std::move(server)) {}

  std::unique_ptr<LoopbackServer> server_;
};

// A port on 127.0.0.1 where nothing listens (it was bound and released again).
uint16_t UnusedLoopbackPort();

}  // namespace tp::testing
