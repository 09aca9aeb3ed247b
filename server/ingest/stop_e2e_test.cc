// Stopping the real tallyport binary with signals while the OpenSearch stand-in holds its
// answers: the batches in flight are answered and stored once, new connections are refused,
// idle connections do not hold the stop up, the process ends with status 0 after one log line,
// and a second signal ends it at once.
#include <signal.h>

#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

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
using ts::Protocol;

constexpr milliseconds kWait{20000};
// How long the stand-in holds each bulk answer while the server is told to stop.
constexpr milliseconds kHeld{3000};
// Longer than the server waits for requests in flight, and than any test runs.
constexpr milliseconds kHeldForever{120000};

constexpr std::string_view kHealthRequest =
    "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

std::string JsonString(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(sig);
  }
}

// The "batch" member of the first event of each bulk request.
std::multiset<int> BulkBatches(const std::vector<ts::SinkRequest>& requests) {
  std::multiset<int> batches;
  for (const ts::SinkRequest& req : requests) {
    if (req.Path() != ts::kBulkPath) {
      continue;
    }
    const size_t first = req.body.find('\n');
    const size_t second = req.body.find('\n', first + 1);
    auto doc =
        json::Document::Parse(std::string_view(req.body).substr(first + 1, second - first - 1));
    const json::Value* batch = doc.ok() ? doc->root().Find("batch") : nullptr;
    batches.insert(batch != nullptr ? static_cast<int>(batch->AsNumber()) : -1);
  }
  return batches;
}

class Stop : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = ts::MakeTestCert(dir_.path());
    auto sink = ts::Sink::Start();
    ASSERT_TRUE(sink.ok()) << sink.error().message();
    os_ = std::move(*sink);
  }

  void TearDown() override {
    if (agents_) {
      agents_->Kill();
    }
    if (server_) {
      server_->Kill();
    }
    if (HasFailure() && server_) {
      std::printf("tallyport stdout:\n%s\ntallyport stderr:\n%s\n", server_->Stdout().c_str(),
                  server_->Stderr().c_str());
    }
  }

  // Holds every bulk answer of the stand-in for `delay`.
  void HoldBulkAnswers(milliseconds delay) {
    ts::SinkReply held = ts::BulkOk();
    held.delay = delay;
    os_->SetReply(std::string(ts::kBulkPath), held);
  }

  // Starts tallyport on a free port and waits until it answers. With `shell`, a shell runs
  // those commands first and then replaces itself with tallyport.
  void Launch(std::string_view shell = "") {
    auto port = ts::FreeLoopbackPort();
    ASSERT_TRUE(port.ok()) << port.error().message();
    port_ = *port;
    const std::string config =
        "{\"listen_addr\":" + JsonString("127.0.0.1:" + std::to_string(port_)) +
        ",\"tls_cert\":" + JsonString(cert_.cert) + ",\"tls_key\":" + JsonString(cert_.key) +
        ",\"opensearch_url\":" + JsonString(os_->Url()) +
        ",\"api_keys\":{\"key-one\":{\"agent_id\":\"agent-1\",\"os\":\"windows\"}}}";
    std::vector<std::string> argv = {TP_TALLYPORT_BIN, "-config",
                                     dir_.Write("config.json", config)};
    if (!shell.empty()) {
      argv = {"/bin/sh", "-c",
              std::string(shell) + "; exec " + ts::ShellQuote(argv[0]) + " -config " +
                  ts::ShellQuote(argv[2])};
    }
    auto child =
        ts::ChildProcess::Spawn({argv, dir_.path(), dir_.File("stdout"), dir_.File("stderr")});
    ASSERT_TRUE(child.ok()) << child.error().message();
    server_ = std::move(*child);
    // A TLS probe, since a bare TCP one would make the server log a failed handshake.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      auto got = ts::RawTlsExchange(port_, cert_.cert, kHealthRequest, false, kWait);
      if (got.ok() && got->starts_with("HTTP/1.1 200 OK\r\n")) {
        return;
      }
      ASSERT_TRUE(server_->Running()) << server_->Stderr();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << (got.ok() ? *got : got.error().message());
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  // Posts `count` batches at once with one curl process (a connection each under HTTP/1.1,
  // a stream each of one connection under HTTP/2), each answer's status on a line of its
  // standard output. Batch i is [{"batch":i}].
  void PostBatches(int count, Protocol protocol) {
    std::string config;
    for (int i = 0; i < count; ++i) {
      const std::string file =
          dir_.Write("batch" + std::to_string(i), "[{\"batch\":" + std::to_string(i) + "}]");
      config += "url = \"https://127.0.0.1:" + std::to_string(port_) + "/v1/events\"\n";
      config += "cacert = \"" + cert_.cert + "\"\n";
      config += "header = \"Authorization: Bearer key-one\"\n";
      config += "data-binary = \"@" + file + "\"\n";
      config += "output = \"" + dir_.File("answer" + std::to_string(i)) + "\"\n";
      config += "write-out = \"%{http_code}\\n\"\n";
      config += ts::CurlProtocolFlag(protocol).substr(2) + "\n";
      if (i + 1 < count) {
        config += "next\n";
      }
    }
    const std::string config_path = dir_.Write("curl.conf", config);
    auto child = ts::ChildProcess::Spawn(
        {{"/bin/sh", "-c",
          "exec curl -sS --max-time 60 -Z --parallel-max " + std::to_string(count) + " -K " +
              ts::ShellQuote(config_path)},
         dir_.path(),
         dir_.File("agents.out"),
         dir_.File("agents.err")});
    ASSERT_TRUE(child.ok()) << child.error().message();
    agents_ = std::move(*child);
  }

  // The agents' answer statuses, once curl has ended, sorted.
  std::vector<std::string> AgentStatuses() {
    EXPECT_TRUE(agents_->WaitExit(kWait).has_value()) << "curl did not end";
    std::vector<std::string> statuses;
    const std::string out = agents_->Stdout();
    for (size_t pos = 0; pos < out.size();) {
      const size_t end = out.find('\n', pos);
      statuses.push_back(out.substr(pos, end - pos));
      pos = end == std::string::npos ? out.size() : end + 1;
    }
    std::sort(statuses.begin(), statuses.end());
    return statuses;
  }

  // Sends `sig` to the server and waits until connecting is refused, which shows that the
  // server has taken the signal and closed its listener.
  void SignalAndAwaitClosedListener(int sig) {
    ASSERT_EQ(kill(server_->pid(), sig), 0);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      auto got = ts::RawTlsExchange(port_, cert_.cert, kHealthRequest, false, kWait);
      if (!got.ok() && got.error().message() == "connecting: Connection refused") {
        return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << (got.ok() ? *got : got.error().message());
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  std::vector<std::string> Log() const { return ts::LogMessages(server_->Stderr()); }

  ts::TempDir dir_;
  ts::CertFiles cert_;
  std::unique_ptr<ts::Sink> os_;
  std::unique_ptr<ts::ChildProcess> server_;
  std::unique_ptr<ts::ChildProcess> agents_;
  uint16_t port_ = 0;
};

struct InFlightCase {
  const char* name;
  int sig;
  Protocol protocol;
};

void PrintTo(const InFlightCase& c, std::ostream* os) { *os << c.name; }

class StopInFlight : public Stop, public ::testing::WithParamInterface<InFlightCase> {};

INSTANTIATE_TEST_SUITE_P(Signals, StopInFlight,
                         ::testing::Values(InFlightCase{"SIGTERM_http1", SIGTERM, Protocol::kHttp1},
                                           InFlightCase{"SIGTERM_http2", SIGTERM, Protocol::kHttp2},
                                           InFlightCase{"SIGINT_http1", SIGINT, Protocol::kHttp1},
                                           InFlightCase{"SIGHUP_http2", SIGHUP, Protocol::kHttp2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Batches that reached OpenSearch before the signal still get their 202, so no agent sends
// one again.
TEST_P(StopInFlight, BatchesInFlightAreAnsweredThenTheProcessEnds) {
  constexpr int kBatches = 8;
  HoldBulkAnswers(kHeld);
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_NO_FATAL_FAILURE(PostBatches(kBatches, GetParam().protocol));
  ASSERT_TRUE(os_->WaitForRequests(kBatches, kWait)) << os_->Count();

  ASSERT_NO_FATAL_FAILURE(SignalAndAwaitClosedListener(GetParam().sig));

  EXPECT_EQ(AgentStatuses(), std::vector<std::string>(kBatches, "202"))
      << ts::ReadWholeFile(dir_.File("agents.err"));
  EXPECT_EQ(server_->WaitExit(kWait), 0);
  EXPECT_EQ(Log(), std::vector<std::string>{"stopped by " + SignalName(GetParam().sig)});
  std::multiset<int> want;
  for (int i = 0; i < kBatches; ++i) {
    want.insert(i);
  }
  EXPECT_EQ(BulkBatches(os_->Requests()), want);
}

// Kept-alive connections waiting for their next request are closed at once instead of being
// waited for.
TEST_F(Stop, IdleConnectionsDoNotHoldTheStopUp) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  std::vector<std::unique_ptr<ts::IdleTlsConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    auto conn = ts::IdleTlsConnection::Open(
        port_, cert_.cert, "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "\r\n\r\nok",
        kWait);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    idle.push_back(std::move(*conn));
  }

  ASSERT_EQ(kill(server_->pid(), SIGTERM), 0);

  EXPECT_EQ(server_->WaitExit(kWait), 0);
  EXPECT_EQ(Log(), std::vector<std::string>{"stopped by SIGTERM"});
}

// Signals that the process was started to ignore (as nohup does with SIGHUP, and a shell with
// SIGINT for a job in the background) stay ignored.
TEST_F(Stop, SignalsIgnoredFromTheStartStayIgnored) {
  ASSERT_NO_FATAL_FAILURE(Launch("trap '' HUP INT"));

  ASSERT_EQ(kill(server_->pid(), SIGHUP), 0);
  ASSERT_EQ(kill(server_->pid(), SIGINT), 0);
  ASSERT_EQ(kill(server_->pid(), SIGTERM), 0);

  EXPECT_EQ(server_->WaitExit(kWait), 0);
  EXPECT_EQ(Log(), std::vector<std::string>{"stopped by SIGTERM"});
}

// A request that outlasts the server's wait is cut off; the process still ends by itself.
TEST_F(Stop, RequestsStillRunningAfterTheBoundAreCutOff) {
  HoldBulkAnswers(kHeldForever);
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_NO_FATAL_FAILURE(PostBatches(1, Protocol::kHttp1));
  ASSERT_TRUE(os_->WaitForRequests(1, kWait));

  ASSERT_NO_FATAL_FAILURE(SignalAndAwaitClosedListener(SIGTERM));

  EXPECT_EQ(server_->WaitExit(kWait), 0);
  EXPECT_EQ(Log(), std::vector<std::string>{
                       "stopped by SIGTERM; requests still running after 10s were cut off"});
  EXPECT_EQ(AgentStatuses(), std::vector<std::string>{"000"});
}

// While the server waits for a request in flight, a second signal ends it at once, by that
// signal, as before there was any waiting.
TEST_F(Stop, SecondSignalEndsTheProcessAtOnce) {
  struct Case {
    int first;
    int second;
  } cases[] = {{SIGTERM, SIGINT}, {SIGINT, SIGHUP}, {SIGHUP, SIGTERM}, {SIGTERM, SIGTERM}};
  HoldBulkAnswers(kHeldForever);
  for (const Case& c : cases) {
    SCOPED_TRACE(SignalName(c.first) + " then " + SignalName(c.second));
    os_->Clear();
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_NO_FATAL_FAILURE(PostBatches(1, Protocol::kHttp1));
    ASSERT_TRUE(os_->WaitForRequests(1, kWait));

    ASSERT_NO_FATAL_FAILURE(SignalAndAwaitClosedListener(c.first));
    // Refused, and still there for the batch that is held.
    ASSERT_TRUE(server_->Running());

    ASSERT_EQ(kill(server_->pid(), c.second), 0);
    EXPECT_EQ(server_->WaitExit(kWait), -1);
    EXPECT_EQ(server_->EndingSignal(), c.second);
    EXPECT_EQ(Log(), std::vector<std::string>{});
    EXPECT_EQ(AgentStatuses(), std::vector<std::string>{"000"});
  }
}

}  // namespace
}  // namespace tp::ingest
