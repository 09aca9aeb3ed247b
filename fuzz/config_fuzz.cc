// The configuration loader on any file content: the input is taken as the text of
// "<temporary folder>/config.json" (ConfigFromText, the loader's own step after reading the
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

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// A folder of this process's own, made once and left empty: configurations name it as theirs.
const std::string& Folder() {
  static const std::string dir = [] {
    std::string pattern = "/tmp/tp-config-fuzz-XXXXXX";
    Check(mkdtemp(pattern.data()) != nullptr);
    return pattern;
  }();
  static const bool removed_at_exit = [] {
    return std::atexit([] { rmdir(dir.c_str()); }) == 0;
  }();
  (void)removed_at_exit;
  return dir;
}

void Member(std::string& out, std::string_view name, std::string_view value) {
  json::AppendString(out, name);
  out.push_back(':');
  json::AppendString(out, value);
  out.push_back(',');
}

// `cfg` as a plain configuration file.
std::string PlainText(const ingest::Config& cfg) {
  std::string out = "{";
  Member(out, "listen_addr", cfg.listen_addr);
  Member(out, "tls_cert", cfg.tls_cert_path);
  Member(out, "tls_key", cfg.tls_key_path);
  Member(out, "opensearch_url", cfg.opensearch_url);
  Member(out, "loki_url", cfg.loki_url);
  out += "\"max_request_memory_mb\":" + std::to_string(cfg.max_request_memory_mb) + ",";
  out += "\"api_keys\":{";
  bool first = true;
  for (const auto& [key, id] : cfg.api_keys) {
    if (!first) {
      out.push_back(',');
    }
    first = false;
    json::AppendString(out, key);
    out += ":{";
    Member(out, "agent_id", id.agent_id);
    json::AppendString(out, "os");
    out.push_back(':');
    json::AppendString(out, id.os);
    out += "}";
  }
  out += "}}";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = Folder() + "/config.json";
  auto cfg = ingest::ConfigFromText(text, path);

  // What the file says, before the loader's own steps.
  ingest::Config decoded;
  const bool decodes = ingest::DecodeConfig(text, decoded).ok();
  if (!cfg.ok()) {
    Check(!cfg.error().message().empty());
    return 0;
  }
  Check(decodes);
  Check(!cfg->listen_addr.empty() && !cfg->opensearch_url.empty());
  Check(!cfg->api_keys.empty() && cfg->api_keys == decoded.api_keys);
  Check(cfg->max_request_memory_mb >= 0 && cfg->max_request_memory_mb <= ingest::kMaxRequestMemoryMB);
  Check(cfg->loki_url == decoded.loki_url);
  const std::pair<const std::string*, const std::string*> pems[] = {
      {&cfg->tls_cert_path, &decoded.tls_cert_path}, {&cfg->tls_key_path, &decoded.tls_key_path}};
  for (auto [got, written] : pems) {
    Check(paths::IsAbs(*got));
    Check(*got == (paths::IsAbs(*written) ? *written : paths::Join(Folder(), *written)));
  }

  auto again = ingest::ConfigFromText(PlainText(*cfg), path);
  Check(again.ok());
  Check(again->listen_addr == cfg->listen_addr && again->tls_cert_path == cfg->tls_cert_path &&
        again->tls_key_path == cfg->tls_key_path && again->opensearch_url == cfg->opensearch_url &&
        again->loki_url == cfg->loki_url && again->api_keys == cfg->api_keys &&
        again->max_request_memory_mb == cfg->max_request_memory_mb);
  return 0;
}
