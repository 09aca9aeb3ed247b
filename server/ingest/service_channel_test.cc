#include "server/ingest/service_channel.h"

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

namespace tp::ingest {
namespace {

constexpr auto kLimit = std::chrono::seconds(20);

TEST(Channel, RendezvousSendCompletesOnlyOnceTaken) {
  Channel<int> c;
  WatchSet watch;
  watch.Add(c);
  auto sender = std::async(std::launch::async, [&] { return c.Send(7); });
  bool placed = false;
  for (;;) {
    c.UpdateWaiting([&](int&) { placed = true; });
    if (placed) {
      break;
    }
    watch.Wait();
  }
  // The value sits in the channel and nobody took it: its sender is still inside Send.
  EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(c.TryReceive().value_or(0), 7);
  ASSERT_EQ(sender.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(sender.get());
}

TEST(Channel, OneSlotSendDoesNotWait) {
  Channel<std::string> c(1);
  EXPECT_TRUE(c.Send("ended"));  // nobody receives: must return at once
  EXPECT_EQ(c.TryReceive().value_or(""), "ended");
  EXPECT_FALSE(c.TryReceive().has_value());
}

TEST(Channel, CloseReleasesABlockedSender) {
  Channel<int> c;
  auto sender = std::async(std::launch::async, [&] { return c.Send(1); });
  c.Close();
  ASSERT_EQ(sender.wait_for(kLimit), std::future_status::ready);
  // Whether Close came before or after the value was placed, nobody took it.
  EXPECT_FALSE(sender.get());
  EXPECT_FALSE(c.Send(2));
}

TEST(Channel, OfferWaitsInTheSlotAndCanBeUpdated) {
  Channel<int> c;
  const uint64_t first = c.Offer(1);
  ASSERT_NE(first, 0u);
  EXPECT_FALSE(c.Taken(first));
  EXPECT_EQ(c.Offer(2), 0u);  // one value at a time
  c.UpdateWaiting([](int& v) { v = 10; });
  EXPECT_EQ(c.TryReceive().value_or(0), 10);
  EXPECT_TRUE(c.Taken(first));
  c.UpdateWaiting([](int& v) { v = 99; });  // nothing waits: no effect
  const uint64_t second = c.Offer(3);
  EXPECT_GT(second, first);
  EXPECT_EQ(c.Receive().value_or(0), 3);
}

TEST(WatchSet, WakesOnAnyWatchedChannel) {
  Channel<int> a;
  Channel<int> b(1);
  WatchSet watch;
  watch.Add(a);
  watch.Add(b);
  auto sender = std::async(std::launch::async, [&] { return b.Send(5); });
  std::optional<int> got;
  while (!(got = a.TryReceive()) && !(got = b.TryReceive())) {
    watch.Wait();
  }
  EXPECT_EQ(*got, 5);
  ASSERT_EQ(sender.wait_for(kLimit), std::future_status::ready);
}

}  // namespace
}  // namespace tp::ingest
