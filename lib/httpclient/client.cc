#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "lib/httpclient/httpclient.h"
#include "lib/httpclient/platform.h"
#include "lib/httpclient/transfer.h"

namespace tp::httpclient {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Completion = asio::any_completion_handler<void(Result<Response>)>;

namespace {

// Connections kept open for reuse once their requests have ended. curl's own default follows
// the number of requests in flight, so a lull between waves of requests would close most of
// them and the next wave would open them again.
constexpr long kMaxIdleConnections = 256;

// A request between Do() and its completion.
struct Pending {
  std::unique_ptr<Transfer> transfer;
  Completion handler;
  // The awaiting coroutine's executor, holding its context's work count up while the request
  // is in flight, so that a context used for nothing else keeps running until the answer.
  asio::any_io_executor owner;
};

// A socket that curl asked us to watch. `socket` is either the connection's own socket, which
// the client opened for curl and closes for it, or a duplicate of a socket curl opened itself
// (its name resolver's wake-up pair), which curl may close at any moment.
struct Watched {
  Watched(tcp::socket s, curl_socket_t curl_fd, bool owned_by_client)
      : socket(std::move(s)), fd(curl_fd), owned(owned_by_client) {}

  tcp::socket socket;
  curl_socket_t fd;
  bool owned;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool waiting[2] = {false, false};
  bool closed = false;
};

enum Direction { kRead = 0, kWrite = 1 };

}  // namespace

// The multi handle and its driver. context_, strand_ and timeout_ never change and next_id_ is
// atomic; every other member is used on strand_ only, or while the object is built or
// destroyed, when nothing else can reach it.
class Client::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::any_io_executor executor, std::chrono::milliseconds timeout)
      : context_(&asio::query(executor, asio::execution::context)),
        strand_(asio::make_strand(std::move(executor))),
        timeout_(timeout),
        timer_(strand_) {}

  ~Impl() {
    closing_ = true;
    // The context is gone or nobody waits any more: the handlers are dropped, not called.
    for (auto& [id, p] : pending_) {
      curl_multi_remove_handle(multi_, p.transfer->easy());
    }
    pending_.clear();
    ReleaseCurl();
  }

  Error Init() {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
      return Error::New("creating the HTTP client: out of memory");
    }
    CURLMcode rc = curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
    if (rc == CURLM_OK) {
      rc = curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    }
    if (rc == CURLM_OK) {
      rc = curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
    }
    if (rc == CURLM_OK) {
      rc = curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }
    if (rc == CURLM_OK) {
      rc = curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    }
    if (rc != CURLM_OK) {
      return Error::New(std::string("creating the HTTP client: ") + curl_multi_strerror(rc));
    }
    return Error();
  }

  SocketHooks Hooks() { return SocketHooks{&Impl::OnOpenSocket, &Impl::OnCloseSocket, this}; }
  std::chrono::milliseconds Timeout() const { return timeout_; }
  const asio::strand<asio::any_io_executor>& Strand() const { return strand_; }
  const asio::execution_context* Context() const { return context_; }
  uint64_t NextId() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // Strand only: starts the request.
  void Add(uint64_t id, Pending p) {
    if (closing_) {
      Complete(std::move(p), Error::Of(kCanceled, "HTTP client closed"));
      return;
    }
    CURL* easy = p.transfer->easy();
    curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    pending_.emplace(id, std::move(p));
    // Adding arms curl's timer; the request starts when it fires.
    CURLMcode rc = curl_multi_add_handle(multi_, easy);
    if (rc != CURLM_OK) {
      auto it = pending_.find(id);
      Pending failed = std::move(it->second);
      pending_.erase(it);
      Complete(std::move(failed),
               Error::New(std::string("starting an HTTP request: ") + curl_multi_strerror(rc)));
    }
  }

  // Strand only: abandons the request if it is still in flight.
  void Cancel(uint64_t id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) {
      return;
    }
    Pending p = std::move(it->second);
    pending_.erase(it);
    curl_multi_remove_handle(multi_, p.transfer->easy());
    Complete(std::move(p), Error::Of(kCanceled, "HTTP request canceled"));
  }

  // Strand only: ends every request and lets go of the connections.
  void Shutdown() {
    closing_ = true;
    timer_.cancel();
    std::vector<Pending> ended;
    for (auto& [id, p] : pending_) {
      curl_multi_remove_handle(multi_, p.transfer->easy());
      ended.push_back(std::move(p));
    }
    pending_.clear();
    for (Pending& p : ended) {
      Complete(std::move(p), Error::Of(kCanceled, "HTTP client closed"));
    }
    ReleaseCurl();
  }

 private:
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<Impl*>(self)->Watch(fd, what);
    return 0;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* self) {
    static_cast<Impl*>(self)->SetTimer(timeout_ms);
    return 0;
  }

  static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address) {
    return static_cast<Impl*>(self)->OpenSocket(purpose, *address);
  }

  static int OnCloseSocket(void* self, curl_socket_t fd) {
    static_cast<Impl*>(self)->CloseOwned(fd);
    return 0;
  }

  // The connection's socket is opened through asio so that asio owns it for its whole life:
  // curl never closes a socket that the reactor still watches, and a number curl closed can
  // never alias a watched one.
  curl_socket_t OpenSocket(curlsocktype purpose, const curl_sockaddr& address) {
    if (purpose != CURLSOCKTYPE_IPCXN || address.socktype != SOCK_STREAM) {
      return CURL_SOCKET_BAD;
    }
    tcp protocol = tcp::v4();
    if (address.family == AF_INET6) {
      protocol = tcp::v6();
    } else if (address.family != AF_INET) {
      return CURL_SOCKET_BAD;
    }
    tcp::socket socket(strand_);
    boost::system::error_code ec;
    socket.open(protocol, ec);
    if (ec) {
      return CURL_SOCKET_BAD;
    }
    curl_socket_t fd = socket.native_handle();
    if (auto it = sockets_.find(fd); it != sockets_.end()) {
      // A duplicate still watches a resolver socket that curl closed without telling us.
      Retire(*it->second);
      sockets_.erase(it);
    }
    sockets_.emplace(fd, std::make_shared<Watched>(std::move(socket), fd, true));
    return fd;
  }

  void CloseOwned(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end() || !it->second->owned) {
      CloseSocket(fd);
      return;
    }
    Retire(*it->second);
    sockets_.erase(it);
  }

  void Retire(Watched& w) {
    w.closed = true;
    w.wanted = 0;
    boost::system::error_code ignored;
    w.socket.close(ignored);
  }

  void Watch(curl_socket_t fd, int what) {
    auto it = sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != sockets_.end()) {
        it->second->wanted = 0;
        // The connection's own socket stays until curl closes it; a pending wait on it ends
        // then, or earlier when the peer hangs up, and finds nothing wanted.
        if (!it->second->owned) {
          Retire(*it->second);
          sockets_.erase(it);
        }
      }
      return;
    }
    if (it != sockets_.end() && !it->second->owned &&
        !SameSocket(it->second->socket.native_handle(), fd)) {
      Retire(*it->second);
      sockets_.erase(it);
      it = sockets_.end();
    }
    if (it == sockets_.end()) {
      it = WatchForeign(fd);
      if (it == sockets_.end()) {
        // Without a watcher the transfer cannot progress and ends at its time limit, which
        // curl's own timer enforces.
        return;
      }
    }
    std::shared_ptr<Watched> w = it->second;
    w->wanted = what;
    if ((what & CURL_POLL_IN) != 0) {
      Arm(w, kRead);
    }
    if ((what & CURL_POLL_OUT) != 0) {
      Arm(w, kWrite);
    }
  }

  std::unordered_map<curl_socket_t, std::shared_ptr<Watched>>::iterator WatchForeign(
      curl_socket_t fd) {
    curl_socket_t copy = DuplicateSocket(fd);
    if (copy == CURL_SOCKET_BAD) {
      return sockets_.end();
    }
    tcp::socket socket(strand_);
    boost::system::error_code ec;
    socket.assign(tcp::v4(), copy, ec);
    if (ec) {
      CloseSocket(copy);
      return sockets_.end();
    }
    return sockets_.emplace(fd, std::make_shared<Watched>(std::move(socket), fd, false)).first;
  }

  void Arm(const std::shared_ptr<Watched>& w, Direction d) {
    if (closing_ || w->closed || w->waiting[d]) {
      return;
    }
    w->waiting[d] = true;
    auto type = d == kRead ? tcp::socket::wait_read : tcp::socket::wait_write;
    w->socket.async_wait(type, [weak = weak_from_this(), w, d](boost::system::error_code ec) {
      // Nothing but the living client may touch the watcher: a dying one clears it alone.
      auto self = weak.lock();
      if (self == nullptr) {
        return;
      }
      w->waiting[d] = false;
      self->OnReady(w, d, ec);
    });
  }

  void OnReady(const std::shared_ptr<Watched>& w, Direction d, boost::system::error_code ec) {
    int bit = d == kRead ? CURL_POLL_IN : CURL_POLL_OUT;
    if (w->closed || (w->wanted & bit) == 0) {
      return;
    }
    int flags = d == kRead ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    if (ec) {
      flags |= CURL_CSELECT_ERR;
    }
    Act(w->fd, flags);
    // A failed wait would fail again at once; curl has been told and closes the socket.
    if (!ec && (w->wanted & bit) != 0) {
      Arm(w, d);
    }
  }

  // curl moves its deadline after nearly every step. Re-arming the timer costs a system call
  // each time, so a pending wait that ends no later than the new deadline is left alone: when it
  // ends early, it is simply set again for the deadline then current.
  void SetTimer(long timeout_ms) {
    if (timeout_ms < 0) {
      deadline_.reset();
      return;
    }
    if (closing_) {
      return;
    }
    auto now = std::chrono::steady_clock::now();
    deadline_ = now + std::chrono::milliseconds(timeout_ms);
    if (timeout_ms == 0) {
      // Due at once: a queued task is cheaper than a timer.
      asio::post(strand_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->OnDeadline();
        }
      });
      return;
    }
    if (!timer_waiting_ || timer_.expiry() > *deadline_) {
      ArmTimer(*deadline_);
    }
  }

  void ArmTimer(std::chrono::steady_clock::time_point when) {
    timer_.expires_at(when);
    timer_waiting_ = true;
    uint64_t generation = ++timer_generation_;
    timer_.async_wait([weak = weak_from_this(), generation](boost::system::error_code ec) {
      auto self = weak.lock();
      // A wait that was replaced ends here; its successor is pending.
      if (self == nullptr || generation != self->timer_generation_) {
        return;
      }
      self->timer_waiting_ = false;
      if (!ec) {
        self->OnDeadline();
      }
    });
  }

  void OnDeadline() {
    if (closing_ || !deadline_) {
      return;
    }
    if (*deadline_ > std::chrono::steady_clock::now()) {
      if (!timer_waiting_ || timer_.expiry() > *deadline_) {
        ArmTimer(*deadline_);
      }
      return;
    }
    deadline_.reset();
    Act(CURL_SOCKET_TIMEOUT, 0);
  }

  void Act(curl_socket_t fd, int flags) {
    if (multi_ == nullptr) {
      return;
    }
    int running = 0;
    curl_multi_socket_action(multi_, fd, flags, &running);
    Collect();
  }

  void Collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) {
        continue;
      }
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      char* tag = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &tag);
      curl_multi_remove_handle(multi_, easy);
      auto it = pending_.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tag)));
      if (it == pending_.end()) {
        continue;
      }
      Pending p = std::move(it->second);
      pending_.erase(it);
      Result<Response> result = p.transfer->Finish(code);
      Complete(std::move(p), std::move(result));
    }
  }

  // Hands the result to the awaiting coroutine on its own executor, never inline: the caller
  // may start its next request at once, and this strand is still inside curl's bookkeeping.
  void Complete(Pending p, Result<Response> result) {
    p.transfer.reset();
    asio::post(p.owner, [handler = std::move(p.handler), result = std::move(result)]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(result));
    });
  }

  void ReleaseCurl() {
    if (multi_ != nullptr) {
      // Closes the cached connections through OnCloseSocket.
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
    timer_.cancel();
    for (auto& [fd, w] : sockets_) {
      Retire(*w);
    }
    sockets_.clear();
  }

  const asio::execution_context* context_;
  asio::strand<asio::any_io_executor> strand_;
  std::chrono::milliseconds timeout_;
  asio::steady_timer timer_;
  // When curl next wants CURL_SOCKET_TIMEOUT; none when it wants no call.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool timer_waiting_ = false;
  uint64_t timer_generation_ = 0;
  CURLM* multi_ = nullptr;
  bool closing_ = false;
  std::atomic<uint64_t> next_id_{1};
  std::unordered_map<uint64_t, Pending> pending_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watched>> sockets_;
};

Result<std::unique_ptr<Client>> Client::New(asio::any_io_executor executor,
                                            std::chrono::milliseconds timeout) {
  return New(std::span<const asio::any_io_executor>(&executor, 1), timeout);
}

Result<std::unique_ptr<Client>> Client::New(std::span<const asio::any_io_executor> executors,
                                            std::chrono::milliseconds timeout) {
  if (Error e = InitCurlOnce(); !e.ok()) {
    return e;
  }
  if (timeout.count() <= 0) {
    return Error::New("creating the HTTP client: the time limit must be positive");
  }
  if (executors.empty()) {
    return Error::New("creating the HTTP client: no executor");
  }
  std::vector<std::shared_ptr<Impl>> impls;
  for (const asio::any_io_executor& executor : executors) {
    auto impl = std::make_shared<Impl>(executor, timeout);
    if (Error e = impl->Init(); !e.ok()) {
      return e;
    }
    impls.push_back(std::move(impl));
  }
  return std::unique_ptr<Client>(new Client(std::move(impls)));
}

Client::Client(std::vector<std::shared_ptr<Impl>> impls) : impls_(std::move(impls)) {}

Client::~Client() {
  // The connections and any requests in flight belong to each strand, so they are ended there.
  // A context that was stopped will not run that task: a request in flight, which holds its
  // awaiting coroutine while the coroutine holds the connections, would then keep both alive
  // for good. Nothing runs on a stopped context, so they are ended here instead, and the
  // completions, queued on the stopped context, go with it.
  for (auto& impl : impls_) {
    auto strand = impl->Strand();
    const asio::any_io_executor inner = strand.get_inner_executor();
    const auto* io = inner.target<asio::io_context::executor_type>();
    if (io != nullptr && io->context().stopped()) {
      impl->Shutdown();
      continue;
    }
    asio::post(strand, [impl = std::move(impl)] { impl->Shutdown(); });
  }
}

// The set of connections on the caller's own execution context, or else the next in turn.
std::shared_ptr<Client::Impl> Client::Pick(const asio::any_io_executor& caller) {
  if (impls_.size() == 1) {
    return impls_.front();
  }
  const asio::execution_context* context = &asio::query(caller, asio::execution::context);
  for (const auto& impl : impls_) {
    if (impl->Context() == context) {
      return impl;
    }
  }
  return impls_[next_.fetch_add(1, std::memory_order_relaxed) % impls_.size()];
}

asio::awaitable<Result<Response>> Client::Do(Request request) {
  std::shared_ptr<Impl> impl = Pick(co_await asio::this_coro::executor);
  if (Error e = CheckRequest(request); !e.ok()) {
    co_return e;
  }
  auto transfer = Transfer::New(std::move(request), impl->Timeout(), impl->Hooks());
  if (!transfer.ok()) {
    co_return transfer.error();
  }
  auto start = [impl](auto handler, std::unique_ptr<Transfer> t) {
    asio::any_io_executor owner =
        asio::prefer(asio::get_associated_executor(handler, impl->Strand()),
                     asio::execution::outstanding_work.tracked);
    uint64_t id = impl->NextId();
    Completion completion(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(completion);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Impl>(impl), id](asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial)) ==
            asio::cancellation_type::none) {
          return;
        }
        if (auto self = weak.lock()) {
          asio::post(self->Strand(), [self, id] { self->Cancel(id); });
        }
      });
    }
    asio::post(impl->Strand(), [impl, id,
                                p = Pending{std::move(t), std::move(completion),
                                            std::move(owner)}]() mutable {
      impl->Add(id, std::move(p));
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(Result<Response>)>(
      std::move(start), asio::use_awaitable, std::move(*transfer));
}

}  // namespace tp::httpclient
