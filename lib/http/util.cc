/*
 * Shared helpers for the HTTP server. A per-connection watchdog closes the stream once its
 * deadline passes. Live connections sit in an intrusive, mutex-guarded list that signals when it
 * empties. A wrapper around the handler turns a thrown exception into a 500. The rest format
 * endpoints and the Date header and split request targets. While a wait is pending, the watchdog's
 * timer holds a shared pointer to it, so the watchdog lives at least that long.
 */
#include <cstdio>
#include <ctime>
#include <exception>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>

#include "lib/http/internal.h"
#include "lib/log/log.h"
#include "lib/text/text.h"

namespace tp::http::detail {

// Waits first for armed_, the deadline set before starting; OnTimer later moves on to any later
// deadline_.
void Watchdog::Start() {
  timer_.expires_at(armed_);
  Wait();
}

// A plain wait, not a coroutine: every connection has one for its whole life.
void Watchdog::Wait() {
  // The lambda holds a shared pointer, so the watchdog outlives each pending wait. The error code
  // is ignored because OnTimer judges by the clock, whether the wait expired or was cancelled.
  timer_.async_wait(net::bind_allocator(
      PlainAllocator<void>(),
      [self = shared_from_this()](boost::system::error_code) { self->OnTimer(); }));
}

void Watchdog::OnTimer() {
  // Once stopped_ is set no new wait is started, so the last shared pointer held by the timer can
  // go.
  if (stopped_) {
    return;
  }
  const Clock::time_point now = Clock::now();
  // Reaching deadline_ sets fired_ and closes the stream, and no further wait is started.
  if (deadline_ <= now) {
    fired_ = true;
    stream_->Close();
    return;
  }
  if (armed_ <= now) {
    // Expired, but the deadline has moved on since it was armed: wait for that one.
    armed_ = deadline_;
    timer_.expires_at(armed_);
  }
  // Otherwise an earlier deadline cancelled the wait and is armed already.
  Wait();
}

// Pushes at the head under mu; listed_ marks membership, so a second Remove of the same connection
// does nothing.
void Shared::Add(Connection* c) {
  std::lock_guard lock(mu);
  c->prev_ = nullptr;
  c->next_ = connections;
  if (connections != nullptr) {
    connections->prev_ = c;
  }
  connections = c;
  c->listed_ = true;
  ++listed;
}

void Shared::Remove(Connection* c) {
  std::lock_guard lock(mu);
  if (!c->listed_) {
    return;
  }
  c->listed_ = false;
  --listed;
  (c->prev_ != nullptr ? c->prev_->next_ : connections) = c->next_;
  if (c->next_ != nullptr) {
    c->next_->prev_ = c->prev_;
  }
  c->prev_ = c->next_ = nullptr;
  // Waiters on drained are woken only when the last connection leaves the list.
  if (connections == nullptr) {
    drained.notify_all();
  }
}

void Shared::BeginShutdowns() {
  for (Connection* c = connections; c != nullptr; c = c->next_) {
    // Each shutdown runs on its connection's own executor; the weak pointer skips a connection
    // destroyed before the task runs.
    net::post(c->Executor(), [weak = c->Weak()] {
      if (auto conn = weak.lock()) {
        conn->BeginShutdown();
      }
    });
  }
}

net::awaitable<Response> CallHandler(const Shared& shared, Request& request) {
  // Only std::exception is caught: it is logged with the peer's address and answered with a
  // plain-text 500.
  ++requests_started;
  try {
    co_return co_await shared.handler(request);
  } catch (const std::exception& e) {
    log::Print(std::string("http: panic serving ") + request.remote_addr() + ": " + e.what());
  }
  co_return PlainTextError(500, "Internal Server Error");
}

std::string FormatEndpoint(const net::ip::tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  std::string host = a.to_string();
  if (a.is_v6()) {
    host = "[" + host + "]";
  }
  return host + ":" + std::to_string(ep.port());
}

std::string HttpDate() {
  // Formatting costs more than a request's other header work, so each thread keeps the
  // text of the current second.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    // Day and month names come from the fixed tables, not the locale, giving "Day, DD Mon YYYY
    // HH:MM:SS GMT"; tm_year counts from 1900.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cached = buf;
    cached_second = now;
  }
  return cached;
}

bool SplitTarget(std::string_view target, std::string* path, std::string* query) {
  std::string_view raw = target;
  // Absolute form ("https://host/p"): only the path and query count.
  if (!raw.empty() && raw.front() != '/') {
    std::size_t scheme = raw.find("://");
    if (scheme == std::string_view::npos) {
      return false;
    }
    std::size_t slash = raw.find_first_of("/?", scheme + 3);
    raw = slash == std::string_view::npos ? std::string_view("/") : raw.substr(slash);
    if (!raw.empty() && raw.front() == '?') {
      return false;
    }
  }
  if (raw.empty()) {
    return false;
  }
  std::size_t q = raw.find('?');
  std::string_view p = raw.substr(0, q);
  query->assign(q == std::string_view::npos ? std::string_view() : raw.substr(q + 1));
  path->clear();
  path->reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      path->push_back(p[i]);
      continue;
    }
    // For "%4" at the end of the path, i + 2 equals the size, so the escape is incomplete.
    if (i + 2 >= p.size()) {
      return false;
    }
    int hi = text::HexValue(p[i + 1]);
    int lo = text::HexValue(p[i + 2]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    path->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace tp::http::detail
