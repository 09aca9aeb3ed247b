// The tallyport program's entry, run as a real process: the start-up line, configuration and
// certificate failures, flags and the service subcommands. Every run here ends by itself
// (a missing certificate stops the server right after its start-up line), so nothing listens.
#include <filesystem>

#include <gtest/gtest.h>

#include "server/ingest/testing/launch.h"
#include "tests/support/process.h"
#include "tests/support/sink/agent_curl.h"
#include "tests/support/temp_dir.h"

namespace tp::ingest {
namespace {

namespace ts = tp::testing;
using std::chrono::milliseconds;
using testing::JsonString;

constexpr milliseconds kWait{20000};

std::string Usage() {
  return std::string("Usage of ") + TP_TALLYPORT_BIN +
         ":\n  -config string\n    \tpath to tallyport config JSON (default \"config.json\")\n";
}

struct Outcome {
  int status = -2;
  std::string out;
  std::string err;
};

class Entry : public ::testing::Test {
 protected:
  // Runs tallyport with `args` in the test's folder until it ends.
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), TP_TALLYPORT_BIN);
    ts::RunResult run = ts::RunProgram(
        {std::move(args), dir_.path(), out_.File("stdout"), out_.File("stderr")}, {}, kWait);
    EXPECT_TRUE(run.finished) << "tallyport did not end";
    return {run.finished ? run.exit_status : -2, run.out, run.err};
  }

  // A configuration whose certificate does not exist, so that the run ends after the
  // start-up line.
  std::string ConfigText(std::string_view cert, std::string_view extra = "") {
    return "{\"tls_cert\":" + JsonString(cert) + ",\"tls_key\":\"missing.key\"," +
           std::string(extra) + "\"api_keys\":{\"k1\":{\"agent_id\":\"a1\",\"os\":\"w\"}}}";
  }

  ts::TempDir dir_;  // working directory of the runs
  ts::TempDir out_;  // their output files
};

TEST_F(Entry, StartupLineComesFirstEvenWhenTheCertificateIsMissing) {
  auto port = ts::FreeLoopbackPort();
  ASSERT_TRUE(port.ok());
  const std::string listen = "127.0.0.1:" + std::to_string(*port);
  dir_.Write("config.json",
             "{\"listen_addr\":\"" + listen + "\",\"tls_cert\":" +
                 JsonString(dir_.File("missing.crt")) + ",\"tls_key\":" +
                 JsonString(dir_.File("missing.key")) +
                 ",\"opensearch_url\":\"http://user:secret@127.0.0.1:9\",\"api_keys\":{"
                 "\"k1\":{\"agent_id\":\"a1\",\"os\":\"w\"},\"K1\":{\"agent_id\":\"a1\"}}}");
  Outcome r = Run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ts::LogMessages(r.out, "[tallyport] "),
            std::vector<std::string>{"listening on " + listen +
                                     " (TLS), 2 agent key(s) configured, "
                                     "opensearch=http://user:xxxxx@127.0.0.1:9"});
  EXPECT_EQ(ts::LogMessages(r.err),
            std::vector<std::string>{"server exited: open " + dir_.File("missing.crt") +
                                     ": No such file or directory"});
}

TEST_F(Entry, StartupLineShowsTheDefaults) {
  dir_.Write("config.json", ConfigText("missing.crt"));
  Outcome r = Run({});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = ts::LogMessages(r.out, "[tallyport] ");
  ASSERT_EQ(lines.size(), 1u) << r.out;
  const std::string want =
      "listening on :8443 (TLS), 1 agent key(s) configured, opensearch=http://";
  EXPECT_EQ(lines[0].substr(0, want.size()), want);
  EXPECT_TRUE(lines[0].ends_with(":9200")) << lines[0];
}

TEST_F(Entry, ConfigurationFailuresEndTheRun) {
  const std::string kPrefix = "server exited: config error: ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* file;     // written as config.json; nullptr: none
    std::string message;  // the whole fatal line, or its start when `prefix`
    bool prefix = false;
  } cases[] = {
      {"no file", {}, nullptr,
       kPrefix + "reading config config.json: open config.json: No such file or directory"},
      {"named file missing", {"-config", "nothere.json"}, nullptr,
       kPrefix + "reading config nothere.json: open nothere.json: No such file or directory"},
      {"not JSON", {}, "{", kPrefix + "parsing config config.json: ", true},
      {"text after the object", {}, "{} {}", kPrefix + "parsing config config.json: ", true},
      {"no certificate", {}, R"({"tls_key":"k.pem","api_keys":{}})",
       kPrefix + "config config.json: tls_cert and tls_key are required (run tools/tlsmint if "
                 "you don't have one)"},
      {"no keys", {}, R"({"tls_cert":"c.pem","tls_key":"k.pem","api_keys":{}})",
       kPrefix + "config config.json: api_keys must contain at least one entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dir_.File("config.json").c_str());
    if (c.file != nullptr) {
      dir_.Write("config.json", c.file);
    }
    Outcome r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = ts::LogMessages(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    if (c.prefix) {
      EXPECT_TRUE(lines[0].starts_with(c.message)) << lines[0];
    } else {
      EXPECT_EQ(lines[0], c.message);
    }
  }
}

// Relative certificate paths belong to the configuration file's folder, not to the working
// directory.
TEST_F(Entry, CertificatePathIsRelativeToTheConfigurationFile) {
  ASSERT_TRUE(std::filesystem::create_directory(dir_.File("sub")));
  dir_.Write("sub/conf.json", ConfigText("certs/server.crt"));
  Outcome r = Run({"-config", "sub/conf.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ts::LogMessages(r.err),
            std::vector<std::string>{"server exited: open " + dir_.File("sub/certs/server.crt") +
                                     ": No such file or directory"});
}

TEST_F(Entry, FlagsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole standard error
  } cases[] = {
      {{"-h"}, 0, Usage()},
      {{"-help"}, 0, Usage()},
      {{"--help"}, 0, Usage()},
      {{"-config=x.json", "-h"}, 0, Usage()},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n" + Usage()},
      {{"-install"}, 2, "flag provided but not defined: -install\n" + Usage()},
      {{"--nope=1", "install"}, 2, "flag provided but not defined: -nope\n" + Usage()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }

  // A missing value: the parser's own line names the flag, then the usage.
  Outcome r = Run({"-config"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.ends_with("\n" + Usage())) << r.err;
  EXPECT_NE(r.err.substr(0, r.err.find('\n')).find("-config"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Entry, ServiceSubcommandsNeedTheServiceManager) {
  dir_.Write("config.json", ConfigText("missing.crt"));
  const std::vector<std::vector<std::string>> cases = {
      {"install"}, {"install", "-config", "x.json"}, {"remove"}, {"start", "a", "b"}, {"stop"},
      {"stop", "-h"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = ts::LogMessages(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    const std::string want = args[0] + ": connecting to the service manager (are you elevated?): ";
    EXPECT_TRUE(lines[0].starts_with(want)) << lines[0];
    EXPECT_GT(lines[0].size(), want.size());
  }
}

// Words that only look like subcommands, and where flag parsing stops: the server runs with
// the configuration named last before the stop, or the default one.
TEST_F(Entry, ArgumentsThatRunTheServer) {
  dir_.Write("config.json", ConfigText("default.crt"));
  dir_.Write("other.json", ConfigText("other.crt"));
  struct Case {
    std::vector<std::string> args;
    const char* cert;
  } cases[] = {
      {{}, "default.crt"},
      {{"Install"}, "default.crt"},
      {{"-install-"}, nullptr},
      {{"-config", "other.json", "install"}, "other.crt"},
      {{"-config", "other.json", "stop"}, "other.crt"},
      {{"-config=other.json"}, "other.crt"},
      {{"--config", "other.json"}, "other.crt"},
      {{"--config=other.json", "-config", "config.json"}, "default.crt"},
      {{"--", "-nope"}, "default.crt"},
      {{"extra", "-nope"}, "default.crt"},
      {{"-config", "other.json", "--", "-config", "config.json"}, "other.crt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = Run(c.args);
    if (c.cert == nullptr) {
      EXPECT_EQ(r.status, 2);  // a flag, and not one we know
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ts::LogMessages(r.out, "[tallyport] ").size(), 1u) << r.out;
    EXPECT_EQ(ts::LogMessages(r.err),
              std::vector<std::string>{"server exited: open " + dir_.File(c.cert) +
                                       ": No such file or directory"});
  }
}

}  // namespace
}  // namespace tp::ingest
