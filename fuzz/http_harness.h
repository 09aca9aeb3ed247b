// What the HTTP/1.1 and HTTP/2 targets share: the agent API's server built once with its real
// routes and handlers over stand-in writers (server/ingest/testing/standin_writers.h), an
// input read as one client connection, and the checks that hold for any connection.
//
// Input: the first byte sets the run, the rest is what the client sends.
//   bits 0-1  storage: 0 answers, 1 the bulk write fails, 2 the heartbeat fails, 3 Loki fails
//   bit 2     Loki configured
//   bit 3     the server begins its graceful shutdown halfway through the client's writes
//   bits 4-7  the size of each client write, from a table (0: all in one write)
// The API key "k3y-for-ws-0042" is configured (agent "ws-0042", "windows").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/http/testing/memory_server.h"

namespace tp::fuzz {

// Ends the process (the fuzzer reports the input) when `ok` is false, naming the check.
void Check(bool ok, const char* file = __builtin_FILE(), int line = __builtin_LINE());

// Serves `data` as one connection of `protocol` and checks what holds for both protocols: the
// session ends once the client has closed its side (unless the step bound cut the run short),
// and no log line tells of an exception or a broken handler.
http::testing::Exchange ServeInput(http::testing::Protocol protocol, const uint8_t* data,
                                   std::size_t size);

}  // namespace tp::fuzz
