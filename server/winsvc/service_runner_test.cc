#include "server/winsvc/service_runner.h"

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

#include "server/winsvc/service.h"
#include "server/winsvc/testing/fake_dispatcher.h"

namespace tp::winsvc {
namespace {

using std::chrono::seconds;
using testing::FakeDispatcher;

constexpr auto kLimit = seconds(20);

// Holds a thread until the test opens it (at most kLimit).
class Gate {
 public:
  void Open() { promise_.set_value(); }
  void Wait() const { (void)opened_.wait_for(kLimit); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

// A body whose script the test writes: it gets the start arguments and the link.
class ScriptedBody final : public ServiceHandler {
 public:
  using Script = std::function<ExitPair(const std::vector<std::string>&, ServiceLink&)>;
  explicit ScriptedBody(Script script) : script_(std::move(script)) {}
  ExitPair Execute(const std::vector<std::string>& args, ServiceLink& link) override {
    ++calls;
    return script_(args, link);
  }
  int calls = 0;

 private:
  Script script_;
};

// ServeUnder on a thread of its own; the future also tells how many statuses had been set by
// the time it returned.
struct Running {
  std::future<std::pair<Error, std::size_t>> done;
};

Running Start(FakeDispatcher& d, ServiceHandler& body) {
  return Running{std::async(std::launch::async, [&d, &body] {
    Error err = ServeUnder(d, "VantrelTallyport", body);
    return std::make_pair(err, d.Statuses().size());
  })};
}

std::pair<Error, std::size_t> Finish(Running& run) {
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
    SCOPED_TRACE(std::to_string(c.exit.service_specific) + "/" + std::to_string(c.exit.code));
    ServiceStatus want;
    want.service_type = 0x10;
    want.current_state = kServiceStopped;
    want.win32_exit_code = c.win32;
    want.service_specific_exit_code = c.specific;
    EXPECT_EQ(FinalStatus(c.exit), want);
  }
}

TEST(StatusFor, CopiesTheReportBitForBit) {
  for (uint32_t bit = 1; bit <= 0x100; bit <<= 1) {
    SCOPED_TRACE(bit);
    const ServiceStatus s = StatusFor(StatusReport{kServiceRunning, bit, 0, 0});
    EXPECT_EQ(s.controls_accepted, bit);
  }
  const ServiceStatus s = StatusFor(kOdd);
  EXPECT_EQ(s, (ServiceStatus{0x10, kServiceRunning, 0x1FF, 0, 0, 7, 3000}));
}

TEST(ServeUnder, RelaysReportsInOrderThenMakesTheFinalReport) {
  std::vector<std::string> got_args;
  ScriptedBody body([&](const std::vector<std::string>& args, ServiceLink& link) {
    got_args = args;
    for (const StatusReport& r : {kPending, kOdd, kRunning}) {
      link.Report(r);
    }
    return ExitPair{true, 42};
  });
  FakeDispatcher::Options options;
  options.start_args = {"VantrelTallyport", "-x"};
  FakeDispatcher d(options);
  Running run = Start(d, body);
  auto [err, statuses_at_return] = Finish(run);

  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(body.calls, 1);
  EXPECT_EQ(got_args, (std::vector<std::string>{"VantrelTallyport", "-x"}));
  EXPECT_EQ(d.Names(), (std::vector<std::string>{"VantrelTallyport", "VantrelTallyport"}));
  EXPECT_EQ(d.Statuses(), (std::vector<ServiceStatus>{StatusFor(kPending), StatusFor(kOdd),
                                                      StatusFor(kRunning),
                                                      FinalStatus({true, 42})}));
  EXPECT_EQ(statuses_at_return, 4u);
}

TEST(ServeUnder, ReturnsOnlyAfterTheFinalReportWhenTheDispatcherReturnsEarly) {
  Gate go;
  ScriptedBody body([&](const std::vector<std::string>&, ServiceLink& link) {
    link.Report(StatusReport{});  // stopped: the system may let the dispatcher go now
    go.Wait();
    return ExitPair{false, 1};
  });
  FakeDispatcher::Options options;
  options.return_on_stopped = true;
  FakeDispatcher d(options);
  Running run = Start(d, body);
  ASSERT_TRUE(d.WaitForStatuses(1));
  go.Open();
  auto [err, statuses_at_return] = Finish(run);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(statuses_at_return, 2u);
  EXPECT_EQ(d.Statuses().back(), FinalStatus({false, 1}));
}

TEST(ServeUnder, HandsRequestsOverOneAtATimeAndInOrder) {
  Gate go;
  std::vector<uint32_t> codes;
  ScriptedBody body([&](const std::vector<std::string>&, ServiceLink& link) {
    go.Wait();
    for (int i = 0; i < 3; ++i) {
      auto r = link.Receive();
      codes.push_back(r ? r->code : 0);
    }
    return ExitPair{};
  });
  FakeDispatcher d;
  Running run = Start(d, body);
  // The relay takes the first request and offers it to the body, which is not reading yet.
  ASSERT_TRUE(d.Control(128));
  auto second = d.Send(129, 7, 0x1234);
  auto third = d.Send(130);
  // The second waits in the control handler until the body has taken the first.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  go.Open();
  ASSERT_EQ(second.wait_for(kLimit), std::future_status::ready);
  ASSERT_EQ(third.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(second.get(), 0u);  // NO_ERROR to the system
  Finish(run);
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
    Gate go;
    ControlRequest got;
    ScriptedBody body([&](const std::vector<std::string>&, ServiceLink& link) {
      for (const StatusReport& r : c.before) {
        link.Report(r);
      }
      go.Wait();
      for (const StatusReport& r : c.after) {
        link.Report(r);
      }
      got = link.Receive().value_or(ControlRequest{});
      return ExitPair{};
    });
    FakeDispatcher::Options options;
    options.status_errors = c.failing;
    FakeDispatcher d(options);
    Running run = Start(d, body);
    ASSERT_TRUE(d.WaitForStatuses(c.before.size()));
    // A code the body answers without a report: the handler returns once the relay has it.
    ASSERT_TRUE(d.Control(200));
    go.Open();
    Finish(run);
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
    Gate gate;  // holds the answering SetServiceStatus call
    Gate go;    // holds the body after it took the request
    const StatusReport answer{kServiceStopPending, 0, 0, 0};
    ScriptedBody body([&](const std::vector<std::string>&, ServiceLink& link) {
      link.Report(kRunning);
      auto r = link.Receive();
      if (r && c.answered) {
        link.Report(answer);
      }
      go.Wait();
      return ExitPair{};
    });
    FakeDispatcher::Options options;
    options.on_status = [&](const ServiceStatus& s) {
      if (s == StatusFor(answer)) {
        gate.Wait();
      }
    };
    FakeDispatcher d(options);
    Running run = Start(d, body);
    ASSERT_TRUE(d.WaitForStatuses(1));
    auto call = d.Send(c.code);
    if (c.answered) {
      EXPECT_EQ(call.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
      gate.Open();
      ASSERT_EQ(call.wait_for(kLimit), std::future_status::ready);
      EXPECT_EQ(d.Statuses().back(), StatusFor(answer));
    } else {
      ASSERT_EQ(call.wait_for(kLimit), std::future_status::ready);
    }
    EXPECT_EQ(call.get(), 0u);
    go.Open();
    Finish(run);
  }
}

TEST(ServeUnder, ControlsAfterTheStopDoNotHoldTheDispatcher) {
  Gate go;
  ScriptedBody body([&](const std::vector<std::string>&, ServiceLink& link) {
    link.Report(StatusReport{});
    go.Wait();
    return ExitPair{};
  });
  FakeDispatcher d;
  Running run = Start(d, body);
  ASSERT_TRUE(d.WaitForStatuses(1));
  // One request waits for a body that never reads; the next ones queue behind it.
  auto first = d.Send(kControlInterrogate);
  auto late = d.Send(kControlStop);
  auto later = d.Send(kControlShutdown);
  go.Open();
  Finish(run);
  EXPECT_EQ(first.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(late.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(later.wait_for(kLimit), std::future_status::ready);
}

TEST(ServeUnder, DispatcherAndRegistrationFailures) {
  const struct {
    std::string name;
    int start_error;
    int register_error;
    std::string want_prefix;
    int want_code;
  } cases[] = {
      {"Dispatcher", 1063, 0, "", 1063},
      {"Registration", 0, 5, "registering the service control handler: ", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBody body([](const std::vector<std::string>&, ServiceLink&) { return ExitPair{}; });
    FakeDispatcher::Options options;
    options.start_error = c.start_error;
    options.register_error = c.register_error;
    FakeDispatcher d(options);
    Running run = Start(d, body);
    auto [err, statuses] = Finish(run);
    EXPECT_EQ(err.SystemCode(), c.want_code);
    EXPECT_EQ(err.message().substr(0, c.want_prefix.size()), c.want_prefix);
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
    EXPECT_EQ(IsServiceManagerImage(c.exe), c.want);
  }
#ifndef _WIN32
  EXPECT_FALSE(RunningAsService());
#endif
}

}  // namespace
}  // namespace tp::winsvc
