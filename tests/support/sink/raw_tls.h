// A TLS client made by hand, for requests that ordinary clients will not send: a body shorter
// than its Content-Length, a malformed chunked body, a connection that stops sending halfway.
//
// Threads: each call runs its own I/O context on the caller's thread and returns when the
// exchange is over or its time limit has passed. Nothing outlives the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/error/error.h"

namespace tp::testing {

// Connects to 127.0.0.1:`port`, verifies the server's certificate against `ca_file`, offers
// only "http/1.1" by ALPN, sends `request` as it stands and returns every byte the server sent
// until it closed the connection. With `half_close`, the sending half of the TCP connection
// is closed right after the request (no TLS close_notify), as by a client that stops
// mid-request but still listens. Fails when connecting, the handshake or sending fails, or
// when `limit` passes first.
Result<std::string> RawTlsExchange(uint16_t port, const std::string& ca_file,
                                   std::string_view request, bool half_close,
                                   std::chrono::milliseconds limit);

// A kept-alive HTTP/1.1 connection left idle: Open connects as RawTlsExchange does, sends
// `request` and reads until the bytes received end with `answer_end`; then the connection stays
// open and quiet until the server closes it or the object is destroyed. Fails as
// RawTlsExchange does, and when the server closes the connection before `answer_end` came.
class IdleTlsConnection {
 public:
  static Result<std::unique_ptr<IdleTlsConnection>> Open(uint16_t port,
                                                         const std::string& ca_file,
                                                         std::string_view request,
                                                         std::string_view answer_end,
                                                         std::chrono::milliseconds limit);
  ~IdleTlsConnection();

  IdleTlsConnection(const IdleTlsConnection&) = delete;
  IdleTlsConnection& operator=(const IdleTlsConnection&) = delete;

  struct State;

 private:
  explicit IdleTlsConnection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tp::testing
