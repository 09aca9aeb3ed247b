#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "lib/http/internal.h"
#include "lib/http/tls.h"
#include "lib/log/log.h"
#include "lib/timefmt/timefmt.h"

namespace tp::http {

namespace net = boost::asio;
using detail::Clock;
using detail::Shared;
using detail::TlsStream;

namespace {

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

// What KeepLargeAllocations lets the allocator keep at the top of a heap.
constexpr int kKeptTop = 256 << 20;
// Blocks from this size on are mapped for themselves rather than taken from a heap.
constexpr int kHeapBlockLimit = 1 << 20;
// Free memory is also given back once this many connections have closed since the most
// that were open (about 15 KiB each, nearly all of it TLS state).
constexpr std::size_t kClosedForRelease = 500;

// When malloc_trim last ran, in steady-clock ticks: it works on every heap of the process.
std::atomic<std::chrono::steady_clock::rep> last_trim{0};

// Hands the allocator's free memory back to the system, from the calling thread's heap too.
// malloc_trim gives back free blocks inside every heap but the free top of a thread's heap
// only for the main one; a thread's heap gives its top back when a large block is freed
// while the top is over the trim threshold, so lower the threshold for one such free.
// malloc_trim is skipped when another call ran it less than `since` ago: it gives back every
// free block again, one madvise each, whether or not it was given back already (after 9,000
// connections, about 3,500 calls and 0.25 s a time, with that heap locked), and what was
// freed before that call is gone already.
void ReleaseFreeMemory(std::chrono::steady_clock::duration since) {
#if defined(__GLIBC__)
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
  // Touched through a volatile pointer, so the pair is not optimised away.
  auto* block = static_cast<volatile char*>(std::malloc(256 << 10));
  if (block != nullptr) {
    block[0] = 0;
    std::free(const_cast<char*>(block));
  }
  mallopt(M_TRIM_THRESHOLD, kKeptTop);
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto last = last_trim.load();
  if (last != 0 && now - last < since.count()) {
    return;
  }
  if (last_trim.compare_exchange_strong(last, now)) {
    malloc_trim(0);
  }
#else
  (void)since;
#endif
}

}  // namespace

struct Server::Impl {
  Options options;
  std::shared_ptr<Shared> shared;
  // One single-threaded io_context per I/O thread: a connection lives on one of them, so
  // nothing on a connection's path is shared between threads, and readiness waits on its
  // socket cannot race with another thread's poll.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::size_t next_context = 0;
  std::vector<std::thread> threads;
  // After the contexts: abandoned work, destroyed with the pool, may still close sockets of
  // the contexts.
  net::thread_pool workers;
  std::unique_ptr<net::ssl::context> tls;
  std::optional<net::ip::tcp::acceptor> acceptor;
  unsigned short port = 0;

  std::mutex mu;
  std::condition_variable served;
  bool serve_done = false;
  Error serve_result;

  Impl(Options o, Handler h)
      : options(o),
        shared(std::make_shared<Shared>()),
        workers(static_cast<std::size_t>(Threads(o.worker_threads))) {
    for (int i = 0; i < IoThreads(o); ++i) {
      contexts.push_back(std::make_unique<net::io_context>(1));
      work.emplace_back(contexts.back()->get_executor());
    }
    if (o.memory_budget != 0) {
      shared->budget = std::make_unique<MemoryBudget>(o.memory_budget);
    }
    shared->options = std::move(o);
    shared->handler = std::move(h);
  }

  net::io_context& ioc() { return *contexts.front(); }

  static int IoThreads(const Options& o) { return Threads(o.io_threads); }
  // `n`, or one per core when 0.
  static int Threads(unsigned n) {
    n = n != 0 ? n : std::thread::hardware_concurrency();
    return static_cast<int>(std::max(1u, n));
  }

  void StartThreads() {
    if (!threads.empty()) {
      return;
    }
    for (auto& c : contexts) {
      if (options.quiet_after.count() > 0) {
        net::co_spawn(*c, WatchQuiet(shared), net::detached);
      }
      threads.emplace_back([ctx = c.get()] { ctx->run(); });
    }
  }

  // Gives memory back once the server has gone quiet after a busy spell, and once many
  // connections have closed: a burst of large batches or of connections should not leave
  // the process at its peak for good. With a memory budget, quiet means no request work
  // holds memory (requests that take none, like health checks, do not count); without one,
  // that this thread has started no request.
  static net::awaitable<void> WatchQuiet(std::shared_ptr<Shared> shared) {
    net::steady_timer timer(co_await net::this_coro::executor);
    const auto tick = shared->options.quiet_after / 2;
    const MemoryBudget* budget = shared->Budget();
    auto activity = [budget] { return budget ? budget->grants() : detail::requests_started; };
    std::uint64_t seen = activity();
    int quiet_ticks = 0;
    bool released = true;  // a fresh thread has nothing to give back
    std::size_t most_open = shared->Listed();
    while (!shared->shutting_down) {
      timer.expires_after(tick);
      auto [ec] = co_await timer.async_wait(kUseTuple);
      if (ec) {
        co_return;
      }
      // What a crowd of connections held (after a reconnect storm, say) is free once they
      // close but stays in the heaps, and steady traffic never lets the server go quiet.
      const std::size_t open = shared->Listed();
      most_open = std::max(most_open, open);
      if (most_open - open >= kClosedForRelease) {
        most_open = open;
        ReleaseFreeMemory(tick);
      }
      if (activity() != seen || (budget != nullptr && budget->used() != 0)) {
        seen = activity();
        quiet_ticks = 0;
        released = false;
        continue;
      }
      if (released || ++quiet_ticks < 2) {
        continue;
      }
      released = true;
      if (shared->options.on_quiet) {
        shared->options.on_quiet();
      }
      // The last request work here ended more than a tick ago, so a trim within the last tick
      // (another thread's, or this one's for closed connections) came after it.
      ReleaseFreeMemory(tick);
    }
  }

  Error Bind() {
    auto parsed = ParseListenAddress(options.address);
    if (!parsed.ok()) {
      return parsed.error();
    }
    const std::string& host = parsed->host;
    const std::string& service = parsed->port;
    net::ip::tcp::endpoint endpoint;
    boost::system::error_code ec;
    if (host.empty()) {
      endpoint = net::ip::tcp::endpoint(net::ip::address_v6::any(), 0);
    } else {
      net::ip::tcp::resolver resolver(ioc());
      auto results = resolver.resolve(host, service, net::ip::tcp::resolver::passive, ec);
      if (ec || results.empty()) {
        return Error::System(ec.value(), "listen tcp " + options.address + ": lookup " + host +
                                             ": " + ec.message());
      }
      endpoint = results.begin()->endpoint();
    }
    if (host.empty()) {
      net::ip::tcp::resolver resolver(ioc());
      auto results = resolver.resolve("", service, net::ip::tcp::resolver::passive |
                                                       net::ip::tcp::resolver::numeric_service,
                                      ec);
      if (ec || results.empty()) {
        return Error::System(ec.value(),
                             "listen tcp " + options.address + ": unknown port: " + ec.message());
      }
      endpoint.port(results.begin()->endpoint().port());
    }
    acceptor.emplace(ioc());
    auto fail = [&](std::string_view what) {
      acceptor.reset();
      return Error::System(ec.value(), "listen tcp " + options.address + ": " + std::string(what) +
                                           ": " + ec.message());
    };
    acceptor->open(endpoint.protocol(), ec);
    if (ec && host.empty()) {
      // No IPv6 on this machine: every local IPv4 address instead.
      endpoint = net::ip::tcp::endpoint(net::ip::address_v4::any(), endpoint.port());
      ec.clear();
      acceptor->open(endpoint.protocol(), ec);
    }
    if (ec) {
      return fail("socket");
    }
    if (endpoint.address().is_v6()) {
      acceptor->set_option(net::ip::v6_only(!host.empty()), ec);
      ec.clear();
    }
#ifndef _WIN32
    // On Windows this option would let another process take the port.
    acceptor->set_option(net::socket_base::reuse_address(true), ec);
    ec.clear();
#endif
    acceptor->bind(endpoint, ec);
    if (ec) {
      return fail("bind");
    }
    acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      return fail("listen");
    }
    port = acceptor->local_endpoint(ec).port();
    return Error();
  }

  net::awaitable<Error> AcceptLoop() {
    std::chrono::milliseconds backoff{0};
    for (;;) {
      net::io_context& home = *contexts[next_context++ % contexts.size()];
      auto [ec, socket] = co_await acceptor->async_accept(home.get_executor(), kUseTuple);
      if (shared->shutting_down) {
        co_return Error::Of(kServerClosed, std::string(kServerClosed.name));
      }
      if (ec) {
        // Out of descriptors or a connection reset before accept: wait and go on, as a
        // listener should; anything else ends serving.
        if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
            ec == net::error::connection_aborted || ec == net::error::no_memory) {
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(backoff * 2, std::chrono::milliseconds(1000));
          net::steady_timer t(ioc(), backoff);
          co_await t.async_wait(kUseTuple);
          continue;
        }
        co_return Error::System(ec.value(), "accept tcp: " + ec.message());
      }
      backoff = std::chrono::milliseconds(0);
      socket.set_option(net::ip::tcp::no_delay(true), ec);
      auto executor = socket.get_executor();
      net::co_spawn(executor, ServeConnection(shared, tls.get(), std::move(socket)),
                    net::detached);
    }
  }

  // `tls` null: plain HTTP/1.1.
  static net::awaitable<void> ServeConnection(std::shared_ptr<Shared> shared,
                                              net::ssl::context* tls, TlsStream::Socket socket);
};

net::awaitable<void> Server::Impl::ServeConnection(std::shared_ptr<Shared> shared,
                                                   net::ssl::context* tls,
                                                   TlsStream::Socket socket) {
  boost::system::error_code ec;
  std::string remote = detail::FormatEndpoint(socket.remote_endpoint(ec));
  auto stream = std::make_shared<TlsStream>(std::move(socket),
                                            tls != nullptr ? tls->native_handle() : nullptr);
  auto watchdog = std::make_shared<detail::Watchdog>(stream);
  watchdog->Start();
  bool handed_over = false;
  try {
    watchdog->After(shared->options.read_timeout);
    auto [hec] = co_await stream->async_handshake(kUseTuple);
    if (hec) {
      // Worded as operators' log filters already expect ("Kept conventions", architecture.md).
      log::Print("http: TLS handshake error from " + remote + ": " +
                 (watchdog->fired() ? std::string("i/o timeout") : TlsErrorText(hec)));
      if (shared->Observer() != nullptr) {
        shared->Observer()->HandshakeFailed();
      }
    } else if (tls != nullptr && NegotiatedHttp2(*stream)) {
      // The session keeps its own time, per stream and for the idle connection.
      watchdog->Stop();
      co_await detail::ServeHttp2(shared, stream, remote);
    } else {
      detail::StartHttp1(shared, stream, watchdog, remote);
      handed_over = true;
    }
  } catch (const std::exception& e) {
    log::Print("http: connection from " + remote + " ended: " + e.what());
  }
  if (!handed_over) {
    watchdog->Stop();
    stream->Close();
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

namespace {

// Request bodies of hundreds of kilobytes come and go all the time. glibc's defaults serve
// each from fresh pages (mmap above a moving threshold, and heaps trimmed back to the system
// as soon as their top is free), so every body pays page faults and zeroing twice over: keep
// blocks under kHeapBlockLimit on the heap and freed memory in the process for the next one.
// Larger blocks (the bodies and decoded documents of large batches) get pages of their own,
// given back when they are freed: on the heap, blocks of megabytes with different lifetimes
// leave holes that later ones do not fit, and each I/O thread's heap grows to its own peak,
// so the process would hold far more than the memory budget lets request work hold.
void KeepLargeAllocations() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit);
    mallopt(M_TRIM_THRESHOLD, kKeptTop);
  });
#endif
}

}  // namespace

std::unique_ptr<Server> Server::New(Options options, Handler handler) {
  KeepLargeAllocations();
  return std::unique_ptr<Server>(
      new Server(std::make_unique<Impl>(std::move(options), std::move(handler))));
}

Server::~Server() { Stop(); }

void Server::Stop() {
  impl_->work.clear();
  for (auto& c : impl_->contexts) {
    c->stop();
  }
  for (auto& t : impl_->threads) {
    t.join();
  }
  impl_->threads.clear();
  // Work that runs ends; what is queued stays until the pool goes, with the requests that
  // wait for it.
  impl_->workers.stop();
  impl_->workers.join();
}

net::any_io_executor Server::workers() const { return impl_->workers.get_executor(); }

std::vector<net::any_io_executor> Server::executors() const {
  std::vector<net::any_io_executor> out;
  for (const auto& c : impl_->contexts) {
    out.push_back(c->get_executor());
  }
  return out;
}

Result<ListenAddress> ParseListenAddress(const std::string& address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Error::New("listen tcp " + address + ": missing port in address");
  }
  ListenAddress out{address.substr(0, colon), address.substr(colon + 1)};
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  // The resolver would take a number past 65535 modulo 65536 and listen elsewhere.
  const std::string& port = out.port;
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    return Error::New("listen tcp " + address + ": invalid port \"" + port +
                      "\" (a port is a number from 0 to 65535)");
  }
  return out;
}

unsigned short Server::Port() const { return impl_->port; }

MemoryBudget* Server::memory_budget() const { return impl_->shared->Budget(); }

Error Server::Listen(const std::string& cert_file, const std::string& key_file) {
#ifndef _WIN32
  // OpenSSL writes to sockets without MSG_NOSIGNAL: a peer that went away must not end the
  // process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  auto tls = NewServerTlsContext(cert_file, key_file);
  if (!tls.ok()) {
    return tls.error();
  }
  impl_->tls = std::move(*tls);
  return impl_->Bind();
}

Error Server::ListenPlain() {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
  impl_->tls.reset();
  return impl_->Bind();
}

std::optional<std::int64_t> Server::CertificateNotAfter() const {
  if (!impl_->tls) {
    return std::nullopt;
  }
  X509* leaf = SSL_CTX_get0_certificate(impl_->tls->native_handle());
  if (leaf == nullptr) {
    return std::nullopt;
  }
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &tm) != 1) {
    return std::nullopt;
  }
  return timefmt::DaysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) * 86400 +
         tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

Error Server::Serve() {
  if (!impl_->acceptor) {
    return Error::New("http: Serve called before Listen");
  }
  impl_->StartThreads();
  net::co_spawn(impl_->acceptor->get_executor(), impl_->AcceptLoop(),
                [impl = impl_.get()](std::exception_ptr ep, Error result) {
                  if (ep) {
                    result = Error::New("http: accept loop failed");
                  }
                  std::lock_guard lock(impl->mu);
                  impl->serve_done = true;
                  impl->serve_result = std::move(result);
                  impl->served.notify_all();
                });
  std::unique_lock lock(impl_->mu);
  impl_->served.wait(lock, [&] { return impl_->serve_done; });
  return impl_->serve_result;
}

Error Server::ListenAndServeTLS(const std::string& cert_file, const std::string& key_file) {
  Error err = Listen(cert_file, key_file);
  if (!err.ok()) {
    return err;
  }
  return Serve();
}

Error Server::Shutdown(Clock::time_point deadline) {
  auto& shared = impl_->shared;
  shared->shutting_down = true;
  if (impl_->acceptor) {
    net::post(impl_->acceptor->get_executor(), [impl = impl_.get()] {
      boost::system::error_code ec;
      impl->acceptor->close(ec);
    });
  }
  std::unique_lock lock(shared->mu);
  shared->BeginShutdowns();
  if (!shared->drained.wait_until(lock, deadline,
                                  [&] { return shared->connections == nullptr; })) {
    return Error::Of(kDeadlineExceeded, std::string(kDeadlineExceeded.name));
  }
  return Error();
}

}  // namespace tp::http
