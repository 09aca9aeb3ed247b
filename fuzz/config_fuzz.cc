// The configuration loader on any file content: the input is taken as the text of
// "<temporary folder>/config.json" (configFromText, the loader's own step after reading the
// file), so relative PEM paths resolve inside a folder of this run and no file is opened.
//
// A configuration that loads keeps the loader's promises (addresses set, both PEM paths
// absolute, at least one key, the memory ceiling in range, relative paths placed in the
// configuration's folder), and loads again to the same values when written out plainly.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/json/json.h"
#include "lib/paths/paths.h"
#include "server/ingest/config.h"

namespace {

using namespace tp;

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// A folder of this process's own, made once and left empty: configurations name it as theirs.
const std::string& folder() {
  static const std::string dir = [] {
    std::string pattern = "/tmp/tp-config-fuzz-XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr);
    return pattern;
  }();
  static const bool removed_at_exit = [] {
    return std::atexit([] { rmdir(dir.c_str()); }) == 0;
  }();
  (void)removed_at_exit;
  return dir;
}

void member(std::string& out, std::string_view name, std::string_view value) {
  json::AppendString(out, name);
  out.push_back(':');
  json::AppendString(out, value);
  out.push_back(',');
}

// `cfg` as a plain configuration file.
std::string plainText(const ingest::Config& cfg) {
  std::string out = "{";
  member(out, "listen_addr", cfg.ListenAddr);
  member(out, "tls_cert", cfg.TLSCertPath);
  member(out, "tls_key", cfg.TLSKeyPath);
  member(out, "opensearch_url", cfg.OpenSearchURL);
  member(out, "loki_url", cfg.LokiURL);
  out += "\"max_request_memory_mb\":" + std::to_string(cfg.MaxRequestMemoryMB) + ",";
  out += "\"api_keys\":{";
  bool first = true;
  for (const auto& [key, id] : cfg.APIKeys) {
    if (!first) {
      out.push_back(',');
    }
    first = false;
    json::AppendString(out, key);
    out += ":{";
    member(out, "agent_id", id.AgentID);
    json::AppendString(out, "os");
    out.push_back(':');
    json::AppendString(out, id.OS);
    out += "}";
  }
  out += "}}";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = folder() + "/config.json";
  auto cfg = ingest::configFromText(text, path);

  // What the file says, before the loader's own steps.
  ingest::Config decoded;
  const bool decodes = ingest::decodeConfig(text, decoded).ok();
  if (!cfg.ok()) {
    check(!cfg.error().message().empty());
    return 0;
  }
  check(decodes);
  check(!cfg->ListenAddr.empty() && !cfg->OpenSearchURL.empty());
  check(!cfg->APIKeys.empty() && cfg->APIKeys == decoded.APIKeys);
  check(cfg->MaxRequestMemoryMB >= 0 && cfg->MaxRequestMemoryMB <= ingest::kMaxRequestMemoryMB);
  check(cfg->LokiURL == decoded.LokiURL);
  const std::pair<const std::string*, const std::string*> pems[] = {
      {&cfg->TLSCertPath, &decoded.TLSCertPath}, {&cfg->TLSKeyPath, &decoded.TLSKeyPath}};
  for (auto [got, written] : pems) {
    check(paths::IsAbs(*got));
    check(*got == (paths::IsAbs(*written) ? *written : paths::Join(folder(), *written)));
  }

  auto again = ingest::configFromText(plainText(*cfg), path);
  check(again.ok());
  check(again->ListenAddr == cfg->ListenAddr && again->TLSCertPath == cfg->TLSCertPath &&
        again->TLSKeyPath == cfg->TLSKeyPath && again->OpenSearchURL == cfg->OpenSearchURL &&
        again->LokiURL == cfg->LokiURL && again->APIKeys == cfg->APIKeys &&
        again->MaxRequestMemoryMB == cfg->MaxRequestMemoryMB);
  return 0;
}
