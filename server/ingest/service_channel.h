// Hand-off queues between the service runner, the service body and the listener task.
//
// A Channel<T> with capacity 0 is a rendezvous: Send completes only when the other side has
// taken the value. With capacity 1 it is a one-slot queue whose Send returns as soon as the
// value sits in the free slot. A thread that waits on several channels at once ("whichever
// comes first") registers one Waiter with each of them, polls them with the non-blocking
// calls, and sleeps on the Waiter between polls; every channel wakes its watchers whenever a
// value is placed, taken, or the channel is closed.
//
// Threads: every member may be called from any thread. A Waiter must stay watched by a channel
// only while it lives (Unwatch before it goes). Ownership: the channels belong to whoever
// creates them and must outlive every thread that uses them.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tp::ingest {

// A wake-up flag for a thread that watches several channels.
class Waiter {
 public:
  // Wakes the waiting thread, or makes its next Wait return at once.
  void Notify() {
    {
      std::lock_guard lock(mu_);
      signalled_ = true;
    }
    cv_.notify_all();
  }

  // Blocks until Notify was called since the last Wait returned.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return signalled_; });
    signalled_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

template <typename T>
class Channel {
 public:
  // `capacity` is 0 (rendezvous) or 1 (one slot).
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Places `value` and, on a rendezvous channel, waits until a receiver has taken it. Returns
  // false, with the value dropped, when the channel is or becomes closed first.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !slot_; });
    if (closed_) {
      return false;
    }
    const uint64_t seq = place(std::move(value));
    if (capacity_ > 0) {
      return true;
    }
    cv_.wait(lock, [&] { return closed_ || taken_ >= seq; });
    return taken_ >= seq;
  }

  // Places `value` without waiting when the slot is free; the caller learns from Taken()
  // when a receiver has it. Returns the offer's number, or 0 when the slot was busy or the
  // channel is closed.
  uint64_t Offer(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || slot_) {
      return 0;
    }
    return place(std::move(value));
  }

  // Whether the value of offer (or send) number `seq` has been taken.
  bool Taken(uint64_t seq) const {
    std::lock_guard lock(mu_);
    return taken_ >= seq;
  }

  // Lets `change` edit the value waiting in the slot, if one is there still.
  template <typename F>
  void UpdateWaiting(F&& change) {
    std::lock_guard lock(mu_);
    if (slot_) {
      change(*slot_);
    }
  }

  // Blocks until a value arrives and takes it; nullopt once the channel is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || slot_; });
    return take();
  }

  // Takes a waiting value, if there is one.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return take();
  }

  // Takes a waiting value like TryReceive, but its sender's Send returns only at Release():
  // what the receiver does with the value in between comes before whatever the sender does
  // next.
  std::optional<T> TryReceiveHeld() {
    std::lock_guard lock(mu_);
    if (!slot_) {
      return std::nullopt;
    }
    std::optional<T> out(std::move(slot_));
    slot_.reset();
    return out;
  }
  // Completes the hand-off of the value taken last by TryReceiveHeld.
  void Release() {
    std::lock_guard lock(mu_);
    ++taken_;
    wake();
  }

  // Refuses further values and releases blocked senders; a value already placed may still be
  // received.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake();
  }

  // `w` is notified of every change from now on, until Unwatch.
  void Watch(Waiter* w) {
    std::lock_guard lock(mu_);
    watchers_.push_back(w);
  }
  void Unwatch(Waiter* w) {
    std::lock_guard lock(mu_);
    watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), w), watchers_.end());
  }

 private:
  uint64_t place(T value) {
    slot_.emplace(std::move(value));
    ++placed_;
    wake();
    return placed_;
  }

  std::optional<T> take() {
    if (!slot_) {
      return std::nullopt;
    }
    std::optional<T> out(std::move(slot_));
    slot_.reset();
    ++taken_;
    wake();
    return out;
  }

  // Called with mu_ held, so a watcher that Unwatch has removed is never notified afterwards.
  void wake() {
    cv_.notify_all();
    for (Waiter* w : watchers_) {
      w->Notify();
    }
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  uint64_t placed_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
  std::vector<Waiter*> watchers_;
};

// Watches a set of channels with one Waiter for the lifetime of the object.
class WatchSet {
 public:
  WatchSet() = default;
  WatchSet(const WatchSet&) = delete;
  WatchSet& operator=(const WatchSet&) = delete;
  ~WatchSet() {
    for (auto& unwatch : unwatch_) {
      unwatch();
    }
  }

  // Adds `c` to the watched channels; `c` must outlive this object.
  template <typename T>
  void Add(Channel<T>& c) {
    c.Watch(&waiter_);
    unwatch_.push_back([&c, this] { c.Unwatch(&waiter_); });
  }

  // Blocks until one of the channels changed since the last Wait.
  void Wait() { waiter_.Wait(); }

 private:
  Waiter waiter_;
  std::vector<std::function<void()>> unwatch_;
};

}  // namespace tp::ingest
