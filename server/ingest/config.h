// The server's configuration: one JSON file read once at start.
//
// ReadConfig reads the file, fills in the defaults, checks what must be there and makes the
// PEM paths and the log file's path absolute against the configuration file's folder.
// LoadConfig, which both the foreground run and the service load through, does the same and
// then opens the log file when one is set. The Config they return is never changed
// afterwards and may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/error/error.h"

namespace tp::ingest {

// The identity bound to one API key.
struct AgentKey {
  std::string agent_id{};  // "agent_id"
  std::string os{};        // "os"
  friend bool operator==(const AgentKey&, const AgentKey&) = default;
};

// Hashing that lets the key map be searched with a string_view, so looking up the key of
// every request allocates nothing.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using KeyMap = std::unordered_map<std::string, AgentKey, KeyHash, std::equal_to<>>;

struct Config {
  std::string listen_addr{};     // "listen_addr"
  std::string tls_cert_path{};  // "tls_cert"
  std::string tls_key_path{};   // "tls_key"
  std::string opensearch_url{};  // "opensearch_url"
  std::string loki_url{};        // "loki_url"
  KeyMap api_keys{};             // "api_keys": API key -> identity, compared byte for byte
  // "max_request_memory_mb": the memory that request work may hold at once, in MiB; work
  // beyond it waits. 0 sets no ceiling.
  std::int64_t max_request_memory_mb = 512;
  // "log_file": where every line the program logs goes as well (appended); empty: nowhere.
  std::string log_file{};
  // "metrics_addr": host:port of the plain-HTTP metrics listener (/metrics, /ready); empty:
  // none.
  std::string metrics_addr{};
};

inline constexpr std::string_view kDefaultListenAddr = ":8443";
inline constexpr std::string_view kDefaultOpenSearchURL = "http://localhost:9200";
// The largest max_request_memory_mb taken: 1 TiB.
inline constexpr std::int64_t kMaxRequestMemoryMB = std::int64_t{1} << 20;

// Reads the configuration file at `path` (relative to the working directory). On success
// listen_addr and opensearch_url are set, both PEM paths are absolute, log_file is empty or
// absolute, and at least one API key is configured. Every error names `path` as it was given.
// Touches nothing but the file it reads.
Result<Config> ReadConfig(const std::string& path);

// ReadConfig, then, when log_file is set, every line the program logs from here on goes to that
// file as well (log_file.h); a file that cannot be opened fails the load with
// "config <path>: cannot open log_file: open <file>: <system text>".
Result<Config> LoadConfig(const std::string& path);

// LoadConfig's work once the file is read: `text` is taken as the content of the file at
// `path`, which is not opened (only the working directory is read, when `path` is relative).
Result<Config> ConfigFromText(std::string_view text, const std::string& path);

// Decodes the configuration file's JSON text into `cfg` with the file's lenient rules
// (letter case of member names ignored, unknown members ignored, later members win, null
// leaves a setting alone). Exposed for tests.
Error DecodeConfig(std::string_view text, Config& cfg);

}  // namespace tp::ingest
