// A plain-HTTP/1.1 stand-in for OpenSearch and Loki on loopback: the path rules and modes over
// the loopback server core (tests/support/loopback_http.h).
//
// A Sink listens on a loopback address (port 0 by default: the system picks one), records
// every request it reads (method, target, headers, body) in arrival order and answers each by
// the rule for its path: a status with its reason phrase and a body, optionally after a
// delay (a timer; no thread waits), or a hang-up without an answer. The default rules answer
// like OpenSearch and Loki do when all goes well; unknown paths get 404.
//
// Misbehaving on demand: a POST to kModePath (bulk requests), kModePath + "/heartbeat" or
// kModePath + "/push" whose body is a mode text (ModeReply) changes the rule for those requests
// from the next request on; it is answered 200 "ok", or 400 with the reason when the mode does
// not parse (the rule then stays). OpenSearch and Loki use no such path. Control requests are
// neither counted, recorded nor shown to the observer.
//
// Threads: the sink serves on one thread of its own; every method may be called from any
// thread. The observer, when set, runs on the sink's thread, one call at a time.
// Ownership: the caller owns the Sink; destroying it stops serving and drops its connections.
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
#include "tests/support/loopback_http.h"

namespace tp::testing {

// The paths the default rules cover (prefixes of the request path).
inline constexpr std::string_view kBulkPath = "/_bulk";
inline constexpr std::string_view kDocPath = "/agent-heartbeat/_doc/";
inline constexpr std::string_view kPushPath = "/loki/api/v1/push";
// Where the modes are set (see above).
inline constexpr std::string_view kModePath = "/_tp/mode";

// A request as the sink saw it (see RecordedRequest): its Path() is what the rules match, its
// body is empty when the sink keeps no bodies (Options::keep_bodies), and `stored` tells
// whether the rule that answered it took it (SinkReply::stores): false for the failing modes.
using SinkRequest = RecordedRequest;

struct SinkReply {
  int status = 200;
  // Sent after the code on the status line; empty sends none ("HTTP/1.1 500").
  std::string reason = "OK";
  std::string body;
  // Sent as Content-Type when not empty.
  std::string content_type = "application/json";
  // Waited after the request was recorded, before answering.
  std::chrono::milliseconds delay{0};
  // Closes the connection instead of answering.
  bool close_without_answer = false;
  // Never answers: the connection stays open until the client closes it or the sink stops.
  bool hang = false;
  // Sends only this many bytes of the answer as written (status line, headers, body), then
  // closes the connection; nullopt sends it whole.
  std::optional<std::size_t> cut_after;
  // Whether a request answered by this rule counts as taken by the storage (a successful
  // answer, however late); SinkRequest::stored.
  bool stores = true;
};

// An answer with `status`, `reason` and `body` and the other fields as SinkReply has them.
inline SinkReply Reply(int status, std::string reason, std::string body,
                       std::string content_type = "application/json") {
  SinkReply r;
  r.status = status;
  r.reason = std::move(reason);
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// What the default rules answer: _bulk 200 {"took":1,"errors":false,"items":[]}, _doc 201
// {"result":"created"}, push 204 with no body.
SinkReply BulkOk();
SinkReply DocCreated();
SinkReply PushOk();

// The reply for a mode, given `ok`, the rule's answer when all goes well:
//   ok         `ok`
//   slow:MS    `ok` after MS milliseconds (0 to 3,600,000)
//   hang       never answers, the connection held open
//   status:N   N (300 to 599) with an OpenSearch-like JSON error body
//   errors     200 {"took":1,"errors":true,"items":[...]} with one failed item
//   html       200 text/html: a proxy's login page
//   close      the status line and part of a header of `ok`, then the connection closes
//   close:N    the first N bytes (0 to 1 MiB) of `ok` as written, then the connection closes
// Only ok and slow store. Fails on any other text, naming it.
Result<SinkReply> ModeReply(std::string_view mode, const SinkReply& ok);

class Sink {
 public:
  struct Options {
    // host:port to listen on; port 0 lets the system pick one.
    std::string address = "127.0.0.1:0";
    // False: nothing listens. Port() names a loopback port that was bound and released, so
    // connections to it are refused.
    bool listen = true;
    // False: requests are counted and shown to the observer but not kept (long runs).
    bool record = true;
    // False: bodies are read and counted (SinkRequest::body_size) but not held, so a body of
    // any size costs the sink no more than its read buffer (load and memory tests).
    bool keep_bodies = true;
  };
  using Observer = std::function<void(const SinkRequest&)>;

  // Starts listening and serving. Fails when the address does not parse or cannot be bound.
  static Result<std::unique_ptr<Sink>> Start(Options options);
  static Result<std::unique_ptr<Sink>> Start() { return Start(Options{}); }
  ~Sink();

  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  uint16_t Port() const;
  // "127.0.0.1:<port>" (the host as given in the options).
  std::string Address() const;
  // "http://" + Address(), without a trailing slash.
  std::string Url() const;

  // From now on, requests whose Path() starts with `prefix` get `reply`; of several matching
  // prefixes the longest wins. Replaces an earlier rule for the same prefix, defaults included.
  void SetReply(std::string prefix, SinkReply reply);
  // Called with every request after it was recorded (before it is answered).
  void SetObserver(Observer observer);

  // The requests recorded so far, in arrival order.
  std::vector<SinkRequest> Requests() const;
  // How many requests arrived so far (recorded or not), counting from the last Clear().
  size_t Count() const;
  // Forgets the requests seen so far.
  void Clear();
  // Waits until at least `count` requests arrived or `limit` passed; true if they did.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit) const;

  // Stops serving and closes every connection; later requests are refused. Idempotent.
  void Stop();

  class State;

 private:
  explicit Sink(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tp::testing
