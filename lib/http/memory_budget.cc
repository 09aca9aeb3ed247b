#include "lib/http/memory_budget.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tp::http {

namespace net = boost::asio;

// How a grant made on another thread reaches a waiting coroutine: a wake-up posted to its
// executor cancels the timer it waits on. The timer is touched only on that executor, and the
// pointer is cleared there before the timer goes away, so a late wake-up finds nothing.
struct MemoryBudget::Waker {
  net::any_io_executor executor;
  net::steady_timer* timer = nullptr;

  static void Wake(const std::shared_ptr<Waker>& w) {
    net::post(w->executor, [w] {
      if (w->timer != nullptr) {
        w->timer->cancel();
      }
    });
  }
};

std::size_t MemoryBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::uint64_t MemoryBudget::grants() const {
  std::lock_guard lock(mu_);
  return grants_;
}

bool MemoryBudget::Fits(const Account& a, std::size_t bytes) const {
  return limit_ == 0 || used_ + bytes <= limit_ || oldest_ == &a;
}

void MemoryBudget::Grant(Account& a, std::size_t bytes) {
  ++grants_;
  used_ += bytes;
  a.held_ += bytes;
}

void MemoryBudget::Admit(Account& a) {
  if (a.seq_ != 0) {
    return;
  }
  a.seq_ = ++next_seq_;
  a.older_ = newest_;
  if (newest_ != nullptr) {
    newest_->newer_ = &a;
  } else {
    oldest_ = &a;
  }
  newest_ = &a;
}

void MemoryBudget::Leave(Account& a) {
  if (a.seq_ == 0) {
    return;
  }
  (a.older_ != nullptr ? a.older_->newer_ : oldest_) = a.newer_;
  (a.newer_ != nullptr ? a.newer_->older_ : newest_) = a.older_;
  a.older_ = a.newer_ = nullptr;
  a.seq_ = 0;
}

void MemoryBudget::Enqueue(Account& a, std::size_t bytes) {
  a.queued_ = true;
  a.asked_ = bytes;
  a.prev_waiter_ = last_waiter_;
  a.next_waiter_ = nullptr;
  (last_waiter_ != nullptr ? last_waiter_->next_waiter_ : first_waiter_) = &a;
  last_waiter_ = &a;
  ++waiting_;
}

void MemoryBudget::Dequeue(Account& a) {
  if (!a.queued_) {
    return;
  }
  (a.prev_waiter_ != nullptr ? a.prev_waiter_->next_waiter_ : first_waiter_) = a.next_waiter_;
  (a.next_waiter_ != nullptr ? a.next_waiter_->prev_waiter_ : last_waiter_) = a.prev_waiter_;
  a.prev_waiter_ = a.next_waiter_ = nullptr;
  a.queued_ = false;
  --waiting_;
}

// Grants waiters in arrival order while they fit; the first that does not fit stops the
// others behind it (so a large request is not passed over for ever by small ones), except the
// oldest account, which is granted wherever it stands.
void MemoryBudget::ServeWaiters() {
  bool blocked = false;
  for (Account* a = first_waiter_; a != nullptr;) {
    Account* next = a->next_waiter_;
    if ((!blocked && Fits(*a, a->asked_)) || oldest_ == a) {
      Grant(*a, a->asked_);
      Dequeue(*a);
      Waker::Wake(a->waker_);
    } else {
      blocked = true;
    }
    a = next;
  }
}

MemoryBudget::Account::~Account() {
  if (budget_ == nullptr) {
    return;
  }
  std::lock_guard lock(budget_->mu_);
  budget_->Dequeue(*this);
  budget_->used_ -= held_;
  held_ = 0;
  budget_->Leave(*this);
  budget_->ServeWaiters();
}

std::size_t MemoryBudget::Account::held() const {
  if (budget_ == nullptr) {
    return held_;
  }
  std::lock_guard lock(budget_->mu_);
  return held_;
}

bool MemoryBudget::Account::TryReserve(std::size_t bytes) {
  if (budget_ == nullptr) {
    held_ += bytes;
    return true;
  }
  std::lock_guard lock(budget_->mu_);
  budget_->Admit(*this);
  // Arrivals queue behind earlier waiters rather than slipping past them.
  bool behind = budget_->first_waiter_ != nullptr && budget_->oldest_ != this;
  if (behind || !budget_->Fits(*this, bytes)) {
    return false;
  }
  budget_->Grant(*this, bytes);
  return true;
}

net::awaitable<void> MemoryBudget::Account::Reserve(std::size_t bytes) {
  if (TryReserve(bytes)) {
    co_return;
  }
  auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor, net::steady_timer::time_point::max());
  auto waker = std::make_shared<Waker>();
  waker->executor = executor;
  waker->timer = &timer;
  // Clears the timer's address however this frame ends, before the timer goes.
  struct Forget {
    Waker& w;
    ~Forget() { w.timer = nullptr; }
  } forget{*waker};
  {
    std::lock_guard lock(budget_->mu_);
    waker_ = waker;
    budget_->Enqueue(*this, bytes);
    // Room may have come free between the try and the queue.
    budget_->ServeWaiters();
  }
  for (;;) {
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    std::lock_guard lock(budget_->mu_);
    if (!queued_) {
      waker_.reset();
      co_return;
    }
  }
}

void MemoryBudget::Account::Charge(std::size_t bytes) {
  if (budget_ == nullptr) {
    held_ += bytes;
    return;
  }
  std::lock_guard lock(budget_->mu_);
  budget_->Grant(*this, bytes);
}

void MemoryBudget::Account::Release(std::size_t bytes) {
  if (budget_ == nullptr) {
    held_ -= std::min(bytes, held_);
    return;
  }
  std::lock_guard lock(budget_->mu_);
  bytes = std::min(bytes, held_);
  held_ -= bytes;
  budget_->used_ -= bytes;
  budget_->ServeWaiters();
}

}  // namespace tp::http
