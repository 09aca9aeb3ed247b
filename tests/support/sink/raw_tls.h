// A TLS client made by hand, for requests that ordinary clients will not send: a body shorter
// than its Content-Length, a malformed chunked body, a connection that stops sending halfway.
//
// Threads: each call runs its own I/O context on the caller's thread and returns when the
// exchange is over or its time limit has passed. Nothing outlives the call.
#pragma once

#include <chrono>
#include <cstdint>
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

}  // namespace tp::testing
