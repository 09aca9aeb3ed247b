#include "server/check/check.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/temp_dir.h"

namespace tp::check {
namespace {

using tp::testing::RunCommand;
using tp::testing::ShellQuote;
using tp::testing::TempDir;

// A folder with two certificate pairs made by the real tlsmint (825 days), and a key file
// whose PEM block says it is encrypted.
class CheckFolder {
 public:
  CheckFolder() {
    for (const char* stem : {"server", "other"}) {
      const std::string cmd = std::string("timeout 30 ") + TP_TLSMINT_BIN + " -hosts " +
                              "localhost,127.0.0.1 -out-cert " +
                              ShellQuote(dir_.File(stem) + ".crt") + " -out-key " +
                              ShellQuote(dir_.File(stem) + ".key") + " 2>&1";
      auto r = RunCommand(cmd);
      EXPECT_EQ(r.status, 0) << r.output;
    }
    dir_.Write(
        "encrypted.key",
        "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n-----END ENCRYPTED PRIVATE KEY-----\n");
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

CheckFolder& Folder() {
  static CheckFolder* f = new CheckFolder;
  return *f;
}

// Errors and warnings as printed, in order; notes are left out (they hold dates and paths).
std::vector<std::string> Problems(const Findings& findings) {
  std::vector<std::string> out;
  for (const Finding& f : findings.all()) {
    if (f.severity != Severity::kNote) {
      out.push_back(FormatFinding(f));
    }
  }
  return out;
}

const std::string kTls = R"("tls_cert": "server.crt", "tls_key": "server.key")";
const std::string kKeys = R"("api_keys": {"k3y-one": {"agent_id": "ws-1", "os": "windows"}})";

struct Case {
  const char* name;
  std::string config;
  std::vector<std::string> want;  // errors and warnings, in order
};

class CheckTable : public ::testing::TestWithParam<Case> {};

TEST_P(CheckTable, ReportsEveryProblem) {
  const Case& c = GetParam();
  const std::string path = Folder().dir().Write(std::string(c.name) + ".json", c.config);
  const Findings findings = CheckConfigFile(path, CheckOptions{});
  EXPECT_EQ(Problems(findings), c.want);
  EXPECT_EQ(ExitStatus(findings), findings.Count(Severity::kError) > 0 ? 1 : 0);
  for (const Finding& f : findings.all()) {
    // API keys and URL passwords never show.
    EXPECT_EQ(f.text.find("k3y-"), std::string::npos) << f.text;
    EXPECT_EQ(f.text.find("s3cret"), std::string::npos) << f.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Configs, CheckTable,
    ::testing::Values(
        Case{"Good", "{" + kTls + ", " + kKeys + "}", {}},
        Case{"ByteOrderMark",
             "\xEF\xBB\xBF{" + kTls + ", " + kKeys + "}",
             {"error: the file starts with a UTF-8 byte-order mark (Notepad writes one), which "
              "tallyport refuses (\"invalid character '\\xef' looking for beginning of value\"): "
              "save it as UTF-8 without BOM"}},
        Case{"MissingColon",
             "{\n  \"listen_addr\": \":8443\",\n  \"tls_cert\" \"x\"\n}",
             {"error: line 3, column 14: invalid JSON: invalid character '\"' after object key; "
              "correct the file there"}},
        Case{"CutShort",
             "{\n  \"tls_cert\": \"a\",\n",
             {"error: line 3, column 1: invalid JSON: unexpected end of JSON input; correct the "
              "file there"}},
        Case{"TrailingComma",
             "{\"tls_cert\": \"é\",}",
             {"error: line 1, column 18: invalid JSON: invalid character '}' looking for "
              "beginning of object key string; correct the file there"}},
        Case{"MisspeltAndUnknownMembers",
             R"({"opensearch-url": "http://h:9200", "listenAddr": ":1", "comment": "x", )" + kTls +
                 R"(, "api_keys": {"k3y-one": {"agentid": "ws-1", "os": "windows"}}})",
             {"error: member \"opensearch-url\" is not a setting, so tallyport ignores it: did "
              "you mean \"opensearch_url\"?",
              "error: member \"listenAddr\" is not a setting, so tallyport ignores it: did you "
              "mean \"listen_addr\"?",
              "warning: member \"comment\" is not a setting and tallyport ignores it; remove it "
              "if it is a typo",
              "error: api_keys entry 1: member \"agentid\" is not a setting, so tallyport ignores "
              "it: did you mean \"agent_id\"?",
              "error: api_keys entry 1 has no agent_id: its events would carry an empty agent.id "
              "and its heartbeat could not be stored; set agent_id"}},
        Case{
            "LetterCaseIsNoMistakeButTwiceIs",
            R"({"TLS_CERT": "server.crt", "tls_key": "x", "Tls_Key": "server.key", )" + kKeys + "}",
            {"warning: tls_key is given more than once: only the last one counts; remove the "
             "others"}},
        Case{"WrongType",
             R"({"listen_addr": 8443, )" + kTls + ", " + kKeys + "}",
             {"error: json: cannot unmarshal number into field listen_addr of type string; "
              "settings are texts in quotes, api_keys an object of objects, "
              "max_request_memory_mb a whole number"}},
        Case{"RequiredSettingsMissing",
             R"({"max_request_memory_mb": -1})",
             {"error: tls_cert is missing: name the PEM certificate file (tlsmint makes one)",
              "error: tls_key is missing: name the PEM private key file (tlsmint makes one)",
              "error: api_keys must contain at least one entry: {\"<api key>\": {\"agent_id\": "
              "\"...\", \"os\": \"...\"}}",
              "error: max_request_memory_mb must be from 0 (no ceiling) to 1048576"}},
        Case{"Identities",
             "{" + kTls + R"(, "api_keys": {
                "k3y-a": {"agent_id": " ws-1", "os": "windows"},
                "k3y-b": {"agent_id": "ws-2\t", "os": ""},
                "": {"agent_id": "ws-3", "os": "win\u0001"},
                "k3y-d": {"agent_id": "ws-3", "os": "windows"},
                "k3y-a": {"agent_id": "ws-1", "os": "windows"},
                "k3y-f": {"agent_id": ")" +
                 std::string(129, 'x') + R"(", "os": "linux"}}})",
             {"warning: api_keys entries 1 and 5 have the same API key: only the later one "
              "counts; remove one",
              "warning: api_keys entry 2 (agent \"ws-2\\t\"): agent_id holds a control "
              "character; is that intended?",
              "warning: api_keys entry 2 (agent \"ws-2\\t\") has no os: its events would carry "
              "an empty agent.os; set os",
              "warning: api_keys entry 3 (agent \"ws-3\") has an empty API key, which no agent "
              "can send; remove it",
              "warning: api_keys entry 3 (agent \"ws-3\"): os \"win\\x01\" holds a control "
              "character; is that intended?",
              "warning: api_keys entry 6 (agent \"" + std::string(129, 'x') +
                  "\"): agent_id is 129 bytes long; is that intended?",
              "warning: agent id \"ws-3\" is bound to 2 API keys (api_keys entries 3, 4): their "
              "events look alike and they share one heartbeat document; give each agent its "
              "own id unless they are one agent"}},
        Case{"LeadingSpaceInAgentId",
             "{" + kTls + R"(, "api_keys": {"k3y-a": {"agent_id": " ws-1", "os": "windows"}}})",
             {"warning: api_keys entry 1 (agent \" ws-1\"): agent_id starts or ends with white "
              "space; is that intended?"}},
        Case{"Addresses",
             R"({"listen_addr": ":99999", "metrics_addr": "localhost", )" + kTls + ", " + kKeys +
                 "}",
             {"error: listen_addr: listen tcp :99999: invalid port \"99999\" (a port is a "
              "number from 0 to 65535); write host:port, for example \":8443\" or "
              "\"10.0.0.5:8443\"",
              "error: metrics_addr: listen tcp localhost: missing port in address; write "
              "host:port, for example \":8443\" or \"10.0.0.5:8443\""}},
        Case{"AddressesFine",
             R"({"listen_addr": "[::1]:0", "metrics_addr": "", )" + kTls + ", " + kKeys + "}",
             {}},
        Case{"Urls",
             R"({"opensearch_url": "ftp://h:9200", "loki_url": "http://:3100", )" + kTls + ", " +
                 kKeys + "}",
             {"error: opensearch_url ftp://h:9200: start it with http:// or https://",
              "error: loki_url http://:3100: no host; write http://host:port"}},
        Case{"UrlPasswordAndPort",
             R"({"opensearch_url": "http://admin:s3cret@h:9200", "loki_url": "https://h:70000", )" +
                 kTls + ", " + kKeys + "}",
             {"warning: opensearch_url http://admin:xxxxx@h:9200: the password goes over plain "
              "http; use https",
              "error: loki_url https://h:70000: the port must be a number from 1 to 65535"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// The certificate and key: the server's own messages for a pair it would refuse, and what the
// certificate says about itself.
TEST(CertificateCheck, PairsAndFiles) {
  const TempDir& dir = Folder().dir();
  struct CertCase {
    const char* name;
    std::string cert;
    std::string key;
    std::string want;  // the first error, or empty
  };
  const CertCase cases[] = {
      {"Good", "server.crt", "server.key", ""},
      {"MissingCert", "none.crt", "server.key",
       "error: tls_cert: cannot read open " + dir.File("none.crt") +
           ": No such file or directory (relative paths start at the config file's folder; "
           "tlsmint makes the files)"},
      {"NotAPair", "server.crt", "other.key",
       "error: tls: private key does not match public key (certificate " + dir.File("server.crt") +
           ", key " + dir.File("other.key") + ")"},
      {"WrongWayRound", "server.key", "server.crt",
       "error: tls: failed to find a certificate in " + dir.File("server.key") + " (certificate " +
           dir.File("server.key") + ", key " + dir.File("server.crt") +
           ": are the two files given the wrong way round?)"},
      {"Encrypted", "server.crt", "encrypted.key",
       "error: tls: the private key in " + dir.File("encrypted.key") +
           " is encrypted, which is not supported: decrypt it with \"openssl pkey -in " +
           dir.File("encrypted.key") + " -out <new key file>\""},
  };
  for (const CertCase& c : cases) {
    SCOPED_TRACE(c.name);
    Findings findings;
    CheckCertificate(dir.File(c.cert), dir.File(c.key), std::time(nullptr), findings);
    const std::vector<std::string> got = Problems(findings);
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << got.front();
      std::vector<std::string> notes;
      for (const Finding& f : findings.all()) {
        notes.push_back(FormatFinding(f));
      }
      ASSERT_EQ(notes.size(), 2u);
      EXPECT_TRUE(std::regex_match(notes[0], std::regex("ok: certificate .*server\\.crt is valid "
                                                        "until [0-9]{4}-[0-9]{2}-[0-9]{2} .* UTC")))
          << notes[0];
      EXPECT_EQ(notes[1], "ok: certificate " + dir.File("server.crt") +
                              " covers localhost, 127.0.0.1: agents must reach the server by one "
                              "of these");
    } else {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.front(), c.want);
    }
  }
}

// Validity against the clock: warned within 30 days of the end, refused after it and before
// the start.
TEST(CertificateCheck, Validity) {
  const TempDir& dir = Folder().dir();
  const std::time_t now = std::time(nullptr);
  constexpr std::time_t kDay = 86400;
  struct ValidityCase {
    const char* name;
    std::time_t at;
    std::string pattern;  // the first problem, or empty for none
  };
  const ValidityCase cases[] = {
      {"Now", now, ""},
      {"SixWeeksLeft", now + 783 * kDay, ""},
      {"TwoWeeksLeft", now + 811 * kDay,
       "warning: certificate .* expires on .* UTC \\(in 1[34] day\\(s\\)\\): make a new one "
       "with tlsmint and hand it to every agent before switching the server to it"},
      {"Expired", now + 826 * kDay,
       "error: certificate .* expired on .* UTC: agents refuse it; make a new one with tlsmint "
       "and hand it to every agent"},
      {"NotYetValid", now - 2 * kDay,
       "error: certificate .* is not valid before .* UTC: check this machine's clock, or make "
       "the certificate again"},
  };
  for (const ValidityCase& c : cases) {
    SCOPED_TRACE(c.name);
    Findings findings;
    CheckCertificate(dir.File("server.crt"), dir.File("server.key"), c.at, findings);
    const std::vector<std::string> got = Problems(findings);
    if (c.pattern.empty()) {
      EXPECT_TRUE(got.empty()) << got.front();
    } else {
      ASSERT_FALSE(got.empty());
      EXPECT_TRUE(std::regex_match(got.front(), std::regex(c.pattern))) << got.front();
    }
  }
}

TEST(NearestName, SlipsOfTheKeyboardOnly) {
  const std::vector<std::string_view> known = {"listen_addr", "loki_url", "os", "agent_id"};
  struct NameCase {
    const char* name;
    const char* want;
  };
  const NameCase cases[] = {
      {"listen-addr", "listen_addr"},
      {"LISTENADDR", "listen_addr"},
      {"loki_ulr", "loki_url"},
      {"agentid", "agent_id"},
      {"OS_", "os"},
      {"url", ""},
      {"listen", ""},
      {"lokiurl2", "loki_url"},
      {"id", ""},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(NearestName(c.name, known), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tp::check
