#include "server/ingest/service_runner.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/ingest/service.h"
#include "server/ingest/svc_fake_dispatcher.h"

namespace tp::ingest {
namespace {

using std::chrono::seconds;
using testing::FakeDispatcher;

constexpr auto kLimit = seconds(20);

// A body whose script the test writes: it gets the start arguments and both queue ends.
class ScriptedBody final : public ServiceHandler {
 public:
  using Script = std::function<ExitPair(const std::vector<std::string>&,
                                        Channel<ControlRequest>&, Channel<StatusReport>&)>;
  explicit ScriptedBody(Script script) : script_(std::move(script)) {}
  ExitPair Execute(const std::vector<std::string>& args, Channel<ControlRequest>& requests,
                   Channel<StatusReport>& status) override {
    ++calls;
    return script_(args, requests, status);
  }
  int calls = 0;

 private:
  Script script_;
};

// serveUnder on a thread of its own; the future also tells how many statuses had been set by
// the time it returned.
struct Running {
  std::future<std::pair<Error, std::size_t>> done;
};

Running start(FakeDispatcher& d, ServiceHandler& body) {
  return Running{std::async(std::launch::async, [&d, &body] {
    Error err = serveUnder(d, "VantrelTallyport", body);
    return std::make_pair(err, d.Statuses().size());
  })};
}

std::pair<Error, std::size_t> finish(Running& run) {
  if (run.done.wait_for(kLimit) != std::future_status::ready) {
    // Its thread is stuck for good: waiting on it would hang the whole test program.
    std::fprintf(stderr, "the runner did not return within %lld s\n",
                 static_cast<long long>(kLimit.count()));
    std::abort();
  }
  return run.done.get();
}

constexpr StatusReport kPending{kServiceStartPending, 0, 0, 0};
constexpr StatusReport kRunning{kServiceRunning, kAcceptStop | kAcceptShutdown, 0, 0};
constexpr StatusReport kOdd{kServiceRunning, 0x1FF, 7, 3000};

TEST(FinalStatus, MapsTheExitPair) {
  const struct {
    ExitPair exit;
    uint32_t win32;
    uint32_t specific;
  } cases[] = {
      {{false, 0}, 0, 0},   {{true, 0}, 0, 0},         {{false, 1}, 1, 0},
      {{false, 87}, 87, 0}, {{true, 1}, 1066, 1},      {{true, 42}, 1066, 42},
      {{true, 0xFFFFFFFF}, 1066, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.exit.serviceSpecific) + "/" + std::to_string(c.exit.code));
    ServiceStatus want;
    want.serviceType = 0x10;
    want.currentState = kServiceStopped;
    want.win32ExitCode = c.win32;
    want.serviceSpecificExitCode = c.specific;
    EXPECT_EQ(finalStatus(c.exit), want);
  }
}

TEST(StatusFor, CopiesTheReportBitForBit) {
  for (uint32_t bit = 1; bit <= 0x100; bit <<= 1) {
    SCOPED_TRACE(bit);
    const ServiceStatus s = statusFor(StatusReport{kServiceRunning, bit, 0, 0});
    EXPECT_EQ(s.controlsAccepted, bit);
  }
  const ServiceStatus s = statusFor(kOdd);
  EXPECT_EQ(s, (ServiceStatus{0x10, kServiceRunning, 0x1FF, 0, 0, 7, 3000}));
}

TEST(ServeUnder, RelaysReportsInOrderThenMakesTheFinalReport) {
  std::vector<std::string> gotArgs;
  ScriptedBody body([&](const std::vector<std::string>& args, Channel<ControlRequest>&,
                        Channel<StatusReport>& status) {
    gotArgs = args;
    for (const StatusReport& r : {kPending, kOdd, kRunning}) {
      EXPECT_TRUE(status.Send(r));
    }
    return ExitPair{true, 42};
  });
  FakeDispatcher::Options options;
  options.startArgs = {"VantrelTallyport", "-x"};
  FakeDispatcher d(options);
  Running run = start(d, body);
  auto [err, statusesAtReturn] = finish(run);

  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(body.calls, 1);
  EXPECT_EQ(gotArgs, (std::vector<std::string>{"VantrelTallyport", "-x"}));
  EXPECT_EQ(d.Names(), (std::vector<std::string>{"VantrelTallyport", "VantrelTallyport"}));
  EXPECT_EQ(d.Statuses(), (std::vector<ServiceStatus>{statusFor(kPending), statusFor(kOdd),
                                                      statusFor(kRunning),
                                                      finalStatus({true, 42})}));
  EXPECT_EQ(statusesAtReturn, 4u);
}

TEST(ServeUnder, ReturnsOnlyAfterTheFinalReportWhenTheDispatcherReturnsEarly) {
  Channel<int> go;
  ScriptedBody body([&](const std::vector<std::string>&, Channel<ControlRequest>&,
                        Channel<StatusReport>& status) {
    (void)status.Send(StatusReport{});  // stopped: the system may let the dispatcher go now
    (void)go.Receive();
    return ExitPair{false, 1};
  });
  FakeDispatcher::Options options;
  options.returnOnStopped = true;
  FakeDispatcher d(options);
  Running run = start(d, body);
  ASSERT_TRUE(d.WaitForStatuses(1));
  ASSERT_TRUE(go.Send(1));
  auto [err, statusesAtReturn] = finish(run);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(statusesAtReturn, 2u);
  EXPECT_EQ(d.Statuses().back(), finalStatus({false, 1}));
}

TEST(ServeUnder, HandsRequestsOverOneAtATimeAndInOrder) {
  Channel<int> go;
  std::vector<uint32_t> codes;
  ScriptedBody body([&](const std::vector<std::string>&, Channel<ControlRequest>& requests,
                        Channel<StatusReport>&) {
    (void)go.Receive();
    for (int i = 0; i < 3; ++i) {
      auto r = requests.Receive();
      codes.push_back(r ? r->code : 0);
    }
    return ExitPair{};
  });
  FakeDispatcher d;
  Running run = start(d, body);
  // The relay takes the first request and offers it to the body, which is not reading yet.
  ASSERT_TRUE(d.Control(128));
  auto second = d.Send(129, 7, 0x1234);
  auto third = d.Send(130);
  // The second waits in the control handler until the body has taken the first.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_TRUE(go.Send(1));
  ASSERT_EQ(second.wait_for(kLimit), std::future_status::ready);
  ASSERT_EQ(third.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(second.get(), 0u);  // NO_ERROR to the system
  finish(run);
  EXPECT_EQ(codes, (std::vector<uint32_t>{128, 129, 130}));
}

TEST(ServeUnder, RequestsCarryTheStatusLastPassedToTheManager) {
  // Reports the body makes, with the SetServiceStatus calls that fail, and the status the
  // request must carry when the body takes it after them.
  const struct {
    std::string name;
    std::vector<StatusReport> before;  // reported before the request arrives
    std::vector<StatusReport> after;   // reported while the request waits for the body
    std::map<std::size_t, int> failing;
    StatusReport want;
  } cases[] = {
      {"NoReportYet", {}, {}, {}, StatusReport{}},
      {"LastReport", {kPending, kRunning}, {}, {}, kRunning},
      {"ReportMadeWhileTheRequestWaits", {kPending}, {kRunning}, {}, kRunning},
      {"FailedReportDoesNotCount", {kPending}, {kRunning}, {{1, 87}}, kPending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel<int> go;
    ControlRequest got;
    ScriptedBody body([&](const std::vector<std::string>&, Channel<ControlRequest>& requests,
                          Channel<StatusReport>& status) {
      for (const StatusReport& r : c.before) {
        (void)status.Send(r);
      }
      (void)go.Receive();
      for (const StatusReport& r : c.after) {
        (void)status.Send(r);
      }
      got = requests.Receive().value_or(ControlRequest{});
      return ExitPair{};
    });
    FakeDispatcher::Options options;
    options.statusErrors = c.failing;
    FakeDispatcher d(options);
    Running run = start(d, body);
    ASSERT_TRUE(d.WaitForStatuses(c.before.size()));
    // A code the body answers without a report: the handler returns once the relay has it.
    ASSERT_TRUE(d.Control(200));
    ASSERT_TRUE(go.Send(1));
    finish(run);
    EXPECT_EQ(got.code, 200u);
    EXPECT_EQ(got.current, c.want);
  }
}

TEST(ServeUnder, HandlerReturnsOnceTheBodyHasAnswered) {
  // Stop, shutdown and interrogate are answered with a report, which must reach the manager
  // before the handler returns (the manager hands that status to the caller of
  // ControlService); other codes get no report and return once the relay has them.
  const struct {
    uint32_t code;
    bool answered;
  } cases[] = {{kControlStop, true},
               {kControlShutdown, true},
               {kControlInterrogate, true},
               {kControlPause, false},
               {128, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Channel<int> gate;  // holds the answering SetServiceStatus call
    Channel<int> go;    // holds the body after it took the request
    const StatusReport answer{kServiceStopPending, 0, 0, 0};
    ScriptedBody body([&](const std::vector<std::string>&, Channel<ControlRequest>& requests,
                          Channel<StatusReport>& status) {
      (void)status.Send(kRunning);
      auto r = requests.Receive();
      if (r && c.answered) {
        (void)status.Send(answer);
      }
      (void)go.Receive();
      return ExitPair{};
    });
    FakeDispatcher::Options options;
    options.onStatus = [&](const ServiceStatus& s) {
      if (s == statusFor(answer)) {
        (void)gate.Receive();
      }
    };
    FakeDispatcher d(options);
    Running run = start(d, body);
    ASSERT_TRUE(d.WaitForStatuses(1));
    auto call = d.Send(c.code);
    if (c.answered) {
      EXPECT_EQ(call.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
      ASSERT_TRUE(gate.Send(1));
      ASSERT_EQ(call.wait_for(kLimit), std::future_status::ready);
      EXPECT_EQ(d.Statuses().back(), statusFor(answer));
    } else {
      ASSERT_EQ(call.wait_for(kLimit), std::future_status::ready);
    }
    EXPECT_EQ(call.get(), 0u);
    ASSERT_TRUE(go.Send(1));
    finish(run);
  }
}

TEST(ServeUnder, ControlsAfterTheStopDoNotHoldTheDispatcher) {
  Channel<int> go;
  ScriptedBody body([&](const std::vector<std::string>&, Channel<ControlRequest>&,
                        Channel<StatusReport>& status) {
    (void)status.Send(StatusReport{});
    (void)go.Receive();
    return ExitPair{};
  });
  FakeDispatcher d;
  Running run = start(d, body);
  ASSERT_TRUE(d.WaitForStatuses(1));
  // One request waits for a body that never reads; the next ones queue behind it.
  auto first = d.Send(kControlInterrogate);
  auto late = d.Send(kControlStop);
  auto later = d.Send(kControlShutdown);
  ASSERT_TRUE(go.Send(1));
  finish(run);
  EXPECT_EQ(first.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(late.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(later.wait_for(kLimit), std::future_status::ready);
}

TEST(ServeUnder, DispatcherAndRegistrationFailures) {
  const struct {
    std::string name;
    int startError;
    int registerError;
    std::string wantPrefix;
    int wantCode;
  } cases[] = {
      {"Dispatcher", 1063, 0, "", 1063},
      {"Registration", 0, 5, "registering the service control handler: ", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBody body([](const std::vector<std::string>&, Channel<ControlRequest>&,
                         Channel<StatusReport>&) { return ExitPair{}; });
    FakeDispatcher::Options options;
    options.startError = c.startError;
    options.registerError = c.registerError;
    FakeDispatcher d(options);
    Running run = start(d, body);
    auto [err, statuses] = finish(run);
    EXPECT_EQ(err.SystemCode(), c.wantCode);
    EXPECT_EQ(err.message().substr(0, c.wantPrefix.size()), c.wantPrefix);
    EXPECT_EQ(body.calls, 0);
    EXPECT_EQ(statuses, 0u);
  }
}

TEST(IsServiceManagerImage, OnlyServicesExeInAnyCaseAndFolder) {
  const struct {
    std::string exe;
    bool want;
  } cases[] = {
      {"services.exe", true},
      {"SERVICES.EXE", true},
      {R"(C:\Windows\System32\services.exe)", true},
      {"C:/windows/system32/Services.exe", true},
      {"", false},
      {"services", false},
      {"services.exe.bak", false},
      {"myservices.exe", false},
      {"svchost.exe", false},
      {R"(C:\services.exe\cmd.exe)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(isServiceManagerImage(c.exe), c.want);
  }
#ifndef _WIN32
  EXPECT_FALSE(runningAsService());
#endif
}

}  // namespace
}  // namespace tp::ingest
