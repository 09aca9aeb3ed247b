#include "tests/support/loopback_http.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/text/text.h"

namespace tp::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Makes each awaited operation hand back its error_code in a tuple instead of throwing, so a
// failure ends only that connection's coroutine.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Limits how many bytes read_until may buffer while looking for the end of a head or a chunk line;
// a longer one makes the read fail and the connection close.
constexpr size_t kMaxHead = 64 * 1024;

// Setup errors have no Result to travel through, so the test program stops with a message on
// stderr.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "loopback HTTP server: %s\n", what.c_str());
  std::abort();
}


// Leading spaces and tabs are removed; at the end a stray CR is removed as well.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Parses the head (request line and header lines, without the blank line). False when it is
// not a request line followed by "name: value" lines.
bool ParseHead(std::string_view head, RecordedRequest& out, std::string& version) {
  // With no CRLF, eol is npos and the whole head is taken as the request line. The method runs up
  // to the first space and the version starts after the last one, so "GET /a b HTTP/1.1" gives the
  // target "/a b"; a line with a single space fails because a equals b.
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t a = line.find(' ');
  size_t b = line.rfind(' ');
  if (a == std::string_view::npos || a == b) {
    return false;
  }
  out.method = std::string(line.substr(0, a));
  out.target = std::string(line.substr(a + 1, b - a - 1));
  version = std::string(line.substr(b + 1));
  // Each pass starts after the previous CRLF. The head given by Serve ends in CRLF, so the last
  // pass yields an empty line that is skipped before the loop ends on npos.
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    size_t length = eol == std::string_view::npos ? std::string_view::npos : eol - start;
    std::string_view h = head.substr(start, length);
    if (h.empty()) {
      continue;
    }
    size_t colon = h.find(':');
    // A missing or leading colon rejects the whole request. The name is kept as sent, and only the
    // value is trimmed.
    if (colon == std::string_view::npos || colon == 0) {
      return false;
    }
    out.headers.emplace_back(std::string(h.substr(0, colon)),
                             std::string(Trim(h.substr(colon + 1))));
  }
  return true;
}

// Content-Length always counts the whole body, even when send_only cuts it, so the client sees a
// short body. An empty reason gives "HTTP/1.1 204\r\nContent-Length: 0\r\n\r\n".
std::string HeadFor(const Answer& answer) {
  std::string head = "HTTP/1.1 " + std::to_string(answer.status);
  if (!answer.reason.empty()) {
    head += " " + answer.reason;
  }
  head += "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n";
  for (const auto& [name, value] : answer.headers) {
    head += name + ": " + value + "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace

// Linear scan that returns the first match by ASCII case folding, so a repeated header yields its
// earliest value.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::EqualFoldAscii(n, name)) {
      return v;
    }
  }
  return std::nullopt;
}

class LoopbackHttpServer::State {
 public:
  // TLS depends only on cert_file, and the key is loaded only after the certificate loaded without
  // error.
  explicit State(const Options& options)
      : tls_(!options.cert_file.empty()), ssl_(asio::ssl::context::tls_server) {
    if (tls_) {
      boost::system::error_code ec;
      ssl_.use_certificate_chain_file(options.cert_file, ec);
      if (!ec) {
        ssl_.use_private_key_file(options.key_file, asio::ssl::context::pem, ec);
      }
      if (ec) {
        fail("loading the certificate: " + ec.message());
      }
    }
    boost::system::error_code ec;
    // Port 0 lets the system pick a port, which is read back once the bind succeeds.
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
      acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
      acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      fail("listening: " + ec.message());
    }
    port_ = acceptor_.local_endpoint().port();
    // The accept coroutine is queued before the thread calls run, so io_ has work and run does not
    // return at once.
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  // stop abandons every pending coroutine, and the join finishes before any member is destroyed.
  ~State() {
    io_.stop();
    thread_.join();
  }

  bool tls_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  // Incremented at accept, before any TLS handshake, so a connection whose handshake fails still
  // counts.
  int connections_ = 0;

 private:
  // Any accept error, including the cancellation when io_ stops, ends accepting for good.
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) {
        co_return;
      }
      int number = 0;
      {
        std::lock_guard lock(mu_);
        number = ++connections_;
      }
      if (tls_) {
        asio::co_spawn(io_, ServeTls(std::move(socket), number), asio::detached);
      } else {
        asio::co_spawn(io_, ServePlain(std::move(socket), number), asio::detached);
      }
    }
  }

  asio::awaitable<void> ServeTls(tcp::socket socket, int number) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl_);
    // A failed handshake drops the connection without recording anything.
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
    if (ec) {
      co_return;
    }
    co_await Serve(stream, number);
  }

  asio::awaitable<void> ServePlain(tcp::socket socket, int number) {
    co_await Serve(socket, number);
  }

  template <typename Stream>
  asio::awaitable<void> Serve(Stream& stream, int number) {
    std::string buffer;
    for (;;) {
      auto [ec, head_size] = co_await asio::async_read_until(
          stream, asio::dynamic_buffer(buffer, kMaxHead), "\r\n\r\n", kNoThrow);
      if (ec) {
        co_return;
      }
      RecordedRequest request;
      request.connection = number;
      std::string version;
      // head_size counts through "\r\n\r\n"; taking 2 off keeps the last header's CRLF and drops
      // the blank line, for example 25 bytes become 23 for "GET / HTTP/1.1\r\nHost: x\r\n\r\n".
      if (!ParseHead(std::string_view(buffer).substr(0, head_size - 2), request, version)) {
        co_return;
      }
      buffer.erase(0, head_size);
      // Chunked framing wins over Content-Length. The value is searched for "chunked" with letter
      // case kept.
      if (request.Header("Transfer-Encoding").value_or("").find("chunked") != std::string::npos) {
        if (!co_await ReadChunked(stream, buffer, request.body)) {
          co_return;
        }
      } else {
        size_t length = 0;
        if (auto value = request.Header("Content-Length")) {
          // strtoull yields 0 for a value without digits, so such a request is taken as having no
          // body.
          length = std::strtoull(value->c_str(), nullptr, 10);
        }
        if (!co_await ReadExactly(stream, buffer, length)) {
          co_return;
        }
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);
      }
      // The connection closes after this answer for any version other than exactly "HTTP/1.1", or
      // when a Connection header says close.
      bool close = version != "HTTP/1.1" ||
                   text::EqualFoldAscii(request.Header("Connection").value_or(""), "close");

      // The handler is copied under the lock and called outside it, so SetHandler from the test
      // thread never waits for a running handler. The notify comes after the lock is released.
      Handler handler;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
        handler = handler_;
      }
      arrived_.notify_all();
      // Without a handler, the default Answer is 200 OK with an empty body.
      Answer answer = handler ? handler(request) : Answer{};

      // The timer suspends only this coroutine; other connections are still served meanwhile.
      if (answer.delay.count() > 0) {
        asio::steady_timer timer(io_, answer.delay);
        co_await timer.async_wait(kNoThrow);
      }
      if (answer.close_without_answer) {
        co_return;
      }
      std::string out = HeadFor(answer);
      if (answer.head_only) {
        // The head is cut to head_only bytes, no body is sent, and the connection closes whether
        // the write succeeded or not.
        out.resize(std::min(out.size(), *answer.head_only));
        (void)co_await asio::async_write(stream, asio::buffer(out), kNoThrow);
        co_return;
      }
      // A send_only larger than the body is clamped by substr to the whole body.
      out += std::string_view(answer.body).substr(0, answer.send_only.value_or(answer.body.size()));
      auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(out), kNoThrow);
      if (write_ec) {
        co_return;
      }
      // After a partial body, the hour-long timer keeps the connection open and silent until io_
      // stops.
      if (answer.send_only) {
        asio::steady_timer timer(io_, std::chrono::hours(1));
        co_await timer.async_wait(kNoThrow);
        co_return;
      }
      if (close) {
        co_return;
      }
    }
  }

  // Makes `buffer` hold at least `n` bytes.
  template <typename Stream>
  asio::awaitable<bool> ReadExactly(Stream& stream, std::string& buffer, size_t n) {
    // Bytes already in the buffer count, so only the missing remainder is read from the stream.
    if (buffer.size() >= n) {
      co_return true;
    }
    auto [ec, got] = co_await asio::async_read(stream, asio::dynamic_buffer(buffer),
                                               asio::transfer_exactly(n - buffer.size()), kNoThrow);
    co_return !ec;
  }

  // A chunked body (chunk extensions and trailers skipped), taken from the front of `buffer`
  // and the stream. False when the framing is broken or the connection ends.
  template <typename Stream>
  asio::awaitable<bool> ReadChunked(Stream& stream, std::string& buffer, std::string& body) {
    for (;;) {
      auto [ec, line_size] = co_await asio::async_read_until(
          stream, asio::dynamic_buffer(buffer, kMaxHead), "\r\n", kNoThrow);
      if (ec) {
        co_return false;
      }
      char* end = nullptr;
      // The size is hex, and strtoull stops at a chunk extension or at the CR, so "1a;x\r\n" gives
      // 26. A line without hex digits fails.
      const size_t size = std::strtoull(buffer.c_str(), &end, 16);
      if (end == buffer.c_str()) {
        co_return false;
      }
      buffer.erase(0, line_size);
      if (size == 0) {
        break;
      }
      // Reads the chunk data plus its CRLF; those two bytes are dropped without being checked.
      if (!co_await ReadExactly(stream, buffer, size + 2)) {
        co_return false;
      }
      body.append(buffer, 0, size);
      buffer.erase(0, size + 2);
    }
    for (;;) {  // trailer lines up to the blank one
      auto [ec, line_size] = co_await asio::async_read_until(
          stream, asio::dynamic_buffer(buffer, kMaxHead), "\r\n", kNoThrow);
      if (ec) {
        co_return false;
      }
      buffer.erase(0, line_size);
      // A line of exactly 2 bytes is the bare CRLF that ends the trailers.
      if (line_size == 2) {
        co_return true;
      }
    }
  }

  asio::io_context io_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

// The constructor is private, so a server can only be made here.
std::unique_ptr<LoopbackHttpServer> LoopbackHttpServer::Start(Options options) {
  return std::unique_ptr<LoopbackHttpServer>(
      new LoopbackHttpServer(std::make_unique<State>(options)));
}

LoopbackHttpServer::LoopbackHttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

LoopbackHttpServer::~LoopbackHttpServer() = default;

uint16_t LoopbackHttpServer::Port() const { return state_->port_; }

std::string LoopbackHttpServer::Url() const {
  return std::string(state_->tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port());
}

void LoopbackHttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(state_->mu_);
  state_->handler_ = std::move(handler);
}

std::vector<RecordedRequest> LoopbackHttpServer::Requests() const {
  std::lock_guard lock(state_->mu_);
  return state_->requests_;
}

void LoopbackHttpServer::ClearRequests() {
  std::lock_guard lock(state_->mu_);
  state_->requests_.clear();
}

int LoopbackHttpServer::Connections() const {
  std::lock_guard lock(state_->mu_);
  return state_->connections_;
}

// The predicate is checked before any waiting, so enough requests already recorded return true at
// once; false only when the limit passed with too few.
bool LoopbackHttpServer::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu_);
  return state_->arrived_.wait_for(lock, limit,
                                   [&] { return state_->requests_.size() >= count; });
}

// No listen is called, and the acceptor closes on return, which releases the port again.
uint16_t UnusedLoopbackPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.bind(endpoint, ec);
  }
  if (ec) {
    fail("finding an unused port: " + ec.message());
  }
  return acceptor.local_endpoint().port();
}

}  // namespace tp::testing
