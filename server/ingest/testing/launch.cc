/*
 * Test helpers for a launched server: quoting a string as JSON, and polling the child's health
 * endpoint over TLS until it answers 200, the child exits, or the time limit passes.
 */
#include "server/ingest/testing/launch.h"

#include <thread>

#include "lib/json/json.h"
#include "tests/support/sink/raw_tls.h"

namespace tp::ingest::testing {

std::string JsonString(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

Error AwaitListening(tp::testing::ChildProcess& server, uint16_t port, const std::string& ca_file,
                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Each probe may itself take up to the whole `limit`, so the wait can overrun the deadline by
    // about one probe.
    auto got = tp::testing::RawTlsExchange(port, ca_file, kHealthRequest, false, limit);
    if (got.ok() && got->starts_with("HTTP/1.1 200 OK\r\n")) {
      return Error();
    }
    if (!server.Running()) {
      return Error::New("tallyport ended before it served: " + server.Stderr());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error::New("tallyport did not serve in time: " +
                        (got.ok() ? *got : got.error().message()));
    }
    // The listener opens after the start-up line; a short pause between probes.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tp::ingest::testing
