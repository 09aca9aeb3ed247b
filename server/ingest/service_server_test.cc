// The service body over tallyport's server, under the runner with the stand-in dispatcher:
// the reports that reach the manager for each way a run goes, and what is written when the
// service cannot run.
#include "server/ingest/service_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log/log.h"
#include "server/winsvc/service.h"
#include "server/winsvc/service_body.h"
#include "server/winsvc/testing/fake_dispatcher.h"
#include "tests/support/command.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cert.h"

namespace tp::ingest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using winsvc::FinalStatus;
using winsvc::kAcceptShutdown;
using winsvc::kAcceptStop;
using winsvc::kControlContinue;
using winsvc::kControlInterrogate;
using winsvc::kControlPause;
using winsvc::kControlShutdown;
using winsvc::kControlStop;
using winsvc::kServiceName;
using winsvc::kServiceRunning;
using winsvc::kServiceStartPending;
using winsvc::kServiceStopPending;
using winsvc::kServiceStopped;
using winsvc::ServiceStatus;
using winsvc::StatusFor;
using winsvc::testing::FakeDispatcher;

constexpr auto kLimit = seconds(20);

// The reports the tests expect, compared whole with the dispatcher's list; only the running report
// accepts controls, and it accepts exactly stop and shutdown.
const ServiceStatus kStartPending = StatusFor({kServiceStartPending, 0, 0, 0});
const ServiceStatus kRunning = StatusFor({kServiceRunning, kAcceptStop | kAcceptShutdown, 0, 0});
const ServiceStatus kStopPending = StatusFor({kServiceStopPending, 0, 0, 0});
const ServiceStatus kStopped = StatusFor({kServiceStopped, 0, 0, 0});
// The last report of a run: exit value 0 after a normal stop, 1 when the configuration or the
// listener failed.
const ServiceStatus kFinalOk = FinalStatus({false, 0});
const ServiceStatus kFinalFailed = FinalStatus({false, 1});

// Lines of the process-wide logger while the object lives.
class LogCapture {
 public:
  // Installs a sink that appends each line under mu_, since the logger may be called from the
  // runner's and the body's threads; the sink it replaces is kept for the destructor to put back.
  LogCapture() {
    previous_ = log::SetDefaultSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetDefaultSinkForTest(previous_); }
  // Returns a copy, so callers compare lines without holding the lock while the service may still
  // log.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::function<void(std::string_view)> previous_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Each test runs one service at a time; StartService may be called again only after Finish has
// returned for the run before it.
class ServiceBodyTest : public ::testing::Test {
 protected:
  // certs_ is built from dir_.path(), which works only because dir_ is declared before certs_ and
  // so is constructed first.
  ServiceBodyTest() : certs_(tp::testing::MakeTestCert(dir_.path())) {}

  // A configuration file; `cert` replaces the certificate path when not empty.
  std::string WriteConfig(const std::string& listen, const std::string& cert = "",
                          const std::string& opensearch = "http://127.0.0.1:1") {
    // The one API key, key1, is the bearer token the slow-request test's curl sends.
    const std::string text = R"({"listen_addr":")" + listen + R"(","tls_cert":")" +
                             (cert.empty() ? certs_.cert : cert) + R"(","tls_key":")" +
                             certs_.key + R"(","opensearch_url":")" + opensearch +
                             R"(","api_keys":{"key1":{"agent_id":"a1","os":"windows"}}})";
    return dir_.Write("config.json", text);
  }

  // Runs the body for `config_path` under the runner on a thread of its own.
  void StartService(const std::string& config_path, FakeDispatcher::Options dispatcher_options = {},
                    milliseconds shutdown_bound = milliseconds(10000)) {
    // Each call replaces the dispatcher, event log and body, so a test that loops over cases gets
    // fresh reports each time.
    dispatcher_ = std::make_unique<FakeDispatcher>(std::move(dispatcher_options));
    events_ = winsvc::PlatformEventLog(kServiceName);
    ServiceServerOptions options;
    options.limits = ServerLimits{seconds(5), seconds(5), seconds(5)};
    // Runs on the serving thread; set_value may happen only once per fixture, since port_promise_
    // is never reset, so at most one run per test may bind.
    options.listening = [this](unsigned short port) {
      std::lock_guard lock(mu_);
      ++listens_;
      port_promise_.set_value(port);
    };
    // The factory captures the path and options by value, because the body calls it on its own
    // thread after StartService has returned.
    body_ = std::make_unique<winsvc::ServiceBody>(
        [config_path, options] { return MakeServiceServer(config_path, options); }, *events_,
        shutdown_bound);
    // ServeUnder runs on a thread of its own; its Error becomes run_'s result, which Finish
    // collects.
    run_ = std::async(std::launch::async,
                      [this] { return winsvc::ServeUnder(*dispatcher_, kServiceName, *body_); });
  }

  // The port the listener bound, once it has.
  unsigned short WaitForListener() {
    // get_future works once per promise, so WaitForListener may be called at most once per test;
    // on timeout it returns 0, which callers reject with ASSERT_NE.
    auto f = port_promise_.get_future();
    if (f.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the listener did not bind";
      return 0;
    }
    return f.get();
  }

  int Listens() {
    std::lock_guard lock(mu_);
    return listens_;
  }

  // Waits for the runner to return; its error.
  Error Finish() {
    if (run_.wait_for(kLimit) != std::future_status::ready) {
      // Its thread is stuck for good: waiting on it would hang the whole test program.
      std::fprintf(stderr, "the service did not stop within %lld s\n",
                   static_cast<long long>(kLimit.count()));
      std::abort();
    }
    // get may be called once per future; a second Finish for the same run is not allowed.
    return run_.get();
  }

  tp::testing::TempDir dir_;
  tp::testing::CertFiles certs_;
  LogCapture log_;
  std::unique_ptr<FakeDispatcher> dispatcher_;
  std::unique_ptr<winsvc::ServiceEventLog> events_;
  std::unique_ptr<winsvc::ServiceBody> body_;
  std::future<Error> run_;
  std::mutex mu_;
  // Counts listening callbacks, written on the serving thread under mu_; 1 shows a single bind, 0
  // shows Serve never reached it.
  int listens_ = 0;
  std::promise<unsigned short> port_promise_;
};

struct ControlCase {
  std::string name;
  std::vector<std::string> start_args;
  std::vector<uint32_t> controls;  // delivered in order once the listener serves
  std::vector<ServiceStatus> want;
};

class ServiceControlsTest : public ServiceBodyTest,
                            public ::testing::WithParamInterface<ControlCase> {};

// Waiting for the listener and for two reports (start pending, running) makes each control arrive
// while the server is already serving.
TEST_P(ServiceControlsTest, ReportsForEachRequest) {
  const ControlCase& c = GetParam();
  FakeDispatcher::Options dispatcher_options;
  dispatcher_options.start_args = c.start_args;
  StartService(WriteConfig("127.0.0.1:0"), std::move(dispatcher_options));
  ASSERT_NE(WaitForListener(), 0);
  ASSERT_TRUE(dispatcher_->WaitForStatuses(2));
  for (uint32_t code : c.controls) {
    ASSERT_TRUE(dispatcher_->Control(code)) << code;
  }
  Error err = Finish();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(dispatcher_->Statuses(), c.want);
  // A normal stop writes nothing to the log.
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
  EXPECT_EQ(Listens(), 1);
}

// Each case's name becomes the test's name.
INSTANTIATE_TEST_SUITE_P(
    Body, ServiceControlsTest,
    ::testing::Values(
        ControlCase{"Stop",
                    {},
                    {kControlStop},
                    {kStartPending, kRunning, kStopPending, kStopped, kFinalOk}},
        ControlCase{"Shutdown",
                    {},
                    {kControlShutdown},
                    {kStartPending, kRunning, kStopPending, kStopped, kFinalOk}},
        ControlCase{"InterrogateRepeatsRunning",
                    {},
                    {kControlInterrogate, kControlInterrogate, kControlStop},
                    {kStartPending, kRunning, kRunning, kRunning, kStopPending, kStopped,
                     kFinalOk}},
        // The interrogation after them shows that none of them made a report.
        ControlCase{"OtherCodesChangeNothing",
                    {},
                    {kControlPause, kControlContinue, 6, 0x80, 0xFF, kControlInterrogate,
                     kControlStop},
                    {kStartPending, kRunning, kRunning, kStopPending, kStopped, kFinalOk}},
        ControlCase{"StartArgumentsIgnored",
                    {"VantrelTallyport", "-config", "/nonexistent/other.json", "-bogus"},
                    {kControlStop},
                    {kStartPending, kRunning, kStopPending, kStopped, kFinalOk}}),
    [](const auto& info) { return info.param.name; });

// The configuration fails before Serve, so no running or stop-pending report is made: start
// pending goes straight to stopped.
TEST_F(ServiceBodyTest, ConfigThatFailsToLoadStopsWithExitCode1) {
  const std::string path = dir_.File("missing.json");
  StartService(path);
  Error err = Finish();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(dispatcher_->Statuses(),
            (std::vector<ServiceStatus>{kStartPending, kStopped, kFinalFailed}));
  EXPECT_EQ(Listens(), 0);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("server exited: config error: reading config " + path + ": "),
            std::string::npos)
      << lines[0];
}

// Here the server builds, so running is reported before Serve fails; the listening callback fires
// only after a successful bind and metrics start, hence Listens() stays 0.
TEST_F(ServiceBodyTest, ListenerThatEndsOnItsOwnStopsWithExitCode1) {
  // A port somebody else holds.
  auto holder = tp::testing::LoopbackHttpServer::Start();
  // The holder keeps this port bound for the whole test, so binding it fails with address in use.
  const std::string busy = "127.0.0.1:" + std::to_string(holder->Port());
  const struct {
    std::string name;
    std::string listen;
    std::string cert;
    std::string want_in_log;
  } cases[] = {
      {"MissingCertificate", "127.0.0.1:0", dir_.File("nowhere.crt"), dir_.File("nowhere.crt")},
      {"AddressInUse", busy, "", busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartService(WriteConfig(c.listen, c.cert));
    Error err = Finish();
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(dispatcher_->Statuses(),
              (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending, kStopped,
                                          kFinalFailed}));
    EXPECT_EQ(Listens(), 0);
    auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("server exited: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.want_in_log), std::string::npos) << lines[0];
    // The next case reuses the same capture, so its lines are cleared here.
    log_.Clear();
  }
}

TEST_F(ServiceBodyTest, SlowRequestDoesNotHoldTheStopBeyondTheBound) {
  // OpenSearch holds the batch's bulk request until the test lets it go.
  std::promise<void> release;
  // Shared so that the handler's copy can wait on it while the status callback sets the promise.
  std::shared_future<void> released = release.get_future().share();
  auto opensearch = tp::testing::LoopbackHttpServer::Start();
  opensearch->SetHandler([released](const tp::testing::RecordedRequest&) {
    // The bound keeps the handler from blocking for good if the release never comes.
    released.wait_for(kLimit);
    tp::testing::Answer a;
    a.body = R"({"errors":false,"items":[]})";
    return a;
  });

  // The body's stopped report reaches the manager while the request still waits; only then
  // does OpenSearch answer, and the agent still gets its answer on the connection that the
  // shutdown left open. (The body waits in the manager's call meanwhile, so the server is
  // not torn down under the request.)
  std::future<tp::testing::CommandResult> agent;
  bool saw_stopped = false;
  std::size_t waiting_at_stop = 0;
  FakeDispatcher::Options dispatcher_options;
  // Runs on the body's thread as each report reaches the manager; only the first stopped report
  // releases OpenSearch and then blocks there until the agent's curl ends, keeping the server
  // alive meanwhile. agent is assigned before the stop is sent, so it is valid by then.
  dispatcher_options.on_status = [&](const ServiceStatus& s) {
    if (s.current_state != kServiceStopped || saw_stopped) {
      return;
    }
    saw_stopped = true;
    waiting_at_stop = opensearch->Requests().size();
    release.set_value();
    agent.wait_for(kLimit);
  };
  // A 200 ms shutdown bound, far shorter than the held request, makes the shutdown give up on it
  // and report stopped while it still waits.
  StartService(WriteConfig("127.0.0.1:0", "", opensearch->Url()), std::move(dispatcher_options),
               milliseconds(200));
  const unsigned short port = WaitForListener();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(dispatcher_->WaitForStatuses(2));

  agent = std::async(std::launch::async, [&] {
    return tp::testing::RunCommand(
        "timeout 20 curl -sS -o /dev/null -w '%{http_code}' --cacert " +
        tp::testing::ShellQuote(certs_.cert) +
        " -H 'Authorization: Bearer key1' --data '[{\"a\":1}]' https://127.0.0.1:" +
        std::to_string(port) + "/v1/events");
  });
  // Stopping only after the bulk request has reached OpenSearch puts the agent's request in flight
  // at the stop.
  ASSERT_TRUE(opensearch->WaitForRequests(1, kLimit));
  ASSERT_TRUE(dispatcher_->Control(kControlStop));

  Error err = Finish();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(saw_stopped);
  // One request seen when stopped was reported shows the report came while that request was still
  // held.
  EXPECT_EQ(waiting_at_stop, 1u);
  EXPECT_EQ(dispatcher_->Statuses(),
            (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending, kStopped,
                                        kFinalOk}));
  ASSERT_EQ(agent.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(agent.get().output, "202");
}

// WaitForListener is not called here, since the bind may never happen; the statuses alone must
// show a normal stop.
TEST_F(ServiceBodyTest, StopBeforeTheListenerBindsStillStops) {
  // Stop at once after the running report; whether or not the listener has bound by then,
  // it must not be left serving, and the service stops normally.
  StartService(WriteConfig("127.0.0.1:0"));
  ASSERT_TRUE(dispatcher_->WaitForStatuses(2));
  ASSERT_TRUE(dispatcher_->Control(kControlStop));
  Error err = Finish();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(dispatcher_->Statuses(),
            (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending, kStopped,
                                        kFinalOk}));
}

}  // namespace
}  // namespace tp::ingest
