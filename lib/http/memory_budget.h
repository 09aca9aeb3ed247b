// A ceiling on the memory that request work holds at once, shared by all connections of a
// server.
//
// Each request that needs memory (its body, what it builds from the body) has an Account and
// reserves before it takes; what an account holds is given back when it is destroyed. A
// reservation that would pass the ceiling waits until enough is given back, with one
// exception that keeps the server moving: the oldest account still alive (the one that first
// reserved) never waits, so one request always goes through and waiting requests cannot hold
// each other up. Memory counted here therefore stays under the ceiling plus what the oldest
// request takes beyond it. Waiters are served in arrival order.
//
// Threads: every call may come from any thread. A waiting reservation resumes on the
// executor of the coroutine that awaits it. Ownership: the budget must outlive its accounts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tp::http {

class MemoryBudget {
 public:
  class Account;

  // `limit` bytes; 0 sets no ceiling (every reservation is granted at once).
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t limit() const { return limit_; }
  // Bytes reserved by all accounts together.
  std::size_t used() const;
  // Reservations waiting for room.
  std::size_t waiting() const;
  // Reservations and charges granted so far: it changes whenever work takes memory.
  std::uint64_t grants() const;

 private:
  friend class Account;
  struct Waker;

  // With mu_ held.
  bool Fits(const Account& a, std::size_t bytes) const;
  void Grant(Account& a, std::size_t bytes);
  void Admit(Account& a);
  void Leave(Account& a);
  void Enqueue(Account& a, std::size_t bytes);
  void Dequeue(Account& a);
  void ServeWaiters();

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::size_t used_ = 0;
  std::uint64_t grants_ = 0;
  std::uint64_t next_seq_ = 0;
  // Accounts that have reserved, oldest first.
  Account* oldest_ = nullptr;
  Account* newest_ = nullptr;
  // Reservations waiting, in arrival order.
  Account* first_waiter_ = nullptr;
  Account* last_waiter_ = nullptr;
  std::size_t waiting_ = 0;
};

// One request's share of a budget. Used from one coroutine at a time.
class MemoryBudget::Account {
 public:
  // `budget` may be null: then nothing is counted and nothing waits.
  explicit Account(MemoryBudget* budget) : budget_(budget) {}
  // Gives back all it holds (and stops waiting).
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Adds `bytes` at once when the budget has room for them (or this is the oldest account);
  // false, with nothing changed, when a reservation would have to wait.
  bool TryReserve(std::size_t bytes);
  // Adds `bytes`, waiting for room as the header describes.
  boost::asio::awaitable<void> Reserve(std::size_t bytes);
  // Adds `bytes` of memory already taken that could not wait (data that arrived within the
  // windows a client was granted), even past the ceiling. Charges alone give an account no
  // place among those that wait, so they never make it the oldest.
  void Charge(std::size_t bytes);
  // Gives back `bytes` of what it holds (at most all of it).
  void Release(std::size_t bytes);

  std::size_t held() const;

 private:
  friend class MemoryBudget;

  MemoryBudget* budget_;
  std::size_t held_ = 0;
  // Place among the accounts that have reserved (seq_ == 0: not yet admitted).
  std::uint64_t seq_ = 0;
  Account* older_ = nullptr;
  Account* newer_ = nullptr;
  // While waiting: the bytes asked for, the queue links and how to wake the waiting coroutine.
  bool queued_ = false;
  std::size_t asked_ = 0;
  Account* prev_waiter_ = nullptr;
  Account* next_waiter_ = nullptr;
  std::shared_ptr<Waker> waker_;
};

}  // namespace tp::http
