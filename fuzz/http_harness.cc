#include "fuzz/http_harness.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "lib/log/log.h"
#include "server/ingest/api.h"
#include "server/ingest/config.h"
#include "server/ingest/testing/standin_writers.h"

namespace tp::fuzz {

namespace {

// Indexed by the top four bits of the options byte, so all 16 entries are reachable; entry 0 means
// the whole input goes in one write.
constexpr std::array<std::size_t, 16> kWriteSizes = {0,   1,   2,    3,    5,     8,     13,    24,
                                                     64,  100, 1000, 4096, 16383, 16384, 16385, 70000};

// The server with its routes, built once per process; `loki` with a Loki URL configured.
ingest::BuiltServer& Built(bool loki) {
  static std::unique_ptr<ingest::BuiltServer> servers[2];
  std::unique_ptr<ingest::BuiltServer>& slot = servers[loki ? 1 : 0];
  if (!slot) {
    std::string text = R"({"tls_cert":"server.crt","tls_key":"server.key",
        "api_keys":{"k3y-for-ws-0042":{"agent_id":"ws-0042","os":"windows"}}})";
    if (loki) {
      // Inserting at offset 1, just after the opening brace, makes loki_url the first member, and
      // its trailing comma joins it to the original first member.
      text.insert(1, R"("loki_url":"http://loki.invalid:3100",)");
    }
    // The file is never read: only the PEM paths are placed by its name.
    auto cfg = ingest::ConfigFromText(text, "/nonexistent/config.json");
    Check(cfg.ok());
    auto server = ingest::BuildServer(*cfg);
    Check(server.ok());
    slot = std::move(*server);
  }
  return *slot;
}

// The lines the handlers may log; any other tells of an exception that ended a connection or
// a handler.
bool ExpectedLine(std::string_view line) {
  for (std::string_view ok : {"bulk index failed for agent ", "heartbeat upsert failed for agent ",
                              "loki push failed for agent "}) {
    if (line.find(ok) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

void Check(bool ok, const char* file, int line) {
  if (!ok) {
    std::fprintf(stderr, "check failed at %s:%d\n", file, line);
    std::abort();
  }
}

http::testing::Exchange ServeInput(http::testing::Protocol protocol, const uint8_t* data,
                                   std::size_t size) {
  // Installed on the first call only; the sink is process-wide and outlives each input.
  static const bool logging = [] {
    log::SetDefaultSinkForTest([](std::string_view line) {
      if (!ExpectedLine(line)) {
        std::fprintf(stderr, "unexpected log line: %.*s\n", static_cast<int>(line.size()),
                     line.data());
        std::abort();
      }
    });
    return true;
  }();
  (void)logging;

  const uint8_t options = size > 0 ? data[0] : 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!bytes.empty()) {
    bytes.remove_prefix(1);
  }
  ingest::testing::StandInStorage& storage = ingest::testing::Storage();
  // Storage is shared across inputs, so every flag is cleared before this input's flags are set.
  storage = {};
  storage.fail_bulk = (options & 3) == 1;
  storage.fail_heartbeat = (options & 3) == 2;
  storage.fail_loki = (options & 3) == 3;
  const bool loki = (options & 4) != 0;
  // Example: options 0x2D has low bits 01 (bulk write fails), bit 2 (Loki) and bit 3 (shutdown)
  // set, and a top nibble of 2, which gives writes of 2 bytes.
  const std::size_t step = kWriteSizes[options >> 4];

  std::vector<std::string> writes;
  if (step == 0) {
    writes.emplace_back(bytes);
  } else {
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      writes.emplace_back(bytes.substr(at, step));
    }
  }
  http::testing::Script script;
  script.writes = writes;
  if (options & 8) {
    // Example: 5 writes set shutdown_before to 2; a single write sets it to 0.
    script.shutdown_before = writes.size() / 2;
  }
  http::testing::Exchange out = http::testing::ServeInMemory(*Built(loki).http, protocol, script);
  if (std::getenv("TP_FUZZ_SHOW") != nullptr) {
    // For reading a crash input: what the server wrote, escaped.
    std::string shown;
    for (char c : out.written) {
      // Backslash is escaped too, so a literal backslash can't be mistaken for a \xNN escape.
      if (c == '\n' || (c >= ' ' && c <= '~' && c != '\\')) {
        shown.push_back(c);
      } else {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
        shown += hex;
      }
    }
    std::fprintf(stderr, "server wrote %zu bytes (ended %d, steps %zu, unread %zu):\n%s\n",
                 out.written.size(), out.ended, out.handlers, out.unread, shown.c_str());
  }
  Check(out.ended || out.out_of_steps);
  return out;
}

}  // namespace tp::fuzz
