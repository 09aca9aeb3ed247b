/*
 * Tests the configuration reader at three levels. DecodeConfig's lenient member rules are checked
 * against a table of expected Configs. ConfigFromText is given a path that does not exist.
 * ReadConfig and LoadConfig are run on files written into a temporary folder. Each table case runs
 * under SCOPED_TRACE, so a failure names its case.
 */
#include "server/ingest/config.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace tp::ingest {
namespace {

using testing::TempDir;

TEST(DecodeConfig, LenientRules) {
  struct Case {
    const char* name;
    const char* json;
    // `want` is built with designated initializers, so every field a case does not name keeps its
    // default. For example, max_request_memory_mb stays 512, as DecodeConfig also leaves it when
    // the JSON does not set it.
    Config want;
  } cases[] = {
      {"null file is an empty object", "null", {}},
      {"letter case ignored", R"({"LISTEN_ADDR":":1","Tls_Cert":"c"})",
       {.listen_addr = ":1", .tls_cert_path = "c"}},
      {"underscore counts", R"({"listenAddr":":1","listen-addr":":2"})", {}},
      {"long s and kelvin fold", "{\"li\xC5\xBFten_addr\":\":3\",\"tls_\xE2\x84\xAA" "ey\":\"k\"}",
       {.listen_addr = ":3", .tls_key_path = "k"}},
      {"later member wins", R"({"listen_addr":":1","listen_addr":":2"})", {.listen_addr = ":2"}},
      {"exact and folded both apply in order", R"({"listen_addr":":1","LISTEN_ADDR":":2"})",
       {.listen_addr = ":2"}},
      {"null keeps the earlier text", R"({"listen_addr":":1","listen_addr":null})",
       {.listen_addr = ":1"}},
      {"unknown members ignored", R"({"extra":[1,{"x":2}],"api_keys":{"k":{"agent_id":"a","zz":1}}})",
       {.api_keys = {{"k", {"a", ""}}}}},
      {"second api_keys object adds", R"({"api_keys":{"a":{"os":"w"}},"api_keys":{"b":{}}})",
       {.api_keys = {{"a", {"", "w"}}, {"b", {}}}}},
      {"repeated key keeps the identity given last, whole",
       R"({"api_keys":{"a":{"agent_id":"1","os":"w"},"a":{"agent_id":"2"}}})",
       {.api_keys = {{"a", {"2", ""}}}}},
      {"null api_keys drops earlier keys", R"({"api_keys":{"a":{}},"api_keys":null,"api_keys":{"b":{}}})",
       {.api_keys = {{"b", {}}}}},
      {"api key names byte for byte", R"({"api_keys":{"Key":{},"key":{},"":{}}})",
       {.api_keys = {{"Key", {}}, {"key", {}}, {"", {}}}}},
      {"identity null is empty", R"({"api_keys":{"a":null}})", {.api_keys = {{"a", {}}}}},
      {"identity member case", R"({"api_keys":{"a":{"AGENT_ID":"x","OS":"y"}}})",
       {.api_keys = {{"a", {"x", "y"}}}}},
      {"memory ceiling", R"({"max_request_memory_mb":64})", {.max_request_memory_mb = 64}},
      {"memory ceiling off", R"({"Max_Request_Memory_MB":0})", {.max_request_memory_mb = 0}},
      {"memory ceiling null keeps the default", R"({"max_request_memory_mb":null})", {}},
  };
  // Each case decodes into a fresh default Config, and the fields are compared one by one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config got;
    Error err = DecodeConfig(c.json, got);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(got.listen_addr, c.want.listen_addr);
    EXPECT_EQ(got.tls_cert_path, c.want.tls_cert_path);
    EXPECT_EQ(got.tls_key_path, c.want.tls_key_path);
    EXPECT_EQ(got.opensearch_url, c.want.opensearch_url);
    EXPECT_EQ(got.loki_url, c.want.loki_url);
    EXPECT_EQ(got.api_keys, c.want.api_keys);
    EXPECT_EQ(got.max_request_memory_mb, c.want.max_request_memory_mb);
  }
}

TEST(DecodeConfig, RejectsWrongTypesAndBadJson) {
  // Each text must fail. The cases cover a wrong type for a string setting, the key map, an
  // identity, an identity member and the memory setting, as well as a fraction, a non-object root,
  // empty text, a leading byte-order mark, text after the object and a trailing comma.
  const char* cases[] = {
      R"({"listen_addr":8443})",
      R"({"api_keys":"k"})",
      R"({"api_keys":{"a":[]}})",
      R"({"api_keys":{"a":{"os":1}}})",
      R"({"max_request_memory_mb":"512"})",
      R"({"max_request_memory_mb":1.5})",
      R"([])",
      R"("text")",
      "",
      "\xEF\xBB\xBF{}",  // a byte-order mark is not skipped
      R"({} {})",
      R"({"listen_addr":":1",})",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    Config got;
    EXPECT_FALSE(DecodeConfig(json, got).ok());
  }
}

// Success here shows the file is never opened. "certs/../s.crt" is joined to the path's folder
// with the ".." step removed, and the absolute key path is kept as given.
TEST(ConfigFromText, TakesTheTextAsTheFileAtThePathWithoutOpeningIt) {
  // No such folder exists: the path only places the relative PEM paths.
  const std::string path = "/nonexistent-tallyport-dir/etc/config.json";
  auto cfg = ConfigFromText(
      R"({"tls_cert":"certs/../s.crt","tls_key":"/pki/s.key","api_keys":{"k":{}}})", path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->tls_cert_path, "/nonexistent-tallyport-dir/etc/s.crt");
  EXPECT_EQ(cfg->tls_key_path, "/pki/s.key");
  // The TLS paths are present, so the next check, the missing API keys, is the one reported.
  auto bad = ConfigFromText(R"({"tls_cert":"c","tls_key":"k"})", path);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "config " + path + ": api_keys must contain at least one entry");
}

// Each test gets its own TempDir. Write puts config.json in it and returns the file's path.
class LoadConfigTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& json) { return dir_.Write("config.json", json); }
  TempDir dir_;
};

// The defaults are applied, and the relative certificate path is joined to the temporary folder.
TEST_F(LoadConfigTest, DefaultsAndPathsRelativeToTheFile) {
  std::string path = Write(R"({"tls_cert":"certs/server.crt","tls_key":"/pki/server.key",
                               "api_keys":{"k1":{"agent_id":"a","os":"windows"}}})");
  auto cfg = LoadConfig(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->listen_addr, ":8443");
  EXPECT_EQ(cfg->opensearch_url, "http://localhost:9200");
  EXPECT_EQ(cfg->loki_url, "");
  EXPECT_EQ(cfg->tls_cert_path, dir_.path() + "/certs/server.crt");
  EXPECT_EQ(cfg->tls_key_path, "/pki/server.key");
  EXPECT_EQ(cfg->max_request_memory_mb, 512);
}

// metrics_addr is read as written (its syntax is checked when the listener opens); absent,
// empty or null leaves the listener off.
TEST_F(LoadConfigTest, MetricsAddressIsReadAsWritten) {
  // `base` has no closing brace, so each case appends its member and then "}".
  const char* base = R"({"tls_cert":"c","tls_key":"k","api_keys":{"a":{}})";
  struct Case {
    std::string member;
    std::string want;
  } cases[] = {
      {"", ""},
      {R"(,"metrics_addr":null)", ""},
      {R"(,"metrics_addr":"")", ""},
      {R"(,"Metrics_Addr":"127.0.0.1:9464")", "127.0.0.1:9464"},
      {R"(,"metrics_addr":"a","metrics_addr":":9464")", ":9464"},
      {R"(,"metrics_addr":"no port")", "no port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    auto cfg = ReadConfig(Write(base + c.member + "}"));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->metrics_addr, c.want);
  }
  // A number where a string is expected fails the read.
  auto wrong = ReadConfig(Write(std::string(base) + R"(,"metrics_addr":9464})"));
  EXPECT_FALSE(wrong.ok());
}

// ReadConfig takes the log file's path from the file's folder like the PEM paths, and opens
// nothing: the file does not exist afterwards.
TEST_F(LoadConfigTest, LogFileIsTakenFromTheFilesFolder) {
  const char* base = R"({"tls_cert":"c","tls_key":"k","api_keys":{"a":{}})";
  struct Case {
    std::string member;
    std::string want;
  } cases[] = {
      {"", ""},
      {R"(,"LOG_FILE":"logs/../tallyport.log")", dir_.path() + "/tallyport.log"},
      {R"(,"log_file":"/var/log/tallyport.log")", "/var/log/tallyport.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    auto cfg = ReadConfig(Write(base + c.member + "}"));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->log_file, c.want);
    // ReadConfig only resolves the path. Opening the log file is left to LoadConfig.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("tallyport.log")));
  }
}

TEST_F(LoadConfigTest, RelativeConfigPathResolvesAgainstTheWorkingDirectory) {
  Write(R"({"tls_cert":"../x/./s.crt","tls_key":"s.key","api_keys":{"k":{}}})");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // The working directory is restored before any assertion on the result, so a failing check
  // cannot leave later tests in the temporary folder.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  auto cfg = LoadConfig("config.json");
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // The folder above the temporary one is found by cutting at its last '/'. "../x/./s.crt" must
  // resolve there as parent + "/x/s.crt".
  std::string parent = dir_.path().substr(0, dir_.path().rfind('/'));
  EXPECT_EQ(cfg->tls_cert_path, parent + "/x/s.crt");
  EXPECT_EQ(cfg->tls_key_path, dir_.path() + "/s.key");
}

// The cases follow the order of the checks, and each expected message has "{p}" replaced by the
// case's path. starts_with is used because wrapped errors append the cause's text.
TEST_F(LoadConfigTest, FailuresInCheckOrder) {
  struct Case {
    const char* name;
    const char* json;  // nullptr: no file at all
    std::string want_prefix;
  } cases[] = {
      {"missing file", nullptr, "reading config {p}: "},
      {"bad json", "{", "parsing config {p}: "},
      {"wrong type", R"({"tls_cert":1})", "parsing config {p}: "},
      {"tls before keys", R"({"tls_key":"k"})",
       "config {p}: tls_cert and tls_key are required (run tools/tlsmint if you don't have one)"},
      {"no keys", R"({"tls_key":"k","tls_cert":"c","api_keys":{}})",
       "config {p}: api_keys must contain at least one entry"},
      {"keys dropped by null", R"({"tls_key":"k","tls_cert":"c","api_keys":{"a":{}},"api_keys":null})",
       "config {p}: api_keys must contain at least one entry"},
      {"negative memory ceiling",
       R"({"tls_key":"k","tls_cert":"c","api_keys":{"a":{}},"max_request_memory_mb":-1})",
       "config {p}: max_request_memory_mb must be from 0 (no ceiling) to 1048576"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.File(std::string(c.name) + ".json");
    // For the "missing file" case nothing is written, so the read itself fails.
    if (c.json != nullptr) {
      dir_.Write(std::string(c.name) + ".json", c.json);
    }
    auto cfg = LoadConfig(path);
    ASSERT_FALSE(cfg.ok());
    std::string want = c.want_prefix;
    want.replace(want.find("{p}"), 3, path);
    EXPECT_TRUE(cfg.error().message().starts_with(want)) << cfg.error().message();
  }
  auto missing = LoadConfig(dir_.File("none.json"));
  // The system error code survives the wrapping, so callers can still tell a missing file apart.
  EXPECT_EQ(missing.error().SystemCode(), ENOENT);
}

}  // namespace
}  // namespace tp::ingest
