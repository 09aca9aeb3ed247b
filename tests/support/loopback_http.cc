#include "tests/support/loopback_http.h"

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>

#include "lib/text/text.h"
#include "tests/support/process.h"

namespace tp::testing {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

// What a session throws (only allocation can) ends that session, never the server's thread.
void Swallow(std::exception_ptr) {}

Result<tcp::endpoint> ParseAddress(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Error::New("address " + address + ": missing port");
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string_view port_text = std::string_view(address).substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Error::New("address " + address + ": invalid port");
  }
  net::ip::address ip = net::ip::address_v4::any();
  if (!host.empty()) {
    boost::system::error_code aec;
    ip = net::ip::make_address(host, aec);
    if (aec) {
      return Error::New("address " + address + ": " + aec.message());
    }
  }
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

template <typename Stream>
void CloseConnection(Stream& stream) {
  boost::system::error_code ignored;
  stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream.lowest_layer().close(ignored);
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::EqualFoldAscii(n, name)) {
      return v;
    }
  }
  return std::nullopt;
}

std::string_view RecordedRequest::Path() const {
  std::string_view path = target;
  path = path.substr(0, path.find('?'));
  while (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    path.remove_prefix(1);
  }
  return path;
}

class LoopbackServer::State {
 public:
  State(Options options, Responder responder)
      : options_(std::move(options)),
        responder_(std::move(responder)),
        ssl_(net::ssl::context::tls_server) {}

  ~State() { Stop(); }

  Error Open() {
    auto endpoint = ParseAddress(options_.address);
    if (!endpoint.ok()) {
      return endpoint.error();
    }
    host_ = options_.address.substr(0, options_.address.rfind(':'));
    tls_ = !options_.cert_file.empty();
    if (tls_) {
      boost::system::error_code ec;
      ssl_.use_certificate_chain_file(options_.cert_file, ec);
      if (!ec) {
        ssl_.use_private_key_file(options_.key_file, net::ssl::context::pem, ec);
      }
      if (ec) {
        return Error::New("loading the certificate: " + ec.message());
      }
    }
    io_ = std::make_unique<net::io_context>(1);
    acceptor_ = std::make_unique<tcp::acceptor>(*io_);
    boost::system::error_code ec;
    acceptor_->open(endpoint->protocol(), ec);
    if (!ec) {
      acceptor_->set_option(net::socket_base::reuse_address(options_.listen), ec);
    }
    if (!ec) {
      acceptor_->bind(*endpoint, ec);
    }
    if (!ec && options_.listen) {
      acceptor_->listen(net::socket_base::max_listen_connections, ec);
    }
    tcp::endpoint bound;
    if (!ec) {
      bound = acceptor_->local_endpoint(ec);
    }
    if (ec) {
      return Error::New("listening on " + options_.address + ": " + ec.message());
    }
    port_ = bound.port();
    if (!options_.listen) {
      // The port stays unused: it was ours a moment ago and nobody listens there now.
      acceptor_.reset();
      io_.reset();
      return Error();
    }
    net::co_spawn(*io_, AcceptLoop(), Swallow);
    thread_ = std::thread([this] { io_->run(); });
    return Error();
  }

  void Stop() {
    std::lock_guard stop_lock(stop_mu_);
    if (!io_) {
      return;
    }
    io_->stop();
    if (thread_.joinable()) {
      thread_.join();
    }
    // Closing the acceptor refuses new connections; destroying the context ends every
    // session and closes its socket.
    acceptor_.reset();
    io_.reset();
  }

  const Options options_;
  uint16_t port_ = 0;
  std::string host_;
  bool tls_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  Responder responder_;
  Observer observer_;
  std::vector<RecordedRequest> requests_;
  size_t count_ = 0;
  int connections_ = 0;

 private:
  net::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_->async_accept(kUseTuple);
      if (ec) {
        if (ec == net::error::operation_aborted) {
          co_return;
        }
        continue;  // a connection that failed before we got it; keep listening
      }
      int number = 0;
      {
        std::lock_guard lock(mu_);
        number = ++connections_;
      }
      if (tls_) {
        net::co_spawn(*io_, ServeTls(std::move(socket), number), Swallow);
      } else {
        net::co_spawn(*io_, ServePlain(std::move(socket), number), Swallow);
      }
    }
  }

  net::awaitable<void> ServeTls(tcp::socket socket, int number) {
    net::ssl::stream<tcp::socket> stream(std::move(socket), ssl_);
    auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, kUseTuple);
    if (ec) {
      co_return;
    }
    co_await Serve(stream, number);
  }

  net::awaitable<void> ServePlain(tcp::socket socket, int number) {
    co_await Serve(socket, number);
  }

  // Counts, records and observes `request` as admitted, then makes its answer. Runs through
  // without suspending, so no other request's calls come in between.
  WireAnswer Respond(RecordedRequest& request) {
    const bool admitted = !options_.admit || options_.admit(request);
    Observer observer;
    Responder responder;
    {
      std::lock_guard lock(mu_);
      if (admitted) {
        ++count_;
        if (options_.record) {
          requests_.push_back(request);
        }
        observer = observer_;
      }
      responder = responder_;
    }
    arrived_.notify_all();
    if (observer) {
      observer(request);
    }
    return responder ? responder(request) : WireAnswer{};
  }

  template <typename Stream>
  net::awaitable<void> Serve(Stream& stream, int number) {
    boost::beast::flat_buffer buffer;
    // The body arrives through this piece by piece: kept, it is appended to the record;
    // otherwise only counted.
    std::string scratch(64 * 1024, '\0');
    for (;;) {
      bhttp::request_parser<bhttp::buffer_body> parser;
      parser.header_limit(1 << 20);
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kUseTuple);
      if (ec) {
        co_return;
      }
      RecordedRequest record;
      record.connection = number;
      record.target = std::string(parser.get().target());
      const bool keep_body =
          options_.keep_bodies || (options_.keep_body && options_.keep_body(record));
      if (keep_body) {
        if (auto length = parser.content_length()) {
          record.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 64 << 20)));
        }
      }
      while (!parser.is_done()) {
        auto& body = parser.get().body();
        body.data = scratch.data();
        body.size = scratch.size();
        auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, kUseTuple);
        if (bec && bec != bhttp::error::need_buffer) {
          co_return;
        }
        std::size_t got = scratch.size() - parser.get().body().size;
        record.body_size += got;
        if (keep_body) {
          record.body.append(scratch.data(), got);
        }
      }
      const auto& req = parser.get();
      record.method = std::string(req.method_string());
      record.version = static_cast<int>(req.version());
      record.keep_alive = req.keep_alive();
      for (const auto& field : req) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }

      const WireAnswer answer = Respond(record);
      if (answer.delay.count() > 0) {
        net::steady_timer timer(stream.get_executor(), answer.delay);
        co_await timer.async_wait(kUseTuple);
      }
      if (answer.close_without_answer) {
        CloseConnection(stream);
        co_return;
      }
      const std::string_view bytes(answer.bytes);
      if (answer.hold_after) {
        auto [wec, wn] = co_await net::async_write(
            stream, net::buffer(bytes.substr(0, *answer.hold_after)), kUseTuple);
        // Held until the client gives up: whatever it sends meanwhile is read and dropped.
        while (!wec) {
          auto [rec, rn] = co_await stream.async_read_some(net::buffer(scratch), kUseTuple);
          wec = rec;
        }
        co_return;
      }
      if (answer.close_after) {
        // Whether it all left does not matter: the connection ends here either way.
        co_await net::async_write(stream, net::buffer(bytes.substr(0, *answer.close_after)),
                                  kUseTuple);
        CloseConnection(stream);
        co_return;
      }
      auto [wec, wn] = co_await net::async_write(stream, net::buffer(bytes), kUseTuple);
      if (wec || !answer.keep_alive) {
        boost::system::error_code ignored;
        stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  net::ssl::context ssl_;
  std::mutex stop_mu_;
  std::unique_ptr<net::io_context> io_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::thread thread_;
};

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Start(Options options,
                                                              Responder responder) {
  auto state = std::make_unique<State>(std::move(options), std::move(responder));
  if (Error err = state->Open(); !err.ok()) {
    return err;
  }
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(state)));
}

LoopbackServer::LoopbackServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

LoopbackServer::~LoopbackServer() = default;

uint16_t LoopbackServer::Port() const { return state_->port_; }

const std::string& LoopbackServer::Host() const { return state_->host_; }

bool LoopbackServer::Tls() const { return state_->tls_; }

void LoopbackServer::SetResponder(Responder responder) {
  std::lock_guard lock(state_->mu_);
  state_->responder_ = std::move(responder);
}

void LoopbackServer::SetObserver(Observer observer) {
  std::lock_guard lock(state_->mu_);
  state_->observer_ = std::move(observer);
}

std::vector<RecordedRequest> LoopbackServer::Requests() const {
  std::lock_guard lock(state_->mu_);
  return state_->requests_;
}

size_t LoopbackServer::Count() const {
  std::lock_guard lock(state_->mu_);
  return state_->count_;
}

void LoopbackServer::Clear() {
  std::lock_guard lock(state_->mu_);
  state_->requests_.clear();
  state_->count_ = 0;
}

int LoopbackServer::Connections() const {
  std::lock_guard lock(state_->mu_);
  return state_->connections_;
}

bool LoopbackServer::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu_);
  return state_->arrived_.wait_for(lock, limit, [&] { return state_->count_ >= count; });
}

void LoopbackServer::Stop() { state_->Stop(); }

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "loopback HTTP server: %s\n", what.c_str());
  std::abort();
}

// The answer's head: the status line, Content-Length for the whole body, then its headers.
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

LoopbackServer::Responder Respond(LoopbackHttpServer::Handler handler) {
  return [handler = std::move(handler)](const RecordedRequest& request) {
    const Answer answer = handler ? handler(request) : Answer{};
    WireAnswer wire;
    const std::string head = HeadFor(answer);
    wire.bytes = head + answer.body;
    wire.delay = answer.delay;
    wire.close_without_answer = answer.close_without_answer;
    if (answer.head_only) {
      wire.close_after = std::min(head.size(), *answer.head_only);
    }
    if (answer.send_only) {
      wire.hold_after = head.size() + std::min(answer.body.size(), *answer.send_only);
    }
    wire.keep_alive = request.version == 11 && request.keep_alive;
    return wire;
  };
}

}  // namespace

std::unique_ptr<LoopbackHttpServer> LoopbackHttpServer::Start(Options options) {
  LoopbackServer::Options core;
  core.cert_file = std::move(options.cert_file);
  core.key_file = std::move(options.key_file);
  auto server = LoopbackServer::Start(std::move(core), Respond(nullptr));
  if (!server.ok()) {
    Fail(server.error().message());
  }
  return std::unique_ptr<LoopbackHttpServer>(new LoopbackHttpServer(std::move(*server)));
}

std::string LoopbackHttpServer::Url() const {
  return std::string(server_->Tls() ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(Port());
}

void LoopbackHttpServer::SetHandler(Handler handler) {
  server_->SetResponder(Respond(std::move(handler)));
}

uint16_t UnusedLoopbackPort() {
  auto port = FreeLoopbackPort();
  if (!port.ok()) {
    Fail("finding an unused port: " + port.error().message());
  }
  return *port;
}

}  // namespace tp::testing
