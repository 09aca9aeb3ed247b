// log_file with the real binary: the file holds exactly the lines of the console, from the
// start-up line to the last one, is owner-only, appended to, found beside the configuration,
// and a file that cannot be opened stops the start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "lib/json/json.h"
#include "tests/support/command.h"
#include "tests/support/sink/agent_curl.h"
#include "tests/support/sink/process.h"
#include "tests/support/sink/raw_tls.h"
#include "tests/support/sink/sink.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cert.h"

namespace tp::ingest {
namespace {

namespace ts = tp::testing;
using std::chrono::milliseconds;

constexpr milliseconds kWait{20000};
constexpr std::string_view kHealthRequest =
    "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

std::string JsonString(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

int ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class LogFile : public ::testing::Test {
 protected:
  // Runs tallyport in the folder with `config` as etc/config.json, until it ends.
  std::unique_ptr<ts::ChildProcess> Start(const std::string& config) {
    std::filesystem::create_directories(dir_.File("etc/logs"));
    const std::string path = dir_.Write("etc/config.json", config);
    auto child = ts::ChildProcess::Spawn({{TP_TALLYPORT_BIN, "-config", "etc/config.json"},
                                          dir_.path(),
                                          out_.File("stdout"),
                                          out_.File("stderr")});
    EXPECT_TRUE(child.ok()) << child.error().message();
    return child.ok() ? std::move(*child) : nullptr;
  }

  ts::TempDir dir_;  // working directory of the runs
  ts::TempDir out_;  // their console output
};

// Serving: the start-up line, lines from the I/O threads (a failed handshake, a failed bulk
// write with a password in the storage URL) and the stop line all reach the file, in the
// console's order, with the password hidden and no API key.
TEST_F(LogFile, HoldsTheConsoleLinesOfAServingRun) {
  auto sink = ts::Sink::Start();
  ASSERT_TRUE(sink.ok()) << sink.error().message();
  (*sink)->SetReply(std::string(ts::kBulkPath),
                    ts::Reply(500, "Internal Server Error", "{\"error\":\"boom\"}"));
  const ts::CertFiles cert = ts::MakeTestCert(dir_.path());
  auto port = ts::FreeLoopbackPort();
  ASSERT_TRUE(port.ok());
  const std::string url = "http://ingest:s3cret@" + (*sink)->Address();
  auto server =
      Start("{\"listen_addr\":" + JsonString("127.0.0.1:" + std::to_string(*port)) +
            ",\"tls_cert\":" + JsonString(cert.cert) + ",\"tls_key\":" + JsonString(cert.key) +
            ",\"opensearch_url\":" + JsonString(url) +
            ",\"log_file\":\"logs/tallyport.log\",\"api_keys\":{\"key-0042\":"
            "{\"agent_id\":\"ws-0042\",\"os\":\"windows\"}}}");
  ASSERT_TRUE(server);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    auto got = ts::RawTlsExchange(*port, cert.cert, kHealthRequest, false, kWait);
    if (got.ok() && got->starts_with("HTTP/1.1 200 OK\r\n")) {
      break;
    }
    ASSERT_TRUE(server->Running()) << server->Stderr();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(milliseconds(10));
  }
  // A load balancer's TCP check: connect and close.
  auto probe = ts::RunCommand("timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/" +
                              std::to_string(*port) + "; exec 3>&-' 2>&1");
  EXPECT_EQ(probe.status, 0) << probe.output;
  while (ts::LogMessages(server->Stderr()).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server->Stderr();
    std::this_thread::sleep_for(milliseconds(10));
  }
  ts::CurlCall call;
  call.url = "https://127.0.0.1:" + std::to_string(*port) + "/v1/events";
  call.headers = {"Authorization: Bearer key-0042"};
  call.body = "[{\"EventID\":4624}]";
  call.ca_file = cert.cert;
  EXPECT_EQ(ts::CurlRequest(out_.path(), call).status, 502);
  // The failure's line is written before the 502 goes out.
  while (ts::LogMessages(server->Stderr()).size() < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server->Stderr();
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(kill(server->pid(), SIGTERM), 0);
  EXPECT_EQ(server->WaitExit(kWait), 0);

  const std::string file = ts::ReadWholeFile(dir_.File("etc/logs/tallyport.log"));
  EXPECT_EQ(file, server->Stdout() + server->Stderr());
  EXPECT_EQ(ts::LogMessages(server->Stdout(), "[tallyport] ").size(), 1u) << file;
  const std::vector<std::string> errs = ts::LogMessages(server->Stderr());
  ASSERT_EQ(errs.size(), 3u) << server->Stderr();
  EXPECT_TRUE(errs[0].starts_with("http: TLS handshake error from 127.0.0.1:")) << errs[0];
  EXPECT_TRUE(
      errs[1].starts_with("bulk index failed for agent ws-0042: opensearch _bulk "
                          "returned 500 Internal Server Error"))
      << errs[1];
  EXPECT_EQ(errs[2], "stopped by SIGTERM");
  EXPECT_NE(file.find("opensearch=http://ingest:xxxxx@"), std::string::npos) << file;
  EXPECT_EQ(file.find("s3cret"), std::string::npos) << file;
  EXPECT_EQ(file.find("key-0042"), std::string::npos) << file;
  EXPECT_EQ(ModeOf(dir_.File("etc/logs/tallyport.log")), 0600);
}

// Runs that end at start (no certificate) append their lines; an absolute path works as well.
TEST_F(LogFile, AppendsRunAfterRun) {
  const std::string log = dir_.File("abs.log");
  std::string expected;
  for (int run = 0; run < 2; ++run) {
    auto server = Start("{\"tls_cert\":\"missing.crt\",\"tls_key\":\"missing.key\",\"log_file\":" +
                        JsonString(log) + ",\"api_keys\":{\"k\":{\"agent_id\":\"a\"}}}");
    ASSERT_TRUE(server);
    EXPECT_EQ(server->WaitExit(kWait), 1);
    ASSERT_EQ(ts::LogMessages(server->Stderr()).size(), 1u) << server->Stderr();
    expected += server->Stdout() + server->Stderr();
  }
  EXPECT_EQ(ts::ReadWholeFile(log), expected);
  EXPECT_EQ(ModeOf(log), 0600);
}

// A log file that cannot be opened is a start-up error that names it, and nothing is served.
TEST_F(LogFile, OpenFailureStopsTheStart) {
  auto server = Start(
      "{\"tls_cert\":\"c.crt\",\"tls_key\":\"c.key\",\"log_file\":"
      "\"nowhere/tallyport.log\",\"api_keys\":{\"k\":{\"agent_id\":\"a\"}}}");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->WaitExit(kWait), 1);
  EXPECT_EQ(server->Stdout(), "");
  EXPECT_EQ(ts::LogMessages(server->Stderr()),
            std::vector<std::string>{
                "server exited: config error: config etc/config.json: cannot open log_file: "
                "open " +
                dir_.File("etc/nowhere/tallyport.log") + ": No such file or directory"});
}

}  // namespace
}  // namespace tp::ingest
