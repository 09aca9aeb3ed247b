/*
 * Turns the configuration file's JSON text into a checked Config. DecodeConfig walks the top-level
 * members in the order they are written, matches each name with KeyMatches and hands the value to
 * ReadKeys, ReadInt or ReadString, which write straight into the caller's Config, so a later
 * member overwrites an earlier one. ConfigFromText decodes into a default Config, fills in
 * defaults, checks the required settings and the memory range, then joins relative paths to the
 * configuration file's folder. ReadConfig reads the file before that, and LoadConfig afterwards
 * starts the log file.
 */
#include "server/ingest/config.h"

#include <cmath>
#include <string>

#include "lib/fileio/fileio.h"
#include "lib/json/json.h"
#include "lib/paths/paths.h"
#include "server/ingest/log_file.h"

namespace tp::ingest {

namespace {

// Gives the type's name for error messages; "value" is reached only for a type the switch does not
// list.
std::string_view TypeName(json::Type t) {
  switch (t) {
    case json::Type::kNull: return "null";
    case json::Type::kBool: return "bool";
    case json::Type::kNumber: return "number";
    case json::Type::kString: return "string";
    case json::Type::kArray: return "array";
    case json::Type::kObject: return "object";
  }
  return "value";
}

// For "listen_addr":8443 this gives "json: cannot unmarshal number into field listen_addr of type
// string".
Error WrongType(const json::Value& v, std::string_view field, std::string_view want) {
  return Error::New("json: cannot unmarshal " + std::string(TypeName(v.type())) +
                    " into field " + std::string(field) + " of type " + std::string(want));
}

// A string setting: null leaves it as it is.
Error ReadString(const json::Value& v, std::string_view field, std::string& out) {
  if (v.type() == json::Type::kString) {
    out.assign(v.AsString());
    return Error();
  }
  if (v.IsNull()) {
    return Error();
  }
  return WrongType(v, field, "string");
}

// A whole number setting: null leaves it as it is.
Error ReadInt(const json::Value& v, std::string_view field, std::int64_t& out) {
  if (v.IsNull()) {
    return Error();
  }
  if (v.type() != json::Type::kNumber) {
    return WrongType(v, field, "int");
  }
  double d = v.AsNumber();
  // Only whole numbers within ±9.2e18 are taken, which is inside the int64 range, so the cast
  // below is defined. Values such as 1.5 or 1e19 fail, and the message writes the number back.
  if (d != std::floor(d) || d < -9.2e18 || d > 9.2e18) {
    std::string text;
    (void)json::AppendNumber(text, d);
    return Error::New("json: cannot unmarshal number " + text + " into field " +
                      std::string(field) + " of type int");
  }
  out = static_cast<std::int64_t>(d);
  return Error();
}

// Only "agent_id" and "os" are read, with names matched without letter case; other members are
// ignored. A null identity leaves `out` as the caller made it, which ReadKeys makes empty.
Error ReadIdentity(const json::Value& v, AgentKey& out) {
  if (v.IsNull()) {
    return Error();
  }
  if (v.type() != json::Type::kObject) {
    return WrongType(v, "api_keys", "AgentKey");
  }
  for (const json::Member& m : v.AsObject()) {
    Error err;
    if (json::KeyMatches(m.key, "agent_id")) {
      err = ReadString(m.value, "api_keys.agent_id", out.agent_id);
    } else if (json::KeyMatches(m.key, "os")) {
      err = ReadString(m.value, "api_keys.os", out.os);
    }
    if (!err.ok()) {
      return err;
    }
  }
  return Error();
}

// Null clears every key read so far, so a later "api_keys" object starts over. An object adds to
// the map or replaces entries in it, so two "api_keys" objects merge.
Error ReadKeys(const json::Value& v, KeyMap& keys) {
  if (v.IsNull()) {
    keys.clear();
    return Error();
  }
  if (v.type() != json::Type::kObject) {
    return WrongType(v, "api_keys", "map[string]AgentKey");
  }
  for (const json::Member& m : v.AsObject()) {
    // Each occurrence of a key starts from an empty identity: the last one given wins whole.
    AgentKey id;
    if (Error err = ReadIdentity(m.value, id); !err.ok()) {
      return err;
    }
    // Keys are compared byte for byte, so "Key" and "key" become two entries.
    keys.insert_or_assign(std::string(m.key), std::move(id));
  }
  return Error();
}

}  // namespace

// Keeping members as written lets repeated names be seen in turn. On the first bad member `cfg` is
// left with the members before it already applied, and a null document changes nothing.
Error DecodeConfig(std::string_view text, Config& cfg) {
  auto doc = json::Document::Parse(text, json::ObjectMode::kAsWritten);
  if (!doc.ok()) {
    return doc.error();
  }
  const json::Value& root = doc->root();
  if (root.IsNull()) {
    return Error();
  }
  if (root.type() != json::Type::kObject) {
    return Error::New("json: cannot unmarshal " + std::string(TypeName(root.type())) +
                      " into a configuration object");
  }
  struct Field {
    std::string_view name;
    std::string* target;
  };
  // The plain string settings. The loop below stops at the first name that matches, and a member
  // matching none leaves `err` ok, so unknown members are skipped.
  const Field fields[] = {
      {"listen_addr", &cfg.listen_addr},       {"tls_cert", &cfg.tls_cert_path},
      {"tls_key", &cfg.tls_key_path},           {"opensearch_url", &cfg.opensearch_url},
      {"loki_url", &cfg.loki_url},             {"log_file", &cfg.log_file},
      {"metrics_addr", &cfg.metrics_addr},
  };
  for (const json::Member& m : root.AsObject()) {
    Error err;
    if (json::KeyMatches(m.key, "api_keys")) {
      err = ReadKeys(m.value, cfg.api_keys);
    } else if (json::KeyMatches(m.key, "max_request_memory_mb")) {
      err = ReadInt(m.value, "max_request_memory_mb", cfg.max_request_memory_mb);
    } else {
      for (const Field& f : fields) {
        if (json::KeyMatches(m.key, f.name)) {
          err = ReadString(m.value, f.name, *f.target);
          break;
        }
      }
    }
    if (!err.ok()) {
      return err;
    }
  }
  return Error();
}

Result<Config> ReadConfig(const std::string& path) {
  auto text = fileio::ReadFile(path);
  if (!text.ok()) {
    return Error::Wrap("reading config " + path, text.error());
  }
  return ConfigFromText(*text, path);
}

Result<Config> ConfigFromText(std::string_view text, const std::string& path) {
  Config cfg;
  if (Error err = DecodeConfig(text, cfg); !err.ok()) {
    return Error::Wrap("parsing config " + path, err);
  }
  // Empty strings count as unset, so "listen_addr":"" also gets the default. The checks that
  // follow run in this order, and the tests rely on the first failure being the one reported.
  if (cfg.listen_addr.empty()) {
    cfg.listen_addr = kDefaultListenAddr;
  }
  if (cfg.opensearch_url.empty()) {
    cfg.opensearch_url = kDefaultOpenSearchURL;
  }
  if (cfg.tls_cert_path.empty() || cfg.tls_key_path.empty()) {
    return Error::New("config " + path +
                      ": tls_cert and tls_key are required (run tools/tlsmint if you don't have one)");
  }
  if (cfg.api_keys.empty()) {
    return Error::New("config " + path + ": api_keys must contain at least one entry");
  }
  // The range runs from 0 to 1 << 20, that is 1048576.
  if (cfg.max_request_memory_mb < 0 || cfg.max_request_memory_mb > kMaxRequestMemoryMB) {
    return Error::New("config " + path + ": max_request_memory_mb must be from 0 (no ceiling) to " +
                      std::to_string(kMaxRequestMemoryMB));
  }
  // A relative `path` is made absolute against the working directory, and its folder becomes the
  // base for relative PEM and log paths. For example, /etc/tp/config.json with "certs/s.crt" gives
  // /etc/tp/certs/s.crt.
  auto abs = paths::MakeAbsolute(path);
  if (!abs.ok()) {
    return Error::Wrap("resolving absolute path of " + path, abs.error());
  }
  const std::string dir = paths::Dir(*abs);
  for (std::string* pem : {&cfg.tls_cert_path, &cfg.tls_key_path}) {
    if (!paths::IsAbs(*pem)) {
      *pem = paths::Join(dir, *pem);
    }
  }
  if (!cfg.log_file.empty() && !paths::IsAbs(cfg.log_file)) {
    cfg.log_file = paths::Join(dir, cfg.log_file);
  }
  return cfg;
}

// The log file is started only after a successful read that names one. An open failure is wrapped
// with the configuration path.
Result<Config> LoadConfig(const std::string& path) {
  auto cfg = ReadConfig(path);
  if (!cfg.ok() || cfg->log_file.empty()) {
    return cfg;
  }
  if (Error err = StartLogFile(cfg->log_file); !err.ok()) {
    return Error::Wrap("config " + path + ": cannot open log_file", err);
  }
  return cfg;
}

}  // namespace tp::ingest
