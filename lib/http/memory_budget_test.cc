// The memory budget on its own: coroutines on io_contexts reserve, wait and give back.
#include "lib/http/memory_budget.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tp::http {
namespace {

namespace net = boost::asio;
using Account = MemoryBudget::Account;

// An account whose reservations run as coroutines on `ctx`; `granted` counts the
// reservations that have returned.
struct Client {
  explicit Client(MemoryBudget& budget) : account(std::make_unique<Account>(&budget)) {}
  std::unique_ptr<Account> account;
  int granted = 0;

  void Reserve(net::io_context& ctx, std::size_t bytes) {
    net::co_spawn(
        ctx,
        [this, bytes]() -> net::awaitable<void> {
          co_await account->Reserve(bytes);
          ++granted;
        },
        net::detached);
  }
};

// Runs what is ready on `ctx` without blocking.
void Settle(net::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

TEST(MemoryBudget, GrantsWhatFitsAndCountsIt) {
  MemoryBudget budget(100);
  net::io_context ctx;
  Client a(budget), b(budget);
  a.Reserve(ctx, 60);
  b.Reserve(ctx, 40);
  Settle(ctx);
  EXPECT_EQ(a.granted, 1);
  EXPECT_EQ(b.granted, 1);
  EXPECT_EQ(budget.used(), 100u);
  a.account->Release(10);
  EXPECT_EQ(budget.used(), 90u);
  a.account.reset();
  EXPECT_EQ(budget.used(), 40u);
}

TEST(MemoryBudget, WaitsUntilRoomIsGivenBack) {
  MemoryBudget budget(100);
  net::io_context ctx;
  Client a(budget), b(budget);
  a.Reserve(ctx, 80);
  Settle(ctx);
  b.Reserve(ctx, 30);
  Settle(ctx);
  EXPECT_EQ(b.granted, 0);
  EXPECT_EQ(budget.waiting(), 1u);
  EXPECT_FALSE(b.account->TryReserve(1)) << "a newcomer must not pass the queue";

  a.account->Release(20);  // 60 + 30 fits
  Settle(ctx);
  EXPECT_EQ(b.granted, 1);
  EXPECT_EQ(budget.used(), 90u);
  EXPECT_EQ(budget.waiting(), 0u);
}

TEST(MemoryBudget, TheOldestAccountNeverWaits) {
  MemoryBudget budget(100);
  net::io_context ctx;
  Client old(budget), young(budget);
  old.Reserve(ctx, 10);
  Settle(ctx);
  young.Reserve(ctx, 80);
  Settle(ctx);
  // Both want more than is left: waiting on each other would hold both for ever.
  young.Reserve(ctx, 50);
  old.Reserve(ctx, 500);  // more than the whole budget
  Settle(ctx);
  EXPECT_EQ(old.granted, 2);
  EXPECT_EQ(young.granted, 1);
  EXPECT_EQ(budget.used(), 590u);

  old.account.reset();  // the young one is now the oldest
  Settle(ctx);
  EXPECT_EQ(young.granted, 2);
  EXPECT_EQ(budget.used(), 130u);
}

TEST(MemoryBudget, ALargeWaiterIsNotPassedBySmallerOnes) {
  MemoryBudget budget(100);
  net::io_context ctx;
  Client holder(budget), large(budget), small(budget);
  holder.Reserve(ctx, 90);
  Settle(ctx);
  large.Reserve(ctx, 50);
  Settle(ctx);
  small.Reserve(ctx, 5);  // would fit now, but arrives after the large one
  Settle(ctx);
  EXPECT_EQ(small.granted, 0);
  holder.account->Release(45);  // 45 + 50 fits; then 95 + 5 fits too
  Settle(ctx);
  EXPECT_EQ(large.granted, 1);
  EXPECT_EQ(small.granted, 1);
  EXPECT_EQ(budget.used(), 100u);
}

TEST(MemoryBudget, AWaiterThatGoesAwayLeavesTheQueue) {
  MemoryBudget budget(100);
  auto ctx = std::make_unique<net::io_context>();
  Client holder(budget), gone(budget), next(budget);
  holder.Reserve(*ctx, 10);
  Settle(*ctx);
  next.Reserve(*ctx, 85);
  Settle(*ctx);
  gone.Reserve(*ctx, 50);
  Settle(*ctx);
  ASSERT_EQ(budget.waiting(), 1u);
  // The waiting coroutine is destroyed with its context; its account then goes too.
  ctx.reset();
  gone.account.reset();
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.used(), 95u);
}

TEST(MemoryBudget, AGrantOnOneThreadWakesAWaiterOnAnother) {
  MemoryBudget budget(100);
  net::io_context waiter_ctx;
  auto work = net::make_work_guard(waiter_ctx);
  Client holder(budget), waiter(budget);
  ASSERT_TRUE(holder.account->TryReserve(100));
  std::atomic<bool> done{false};
  net::co_spawn(
      waiter_ctx,
      [&]() -> net::awaitable<void> {
        co_await waiter.account->Reserve(60);
        done = true;
        work.reset();
      },
      net::detached);
  std::thread runner([&] { waiter_ctx.run(); });
  // Give back from this thread once the waiter is queued (bounded wait).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (budget.waiting() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  ASSERT_EQ(budget.waiting(), 1u);
  holder.account.reset();
  runner.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(budget.used(), 60u);
}

TEST(MemoryBudget, NoCeilingGrantsEverything) {
  MemoryBudget budget(0);
  Account a(&budget);
  EXPECT_TRUE(a.TryReserve(std::size_t{1} << 40));
  Account none(nullptr);
  EXPECT_TRUE(none.TryReserve(5));
  EXPECT_EQ(none.held(), 5u);
}

}  // namespace
}  // namespace tp::http
