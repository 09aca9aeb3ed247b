/*
 * TLS test clients written as Boost.Asio coroutines that connect to a loopback port, trust one CA
 * file, offer only http/1.1 by ALPN and send request bytes exactly as given. RawTlsExchange
 * optionally half-closes, reads until the server ends the connection and returns every byte
 * received. IdleTlsConnection::Open reads only until the received text ends with `answer_end`,
 * then hands over its State so the connection stays open until destruction. Both run their
 * coroutine on a single-threaded io_context through RunBounded, and the coroutine reports
 * completion through a `done` flag and an Error captured by reference.
 */
#include "tests/support/sink/raw_tls.h"

#include <array>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tp::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Completion tokens that return errors as values instead of throwing them, so each step checks its
// own error code.
constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

using Stream = net::ssl::stream<tcp::socket>;

// A client context that trusts `ca_file` only.
Error LoadTrust(net::ssl::context& ctx, const std::string& ca_file) {
  boost::system::error_code ec;
  ctx.load_verify_file(ca_file, ec);
  if (ec) {
    return Error::New("loading " + ca_file + ": " + ec.message());
  }
  // With verify_peer, the handshake fails unless the server's chain leads to a certificate in
  // `ca_file`.
  ctx.set_verify_mode(net::ssl::verify_peer);
  return Error();
}

Error OfferHttp1(Stream& stream) {
  // ALPN wire format: one length byte (8) followed by "http/1.1", so the array is 9 bytes long.
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  // This OpenSSL call returns 0 on success, unlike most OpenSSL calls.
  if (SSL_set_alpn_protos(stream.native_handle(), kAlpn, sizeof kAlpn) != 0) {
    return Error::New("setting ALPN failed");
  }
  return Error();
}

// Connects to 127.0.0.1:`port`, completes the handshake and sends `request`.
net::awaitable<Error> ConnectAndSend(Stream& stream, uint16_t port, std::string_view request) {
  tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
  auto [cec] = co_await stream.next_layer().async_connect(endpoint, kUseTuple);
  if (cec) {
    co_return Error::New("connecting: " + cec.message());
  }
  auto [hec] = co_await stream.async_handshake(net::ssl::stream_base::client, kUseTuple);
  if (hec) {
    co_return Error::New("TLS handshake: " + hec.message());
  }
  // async_write finishes only when the whole request is written or an error occurs.
  auto [wec, wn] = co_await net::async_write(stream, net::buffer(request), kUseTuple);
  if (wec) {
    co_return Error::New("sending: " + wec.message());
  }
  co_return Error();
}

// Runs `exchange` on `io` for at most `limit`; `done` tells whether it finished.
template <typename Exchange>
Error RunBounded(net::io_context& io, Exchange exchange, const bool& done,
                 std::chrono::milliseconds limit) {
  // Only allocation can throw in an exchange; it then counts as unfinished.
  net::co_spawn(io, std::move(exchange), [](std::exception_ptr) {});
  // Returns when the coroutine ends or the limit passes; an unfinished coroutine is left unresumed
  // and `done` stays false.
  io.run_for(limit);
  if (!done) {
    return Error::New("no end of the exchange within " + std::to_string(limit.count()) + " ms");
  }
  return Error();
}

}  // namespace

Result<std::string> RawTlsExchange(uint16_t port, const std::string& ca_file,
                                   std::string_view request, bool half_close,
                                   std::chrono::milliseconds limit) {
  // Concurrency hint 1: only this thread runs the context.
  net::io_context io(1);
  net::ssl::context ctx(net::ssl::context::tls_client);
  if (Error err = LoadTrust(ctx, ca_file); !err.ok()) {
    return err;
  }
  Stream stream(io, ctx);
  if (Error err = OfferHttp1(stream); !err.ok()) {
    return err;
  }

  std::string received;
  Error failure;
  bool done = false;
  // Captures by reference; every captured local lives until RunBounded returns, because the
  // context is run only inside it.
  auto exchange = [&]() -> net::awaitable<void> {
    failure = co_await ConnectAndSend(stream, port, request);
    if (!failure.ok()) {
      done = true;
      co_return;
    }
    if (half_close) {
      boost::system::error_code ignored;
      // Shuts the TCP send side without a TLS close_notify, so the server reads end of file on a
      // live connection.
      stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    }
    std::array<char, 16 * 1024> buf;
    for (;;) {
      // The server ends with a close_notify or just a TCP close; both end the exchange.
      auto [rec, rn] = co_await stream.async_read_some(net::buffer(buf), kUseTuple);
      // Bytes are appended before the error is checked, so a read that fails keeps any bytes it
      // reported.
      received.append(buf.data(), rn);
      if (rec) {
        break;
      }
    }
    done = true;
  };
  if (Error err = RunBounded(io, exchange, done, limit); !err.ok()) {
    return err;
  }
  if (!failure.ok()) {
    return failure;
  }
  return received;
}

// Members are destroyed in reverse order, so the stream goes before the context and io_context it
// uses.
struct IdleTlsConnection::State {
  net::io_context io{1};
  net::ssl::context ctx{net::ssl::context::tls_client};
  // Optional because the stream can only be built once `ctx` holds the trust.
  std::optional<Stream> stream;  // made once the trust is loaded
};

IdleTlsConnection::IdleTlsConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}

IdleTlsConnection::~IdleTlsConnection() {
  boost::system::error_code ignored;
  // Open builds a connection only after the stream exists, so the stream is always engaged here.
  state_->stream->next_layer().close(ignored);
}

Result<std::unique_ptr<IdleTlsConnection>> IdleTlsConnection::Open(
    uint16_t port, const std::string& ca_file, std::string_view request,
    std::string_view answer_end, std::chrono::milliseconds limit) {
  auto state = std::make_unique<State>();
  if (Error err = LoadTrust(state->ctx, ca_file); !err.ok()) {
    return err;
  }
  Stream& stream = state->stream.emplace(state->io, state->ctx);
  if (Error err = OfferHttp1(stream); !err.ok()) {
    return err;
  }

  Error failure;
  bool done = false;
  auto exchange = [&]() -> net::awaitable<void> {
    failure = co_await ConnectAndSend(stream, port, request);
    std::string received;
    std::array<char, 4096> buf;
    // Stops once the accumulated text ends with `answer_end`; a read that brings bytes beyond it
    // keeps the loop reading.
    while (failure.ok() && !received.ends_with(answer_end)) {
      auto [rec, rn] = co_await stream.async_read_some(net::buffer(buf), kUseTuple);
      received.append(buf.data(), rn);
      if (rec) {
        // A server close before `answer_end` arrives is a failure that carries everything
        // received, which also ends the loop.
        failure = Error::New("closed by the server after " + std::to_string(received.size()) +
                             " bytes: " + received);
      }
    }
    done = true;
  };
  if (Error err = RunBounded(state->io, exchange, done, limit); !err.ok()) {
    return err;
  }
  if (!failure.ok()) {
    return failure;
  }
  // Ownership of the open socket and its context passes to the connection, which leaves it idle
  // until destroyed.
  return std::unique_ptr<IdleTlsConnection>(new IdleTlsConnection(std::move(state)));
}

}  // namespace tp::testing
