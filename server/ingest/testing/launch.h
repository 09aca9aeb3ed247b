// Helpers of the tests that run the real tallyport program: JSON strings for the
// configurations they write, and the wait until a started run serves.
//
// Threads: the test thread. The wait only reads the ChildProcess it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "tests/support/process.h"

namespace tp::ingest::testing {

// `s` as a JSON string, quotes included.
std::string JsonString(std::string_view s);

// The request of the health probe: one GET on a connection closed after the answer.
inline constexpr std::string_view kHealthRequest =
    "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// Waits at most `limit` until `server` answers kHealthRequest with 200 on 127.0.0.1:`port`
// over TLS, trusting `ca_file`. The probe speaks TLS, since a bare TCP one would make the server
// log a failed handshake. Fails with the server's standard error when it ends first, and with
// the last probe's outcome when the time passes.
Error AwaitListening(tp::testing::ChildProcess& server, uint16_t port, const std::string& ca_file,
                     std::chrono::milliseconds limit);

}  // namespace tp::ingest::testing
