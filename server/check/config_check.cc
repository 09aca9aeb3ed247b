// The configuration file as a whole: reading, JSON, member names, settings and identities.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/fileio/fileio.h"
#include "lib/http/server.h"
#include "lib/json/json.h"
#include "lib/paths/paths.h"
#include "lib/text/text.h"
#include "server/check/check.h"
#include "server/ingest/config.h"

namespace tp::check {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kEndOfInput = "unexpected end of JSON input";
// Longer identities are legal, but more likely a key pasted into the wrong place.
constexpr std::size_t kLongIdentity = 128;

// The members tallyport reads. metrics_addr belongs to the metrics listener.
const std::vector<std::string_view> kTopLevel = {
    "listen_addr", "tls_cert", "tls_key",      "opensearch_url",        "loki_url",
    "api_keys",    "log_file", "metrics_addr", "max_request_memory_mb",
};
const std::vector<std::string_view> kIdentity = {"agent_id", "os"};

// The first byte at which the reader gives up. Its messages carry no position, and a reader
// that stops early reports a prefix of the text as cut short while the offending byte is still
// outside it, so the smallest prefix that fails for another reason ends at that byte.
std::size_t ErrorOffset(std::string_view text) {
  auto fails_inside = [text](std::size_t length) {
    auto doc = json::Document::Parse(text.substr(0, length), json::ObjectMode::kAsWritten);
    return !doc.ok() && doc.error().message() != kEndOfInput;
  };
  if (!fails_inside(text.size())) {
    return text.size();
  }
  std::size_t low = 0;             // fails only at the end
  std::size_t high = text.size();  // fails inside
  while (high - low > 1) {
    const std::size_t mid = low + (high - low) / 2;
    if (fails_inside(mid)) {
      high = mid;
    } else {
      low = mid;
    }
  }
  return high - 1;
}

// "line L, column C" of byte `offset`; columns count characters.
std::string Position(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Which of `known` the member `key` sets, as the server matches names; empty for none.
std::string_view KnownName(std::string_view key, const std::vector<std::string_view>& known) {
  for (std::string_view name : known) {
    if (json::KeyMatches(key, name)) {
      return name;
    }
  }
  return {};
}

// Warns about members the server ignores; an error when the name is near a known one, since
// the setting it was meant to be then silently keeps its default.
void CheckNames(const json::Value& object, const std::vector<std::string_view>& known,
                const std::string& where, Findings& findings) {
  std::map<std::string_view, int> seen;
  for (const json::Member& m : object.AsObject()) {
    const std::string_view name = KnownName(m.key, known);
    if (!name.empty()) {
      if (++seen[name] == 2) {
        findings.Warning(where + std::string(name) +
                         " is given more than once: only the last one counts; remove the others");
      }
      continue;
    }
    const std::string_view nearest = NearestName(m.key, known);
    if (!nearest.empty()) {
      findings.Error(where + "member " + text::Quote(m.key) +
                     " is not a setting, so tallyport ignores it: did you mean " +
                     text::Quote(nearest) + "?");
    } else {
      findings.Warning(where + "member " + text::Quote(m.key) +
                       " is not a setting and tallyport ignores it; remove it if it is a typo");
    }
  }
}

// What is unusual about an agent id or OS name, or empty when nothing is.
std::string Unusual(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      return "holds a control character";
    }
  }
  if (text::TrimSpace(value).size() != value.size()) {
    return "starts or ends with white space";
  }
  if (value.size() > kLongIdentity) {
    return "is " + std::to_string(value.size()) + " bytes long";
  }
  return "";
}

// The entries of api_keys as written (an API key given twice counts at its last place, with
// the identity given last), keyed by their number in the file; the keys stay inside.
struct Entry {
  int number;
  std::string_view key;
  ingest::AgentKey identity;
};

std::string EntryName(const Entry& e) {
  std::string name = "api_keys entry " + std::to_string(e.number);
  if (!e.identity.agent_id.empty()) {
    name += " (agent " + text::Quote(e.identity.agent_id) + ")";
  }
  return name;
}

void CheckIdentities(const json::Value& root, const ingest::Config& cfg, Findings& findings) {
  std::vector<Entry> entries;
  std::map<std::string_view, int> last_place;
  int number = 0;
  for (const json::Member& top : root.AsObject()) {
    if (!json::KeyMatches(top.key, "api_keys")) {
      continue;
    }
    if (top.value.IsNull()) {
      entries.clear();  // null drops what came before, as in the server
      continue;
    }
    for (const json::Member& m : top.value.AsObject()) {
      ++number;
      if (auto it = last_place.find(m.key); it != last_place.end()) {
        findings.Warning("api_keys entries " + std::to_string(it->second) + " and " +
                         std::to_string(number) +
                         " have the same API key: only the later one counts; remove one");
      }
      last_place[m.key] = number;
      entries.push_back(Entry{number, m.key, {}});
      if (m.value.type() == json::Type::kObject) {
        CheckNames(m.value, kIdentity, "api_keys entry " + std::to_string(number) + ": ", findings);
      }
    }
  }
  std::map<std::string, std::vector<int>> by_agent;
  for (Entry& e : entries) {
    if (last_place[e.key] != e.number) {
      continue;
    }
    auto it = cfg.api_keys.find(e.key);
    if (it != cfg.api_keys.end()) {
      e.identity = it->second;
    }
    const std::string name = EntryName(e);
    if (e.key.empty()) {
      findings.Warning(name + " has an empty API key, which no agent can send; remove it");
    }
    if (e.identity.agent_id.empty()) {
      findings.Error(name +
                     " has no agent_id: its events would carry an empty agent.id and "
                     "its heartbeat could not be stored; set agent_id");
    } else {
      if (std::string why = Unusual(e.identity.agent_id); !why.empty()) {
        findings.Warning(name + ": agent_id " + why + "; is that intended?");
      }
      by_agent[e.identity.agent_id].push_back(e.number);
    }
    if (e.identity.os.empty()) {
      findings.Warning(name + " has no os: its events would carry an empty agent.os; set os");
    } else if (std::string why = Unusual(e.identity.os); !why.empty()) {
      findings.Warning(name + ": os " + text::Quote(e.identity.os) + " " + why +
                       "; is that intended?");
    }
  }
  for (const auto& [agent, numbers] : by_agent) {
    if (numbers.size() < 2) {
      continue;
    }
    std::string list;
    for (int n : numbers) {
      list += (list.empty() ? "" : ", ") + std::to_string(n);
    }
    findings.Warning("agent id " + text::Quote(agent) + " is bound to " +
                     std::to_string(numbers.size()) + " API keys (api_keys entries " + list +
                     "): their events look alike and they share one heartbeat document; " +
                     "give each agent its own id unless they are one agent");
  }
}

void CheckAddress(std::string_view name, const std::string& address, Findings& findings) {
  auto parsed = http::ParseListenAddress(address);
  if (!parsed.ok()) {
    findings.Error(std::string(name) + ": " + parsed.error().message() +
                   "; write host:port, for example \":8443\" or \"10.0.0.5:8443\"");
  } else if (parsed->port.empty()) {
    findings.Error(std::string(name) + " " + text::Quote(address) +
                   " has no port; write host:port, for example \":8443\"");
  }
}

// `p` as the server takes a path from the configuration: relative to the file's folder.
std::string BesideConfig(const std::string& config_path, const std::string& p) {
  if (p.empty() || paths::IsAbs(p)) {
    return p;
  }
  auto abs = paths::MakeAbsolute(config_path);
  return abs.ok() ? paths::Join(paths::Dir(*abs), p) : p;
}

}  // namespace

int Findings::Count(Severity severity) const {
  int n = 0;
  for (const Finding& f : all_) {
    n += f.severity == severity ? 1 : 0;
  }
  return n;
}

Findings CheckConfigFile(const std::string& path, const CheckOptions& options) {
  Findings findings;
  auto content = fileio::ReadFile(path);
  if (!content.ok()) {
    findings.Error("cannot read the configuration: " + content.error().message() +
                   " (check the path given with -config and that this account may read it)");
    return findings;
  }
  std::string_view text = *content;
  if (text.starts_with(kBom)) {
    findings.Error(
        "the file starts with a UTF-8 byte-order mark (Notepad writes one), which tallyport "
        "refuses (\"invalid character '\\xef' looking for beginning of value\"): save it as "
        "UTF-8 without BOM");
    text.remove_prefix(kBom.size());
  }
  auto doc = json::Document::Parse(text, json::ObjectMode::kAsWritten);
  if (!doc.ok()) {
    findings.Error(Position(text, ErrorOffset(text)) + ": invalid JSON: " + doc.error().message() +
                   "; correct the file there");
    return findings;
  }
  const json::Value& root = doc->root();
  if (root.type() == json::Type::kObject) {
    CheckNames(root, kTopLevel, "", findings);
  }
  ingest::Config cfg;
  if (Error err = ingest::DecodeConfig(text, cfg); !err.ok()) {
    findings.Error(err.message() +
                   "; settings are texts in quotes, api_keys an object of objects, "
                   "max_request_memory_mb a whole number");
    return findings;
  }
  // What the server reads beside the known settings.
  std::string metrics_addr;
  for (const json::Member& m : root.AsObject()) {
    if (json::KeyMatches(m.key, "metrics_addr")) {
      if (m.value.type() == json::Type::kString) {
        metrics_addr = std::string(m.value.AsString());
      } else if (!m.value.IsNull()) {
        findings.Error("metrics_addr must be a text in quotes, like listen_addr");
      }
    }
  }

  if (cfg.tls_cert_path.empty()) {
    findings.Error("tls_cert is missing: name the PEM certificate file (tlsmint makes one)");
  }
  if (cfg.tls_key_path.empty()) {
    findings.Error("tls_key is missing: name the PEM private key file (tlsmint makes one)");
  }
  if (cfg.api_keys.empty()) {
    findings.Error(
        "api_keys must contain at least one entry: "
        "{\"<api key>\": {\"agent_id\": \"...\", \"os\": \"...\"}}");
  }
  if (cfg.max_request_memory_mb < 0 || cfg.max_request_memory_mb > ingest::kMaxRequestMemoryMB) {
    findings.Error("max_request_memory_mb must be from 0 (no ceiling) to " +
                   std::to_string(ingest::kMaxRequestMemoryMB));
  }
  CheckIdentities(root, cfg, findings);

  CheckAddress("listen_addr",
               cfg.listen_addr.empty() ? std::string(ingest::kDefaultListenAddr) : cfg.listen_addr,
               findings);
  if (!metrics_addr.empty()) {
    CheckAddress("metrics_addr", metrics_addr, findings);
  }

  if (!cfg.tls_cert_path.empty() && !cfg.tls_key_path.empty()) {
    std::time_t now = options.now != 0 ? options.now : std::time(nullptr);
    CheckCertificate(BesideConfig(path, cfg.tls_cert_path), BesideConfig(path, cfg.tls_key_path), now,
                     findings);
  }
  if (!cfg.log_file.empty()) {
    findings.Note("log lines also go to " + BesideConfig(path, cfg.log_file));
  }

  const std::string opensearch =
      cfg.opensearch_url.empty() ? std::string(ingest::kDefaultOpenSearchURL) : cfg.opensearch_url;
  bool usable = CheckUrlForm("opensearch_url", opensearch, findings);
  if (!cfg.loki_url.empty()) {
    usable = CheckUrlForm("loki_url", cfg.loki_url, findings) && usable;
  }
  if (options.connect && usable) {
    CheckConnections(opensearch, cfg.loki_url, options.timeout, findings);
  }
  return findings;
}

std::string FormatFinding(const Finding& finding) {
  switch (finding.severity) {
    case Severity::kError: return "error: " + finding.text;
    case Severity::kWarning: return "warning: " + finding.text;
    case Severity::kNote: return "ok: " + finding.text;
  }
  return finding.text;
}

std::string Summary(const std::string& path, const Findings& findings) {
  const int errors = findings.Count(Severity::kError);
  const int warnings = findings.Count(Severity::kWarning);
  std::string out = path + ": ";
  out += errors == 0 ? "no problems" : std::to_string(errors) + " problem(s)";
  if (warnings > 0) {
    out += ", " + std::to_string(warnings) + " warning(s)";
  }
  return out;
}

int ExitStatus(const Findings& findings) { return findings.Count(Severity::kError) > 0 ? 1 : 0; }

}  // namespace tp::check
