// The link on its own: what ends the body's wait, and what releases the control handler once
// the body has ended. How requests and reports pass between the three threads is tested through
// the runner (service_runner_test.cc).
#include "server/winsvc/service_link.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <stop_token>

#include <gtest/gtest.h>

namespace tp::winsvc {
namespace {

constexpr auto kLimit = std::chrono::seconds(20);

// The future's value; a call still stuck after kLimit stays stuck, so the program ends.
template <typename T>
T Within(std::future<T>& f) {
  if (f.wait_for(kLimit) != std::future_status::ready) {
    std::fprintf(stderr, "a link call did not return within %lld s\n",
                 static_cast<long long>(kLimit.count()));
    std::abort();
  }
  return f.get();
}

TEST(ServiceLink, StopWinsOverAWaitingRequest) {
  ServiceLink link;
  link.Control(kControlPause, 0, 0);  // gets no answer: returns once the request waits
  std::stop_source ended;
  ended.request_stop();
  EXPECT_FALSE(link.Receive(ended.get_token()).has_value());
  // The request was left for a later Receive.
  EXPECT_EQ(link.Receive().value_or(ControlRequest{}).code, kControlPause);
}

TEST(ServiceLink, StopEndsAWaitingReceive) {
  ServiceLink link;
  std::stop_source ended;
  auto received = std::async(std::launch::async, [&] { return link.Receive(ended.get_token()); });
  ended.request_stop();
  EXPECT_FALSE(Within(received).has_value());
}

TEST(ServiceLink, CloseReleasesTheHandler) {
  ServiceLink link;
  link.Open([](const StatusReport&) { return Error(); });
  // A stop that the body takes but never answers, as when it ends first.
  auto stop = std::async(std::launch::async, [&] { link.Control(kControlStop, 0, 0); });
  ASSERT_EQ(link.Receive().value_or(ControlRequest{}).code, kControlStop);
  link.Close();
  Within(stop);
  // Later calls, answered or not, return at once and reach nobody.
  for (uint32_t code : {kControlInterrogate, kControlShutdown, 128u}) {
    auto call = std::async(std::launch::async, [&] { link.Control(code, 0, 0); });
    Within(call);
  }
  EXPECT_FALSE(link.Receive().has_value());
}

}  // namespace
}  // namespace tp::winsvc
