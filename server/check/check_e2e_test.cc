// The real tallyport-check binary: its command line, its output and exit status, and -connect
// against the loopback OpenSearch/Loki stand-in.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/command.h"
#include "tests/support/sink/sink.h"
#include "tests/support/temp_dir.h"

namespace tp::check {
namespace {

using tp::testing::RunCommand;
using tp::testing::ShellQuote;
using tp::testing::TempDir;

// Each test gets a fresh folder holding a certificate and key made by tlsmint for one DNS name and
// one address; ConfigText names them server.crt and server.key.
class CheckBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // timeout 30 bounds a hung child, and 2>&1 puts tlsmint's errors into the output the assertion
    // prints.
    auto r = RunCommand(std::string("cd ") + ShellQuote(dir_.path()) + " && timeout 30 " +
                        TP_TLSMINT_BIN + " -hosts ingest.example.com,10.0.0.5 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
  }

  // Runs the binary in the folder (standard error kept apart, in err.txt).
  tp::testing::CommandResult Check(const std::string& args) {
    // Only standard output lands in the result, so tests can compare the report exactly and read
    // the usage text from err.txt.
    return RunCommand("cd " + ShellQuote(dir_.path()) + " && timeout 30 " + TP_CHECK_BIN + " " +
                      args + " 2>err.txt");
  }
  std::string ConfigText(const std::string& urls) {
    // urls is placed before api_keys, so a non-empty value must end with ", " to keep the JSON
    // valid.
    return R"({"tls_cert": "server.crt", "tls_key": "server.key", )" + urls +
           R"("api_keys": {"k3y-1": {"agent_id": "ws-1", "os": "windows"}}})";
  }

  TempDir dir_;
};

TEST_F(CheckBinary, VersionAndCommandLine) {
  auto r = Check("-version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, std::string("tallyport-check ") + TP_VERSION_TEXT + "\n");

  // A bare file name and a -config without a value are both misuse: exit status 2, nothing on
  // standard output, and the usage text on standard error.
  for (const char* bad : {"-nope", "config.json", "-config"}) {
    SCOPED_TRACE(bad);
    r = Check(bad);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, "");
    EXPECT_NE(
        tp::testing::RunCommand("cat " + ShellQuote(dir_.File("err.txt"))).output.find("Usage of "),
        std::string::npos);
  }
}

TEST_F(CheckBinary, GoodAndBrokenConfigurations) {
  dir_.Write("good.json", ConfigText(""));
  auto r = Check("-config good.json");
  EXPECT_EQ(r.status, 0) << r.output;
  // The names appear in the order tlsmint -hosts was given them.
  EXPECT_NE(r.output.find(" covers ingest.example.com, 10.0.0.5: agents must reach"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("\ngood.json: no problems\n"), std::string::npos) << r.output;

  // The default file name, with the problems of a Notepad edit of a hand-typed file.
  dir_.Write("config.json",
             "\xEF\xBB\xBF{\"tls_cert\": \"server.crt\", \"tls-key\": \"server.key\", "
             "\"api_keys\": {\"k3y-1\": {\"agent_id\": \"\"}}}");
  // With no arguments the binary reads config.json from the working folder.
  r = Check("");
  EXPECT_EQ(r.status, 1) << r.output;
  // The findings come in the file's order: the byte-order mark, the unknown member, the missing
  // tls_key it stood for, then the agent entry. An empty agent_id is an error and a missing os
  // only a warning, so the summary counts 4 and 1.
  EXPECT_EQ(r.output,
            "error: the file starts with a UTF-8 byte-order mark (Notepad writes one), which "
            "tallyport refuses (\"invalid character '\\xef' looking for beginning of value\"): "
            "save it as UTF-8 without BOM\n"
            "error: member \"tls-key\" is not a setting, so tallyport ignores it: did you mean "
            "\"tls_key\"?\n"
            "error: tls_key is missing: name the PEM private key file (tlsmint makes one)\n"
            "error: api_keys entry 1 has no agent_id: its events would carry an empty agent.id "
            "and its heartbeat could not be stored; set agent_id\n"
            "warning: api_keys entry 1 has no os: its events would carry an empty agent.os; set "
            "os\n"
            "config.json: 4 problem(s), 1 warning(s)\n");

  r = Check("-config missing.json");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output,
            "error: cannot read the configuration: open missing.json: No such file or directory "
            "(check the path given with -config and that this account may read it)\n"
            "missing.json: 1 problem(s)\n");
}

TEST_F(CheckBinary, ConnectAsksOpenSearchAndLoki) {
  // The sink stands in for both services at one loopback address, answering GET / and GET /ready
  // with the replies set for them and recording each request.
  auto sink = tp::testing::Sink::Start();
  ASSERT_TRUE(sink.ok()) << sink.error().message();
  const std::string address = (*sink)->Address();
  (*sink)->SetReply("/",
                    tp::testing::Reply(200, "OK",
                                       R"({"name":"n1","cluster_name":"events","version":)"
                                       R"({"distribution":"opensearch","number":"2.11.1"}})"));
  (*sink)->SetReply("/ready", tp::testing::Reply(200, "OK", "ready\n", "text/plain"));
  // The OpenSearch URL carries a user and password, to show they are sent but never printed. The
  // Loki URL's trailing slash stays in the printed URL.
  dir_.Write("c.json", ConfigText(R"("opensearch_url": "http://admin:s3cret@)" + address +
                              R"(", "loki_url": "http://)" + address + R"(/", )"));
  auto r = Check("-connect -config c.json");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("ok: opensearch_url http://admin:xxxxx@" + address +
                          " answers: version 2.11.1, cluster \"events\"\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("ok: loki_url http://" + address + "/ is ready\n"), std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("s3cret"), std::string::npos) << r.output;
  bool saw_root = false;
  bool saw_ready = false;
  // GET / must carry an Authorization header, which shows the URL's credentials reached the
  // request.
  for (const auto& req : (*sink)->Requests()) {
    saw_root = saw_root || (req.method == "GET" && req.target == "/" &&
                            req.Header("Authorization").has_value());
    saw_ready = saw_ready || (req.method == "GET" && req.target == "/ready");
  }
  EXPECT_TRUE(saw_root);
  EXPECT_TRUE(saw_ready);

  // Loki not ready, OpenSearch refusing the user: both are problems, still without the
  // password.
  (*sink)->SetReply("/", tp::testing::Reply(401, "Unauthorized", "{}"));
  (*sink)->SetReply("/ready", tp::testing::Reply(503, "Service Unavailable", "not ready"));
  // A 401 from OpenSearch and a 503 from Loki are both errors, so the exit status becomes 1.
  r = Check("-connect -config c.json");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("error: opensearch_url http://admin:xxxxx@" + address +
                          " answers 401 Unauthorized: put a user allowed to write"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("error: loki_url http://" + address +
                          "/ answers 503 Service Unavailable to GET /ready: Loki is not ready"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("s3cret"), std::string::npos) << r.output;

  // Nothing listening.
  (*sink)->Stop();
  // After Stop nothing listens at the address, so the request to OpenSearch fails outright.
  r = Check("-connect -config c.json");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(
      r.output.find("error: opensearch_url http://admin:xxxxx@" + address + " does not answer: "),
      std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("s3cret"), std::string::npos) << r.output;

  // Without -connect nothing is asked.
  r = Check("-config c.json");
  // Status 0 with the sink stopped shows that, without -connect, no request is made and no reply
  // is reported.
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("answer"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace tp::check
