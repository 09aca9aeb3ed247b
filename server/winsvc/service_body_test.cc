// The body over a scripted server, under the runner with the stand-in dispatcher: what the
// manager sees and what the event log gets for each way a run ends, the bound handed to the
// server's shutdown, and that the server is gone before the final report. The body over
// tallyport's real server is tested in server/ingest/service_server_test.cc.
#include "server/winsvc/service_body.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/winsvc/testing/fake_dispatcher.h"

namespace tp::winsvc {
namespace {

using std::chrono::steady_clock;
using testing::FakeDispatcher;

constexpr auto kLimit = std::chrono::seconds(20);
constexpr auto kBound = std::chrono::seconds(7);

// What the scripted server saw; shared with the test.
struct ServerLog {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<steady_clock::time_point> deadline;  // of the Shutdown call
  bool destroyed = false;
};

// Serves until Shutdown, or ends at once with `own_end` when that is not ok.
class ScriptedServer final : public ServiceServer {
 public:
  ScriptedServer(ServerLog& log, Error own_end) : log_(log), own_end_(std::move(own_end)) {}
  ~ScriptedServer() override {
    std::lock_guard lock(log_.mu);
    log_.destroyed = true;
  }
  Error Serve() override {
    if (!own_end_.ok()) {
      return own_end_;
    }
    std::unique_lock lock(log_.mu);
    log_.cv.wait_for(lock, kLimit, [&] { return log_.deadline.has_value(); });
    return Error::New("closed");
  }
  void Shutdown(steady_clock::time_point deadline) override {
    std::lock_guard lock(log_.mu);
    log_.deadline = deadline;
    log_.cv.notify_all();
  }

 private:
  ServerLog& log_;
  Error own_end_;
};

class LinesLog final : public ServiceEventLog {
 public:
  void ReportError(std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

const ServiceStatus kStartPending = StatusFor({kServiceStartPending, 0, 0, 0});
const ServiceStatus kRunning = StatusFor({kServiceRunning, kAcceptStop | kAcceptShutdown, 0, 0});
const ServiceStatus kStopPending = StatusFor({kServiceStopPending, 0, 0, 0});
const ServiceStatus kStopped = StatusFor({kServiceStopped, 0, 0, 0});

TEST(ServiceBody, EachWayARunEnds) {
  const struct {
    std::string name;
    Error make_error;  // the factory fails with it
    Error own_end;     // Serve ends at once with it
    bool stop;         // a stop request is sent once the body runs
    std::vector<ServiceStatus> want;
    std::vector<std::string> want_lines;
  } cases[] = {
      {"Stop", Error(), Error(), true,
       {kStartPending, kRunning, kStopPending, kStopped, FinalStatus({false, 0})}, {}},
      {"ServerEndsOnItsOwn", Error(), Error::New("bind: address in use"), false,
       {kStartPending, kRunning, kStopPending, kStopped, FinalStatus({false, 1})},
       {"server exited: bind: address in use"}},
      {"ServerCannotBeMade", Error::New("config error: no such file"), Error(), false,
       {kStartPending, kStopped, FinalStatus({false, 1})},
       {"server exited: config error: no such file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLog server_log;
    LinesLog events;
    ServiceBody body(
        [&]() -> Result<std::unique_ptr<ServiceServer>> {
          if (!c.make_error.ok()) {
            return c.make_error;
          }
          return std::unique_ptr<ServiceServer>(
              std::make_unique<ScriptedServer>(server_log, c.own_end));
        },
        events, kBound);
    std::vector<bool> destroyed_at;  // per SetServiceStatus call
    FakeDispatcher::Options options;
    options.on_status = [&](const ServiceStatus&) {
      std::lock_guard lock(server_log.mu);
      destroyed_at.push_back(server_log.destroyed);
    };
    FakeDispatcher d(options);
    auto run = std::async(std::launch::async, [&] { return ServeUnder(d, "svc", body); });
    steady_clock::time_point before_stop{};
    if (c.stop) {
      ASSERT_TRUE(d.WaitForStatuses(2));
      before_stop = steady_clock::now();
      ASSERT_TRUE(d.Control(kControlStop));
    }
    if (run.wait_for(kLimit) != std::future_status::ready) {
      std::fprintf(stderr, "the service did not stop within %lld s\n",
                   static_cast<long long>(kLimit.count()));
      std::abort();
    }
    EXPECT_TRUE(run.get().ok());
    EXPECT_EQ(d.Statuses(), c.want);
    EXPECT_EQ(events.Lines(), c.want_lines);
    if (c.make_error.ok()) {
      // Torn down after the stopped report and before the final one.
      EXPECT_EQ(destroyed_at, (std::vector<bool>{false, false, false, false, true}));
      ASSERT_TRUE(server_log.deadline.has_value());
      // The bound runs from the stop, not from the start.
      EXPECT_GE(*server_log.deadline, before_stop + kBound);
    }
  }
}

}  // namespace
}  // namespace tp::winsvc
