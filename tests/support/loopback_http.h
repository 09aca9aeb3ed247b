// A loopback HTTP/1.1 server for tests of HTTP clients: it listens on 127.0.0.1 with a port the
// system picks, records every request (method, target, headers, body of declared length or
// chunked, connection) and answers
// each as a handler says: any status and reason phrase, a body, a delay, an answer cut off in
// the middle of its body, or a hang-up without an answer. With a certificate it speaks TLS.
//
// Threads: the server runs on a thread of its own; every method may be called from any thread.
// The handler runs on the server's thread. Ownership: the test owns the server; destroying it
// stops serving and drops open connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tp::testing {

struct RecordedRequest {
  std::string method;
  // As sent: "/path?q" or, through a proxy, "http://host:port/path".
  std::string target;
  // In arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Which accepted connection carried it, counting from 1.
  int connection = 0;

  // The value of the first header called `name` (any letter case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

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
  // Send the head and only this many bytes of the body, then stay silent until the server
  // stops.
  std::optional<size_t> send_only;
  // Send only this many bytes of the head, then hang up.
  std::optional<size_t> head_only;
};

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
  ~LoopbackHttpServer();

  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:<port>" ("https://..." with TLS), without a trailing slash.
  std::string Url() const;

  // Replaces how requests are answered; the default answers 200 OK with an empty body.
  void SetHandler(Handler handler);

  // The requests recorded so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  // Forgets the requests recorded so far (long runs would otherwise keep every body).
  void ClearRequests();
  // How many connections were accepted so far.
  int Connections() const;
  // Waits until at least `count` requests were recorded or `limit` passed; true if they were.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit) const;

  class State;

 private:
  explicit LoopbackHttpServer(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// A port on 127.0.0.1 where nothing listens (it was bound and released again).
uint16_t UnusedLoopbackPort();

}  // namespace tp::testing
