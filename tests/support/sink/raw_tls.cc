#include "tests/support/sink/raw_tls.h"

#include <array>
#include <exception>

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

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

}  // namespace

Result<std::string> RawTlsExchange(uint16_t port, const std::string& ca_file,
                                   std::string_view request, bool half_close,
                                   std::chrono::milliseconds limit) {
  net::io_context io(1);
  net::ssl::context ctx(net::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx.load_verify_file(ca_file, ec);
  if (ec) {
    return Error::New("loading " + ca_file + ": " + ec.message());
  }
  ctx.set_verify_mode(net::ssl::verify_peer);
  net::ssl::stream<tcp::socket> stream(io, ctx);
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_set_alpn_protos(stream.native_handle(), kAlpn, sizeof kAlpn) != 0) {
    return Error::New("setting ALPN failed");
  }

  std::string received;
  Error failure;
  bool done = false;
  auto exchange = [&]() -> net::awaitable<void> {
    tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
    auto [cec] = co_await stream.next_layer().async_connect(endpoint, kUseTuple);
    if (cec) {
      failure = Error::New("connecting: " + cec.message());
      done = true;
      co_return;
    }
    auto [hec] = co_await stream.async_handshake(net::ssl::stream_base::client, kUseTuple);
    if (hec) {
      failure = Error::New("TLS handshake: " + hec.message());
      done = true;
      co_return;
    }
    auto [wec, wn] = co_await net::async_write(stream, net::buffer(request), kUseTuple);
    if (wec) {
      failure = Error::New("sending: " + wec.message());
      done = true;
      co_return;
    }
    if (half_close) {
      boost::system::error_code ignored;
      stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    }
    std::array<char, 16 * 1024> buf;
    for (;;) {
      // The server ends with a close_notify or just a TCP close; both end the exchange.
      auto [rec, rn] = co_await stream.async_read_some(net::buffer(buf), kUseTuple);
      received.append(buf.data(), rn);
      if (rec) {
        break;
      }
    }
    done = true;
  };
  // Only allocation can throw in the exchange; it then counts as unfinished.
  net::co_spawn(io, exchange, [](std::exception_ptr) {});
  io.run_for(limit);
  if (!done) {
    return Error::New("no end of the exchange within " + std::to_string(limit.count()) + " ms");
  }
  if (!failure.ok()) {
    return failure;
  }
  return received;
}

}  // namespace tp::testing
