// Pieces shared by the listener and the two protocol sessions. Not part of the module's
// interface.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/http/server.h"
#include "lib/http/tls_socket.h"
#ifdef TP_HTTP_SESSIONS_IN_MEMORY
#include "lib/http/testing/memory_stream.h"
#endif

namespace tp::http::detail {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
// The stream the sessions run over. The fuzz build compiles them over an in-memory stand-in
// of the same interface instead, fed the bytes a client sends; a type chosen at compile
// time, so the programs' sessions carry no indirection for it.
#ifdef TP_HTTP_SESSIONS_IN_MEMORY
using TlsStream = testing::MemoryStream;
#else
using TlsStream = TlsSocket;
#endif

// Allocates with plain operator new. Asio serves operations whose handlers have no allocator
// of their own (std::allocator counts as none) from each thread's recycled blocks, which are
// sized for the largest operations; a wait that lasts as long as an idle connection is
// better off with a block of its own size.
template <class T>
struct PlainAllocator {
  using value_type = T;
  PlainAllocator() = default;
  template <class U>
  PlainAllocator(const PlainAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { ::operator delete(p); }
  friend bool operator==(const PlainAllocator&, const PlainAllocator&) { return true; }
};

// Closes a connection's socket when its deadline passes, which ends whatever read or write
// is pending. Used only on the connection's I/O thread.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  explicit Watchdog(std::shared_ptr<TlsStream> stream)
      : stream_(std::move(stream)), timer_(stream_->socket().get_executor()) {}

  // Starts watching; the deadline is "never" until set.
  void Start();
  // Moving the deadline later touches no timer (the armed wait, when it ends, finds the new
  // deadline and waits on); only an earlier deadline re-arms it. A request moves it three
  // times and nearly always later.
  void At(Clock::time_point deadline) {
    deadline_ = deadline;
    if (deadline < armed_) {
      armed_ = deadline;
      timer_.expires_at(deadline);
    }
  }
  void After(Clock::duration d) { At(Clock::now() + d); }
  Clock::time_point deadline() const { return deadline_; }
  void Never() { At(Clock::time_point::max()); }
  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }
  // True once the deadline closed the socket.
  bool fired() const { return fired_; }

 private:
  void Wait();
  void OnTimer();

  std::shared_ptr<TlsStream> stream_;
  net::basic_waitable_timer<Clock, net::wait_traits<Clock>, net::io_context::executor_type> timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();  // the timer's expiry
  bool stopped_ = false;
  bool fired_ = false;
};

// A served connection, as the server sees it for shutdown.
class Connection {
 public:
  virtual ~Connection() = default;
  // Runs on the connection's I/O thread: close now when idle, else after the active requests.
  virtual void BeginShutdown() = 0;
  // Where the connection runs, and a handle that tells whether it still lives: read from the
  // thread that shuts the server down.
  virtual net::any_io_executor Executor() const = 0;
  virtual std::weak_ptr<Connection> Weak() = 0;

 private:
  friend struct Shared;
  // Links of the server's list (Shared::connections), under Shared::mu.
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
  bool listed_ = false;
};

// State that outlives the Server object's public calls: the connections hold it.
struct Shared {
  Options options;
  Handler handler;
  std::atomic<bool> shutting_down{false};
  // Set with the options; null when they set no ceiling.
  std::unique_ptr<MemoryBudget> budget;
  MemoryBudget* Budget() const { return budget.get(); }
  ConnectionObserver* Observer() const { return options.observer; }

  std::mutex mu;
  std::condition_variable drained;
  // The connections being served, linked through themselves: a list costs an idle connection
  // nothing of its own.
  Connection* connections = nullptr;
  std::size_t listed = 0;  // connections on the list, under mu

  std::size_t Listed() {
    std::lock_guard lock(mu);
    return listed;
  }

  void Add(Connection* c);
  // Takes `c` off the list if it is on it; a connection does so at its end and, at the
  // latest, in its destructor.
  void Remove(Connection* c);
  // With `mu` held: has every listed connection begin its shutdown on its own executor.
  void BeginShutdowns();
};

// Requests started on this thread, for telling a quiet thread from a busy one.
inline thread_local std::uint64_t requests_started = 0;

// Runs the handler, turning anything it throws into a 500 answer.
net::awaitable<Response> CallHandler(const Shared& shared, Request& request);

// "host:port" of the peer, IPv4-mapped addresses shown as IPv4.
std::string FormatEndpoint(const net::ip::tcp::endpoint& ep);

// The value of the Date header for now, e.g. "Wed, 16 Dec 2026 23:47:40 GMT".
std::string HttpDate();

// Splits a request target into the percent-decoded path and the raw query. Returns false
// when the target is malformed (the server answers 400).
bool SplitTarget(std::string_view target, std::string* path, std::string* query);

// True for statuses whose answers carry no body and no Content-Length.
inline bool BodylessStatus(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The two protocol sessions. HTTP/1.1 runs on its own once started and ends the connection
// itself (watchdog stopped, socket closed, removed from the server's list); HTTP/2 returns
// when the connection is done with.
void StartHttp1(std::shared_ptr<Shared> shared, std::shared_ptr<TlsStream> stream,
                std::shared_ptr<Watchdog> watchdog, std::string remote);
net::awaitable<void> ServeHttp2(std::shared_ptr<Shared> shared, std::shared_ptr<TlsStream> stream,
                                std::string remote);

}  // namespace tp::http::detail
