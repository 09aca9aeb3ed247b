#include "lib/http/tls_socket.h"

#include <openssl/err.h>

namespace tp::http {

namespace {

// OpenSSL's queued error as an error code of Asio's SSL category, as Asio's own stream
// reports them.
TlsSocket::error_code SslError(int ssl_error) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (ssl_error == SSL_ERROR_ZERO_RETURN) {
    return boost::asio::error::eof;
  }
  if (code == 0) {
    // The peer went away without close_notify (or a system error with no detail).
    return ssl_error == SSL_ERROR_SYSCALL ? TlsSocket::error_code(boost::asio::ssl::error::stream_truncated)
                                          : TlsSocket::error_code(boost::asio::error::eof);
  }
  return TlsSocket::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category());
}

}  // namespace

TlsSocket::TlsSocket(Socket socket, SSL_CTX* ctx)
    : socket_(std::move(socket)),
      ssl_(ctx != nullptr ? SSL_new(ctx) : nullptr),
      plain_(ctx == nullptr) {
  error_code ec;
  socket_.non_blocking(true, ec);
  if (ssl_ != nullptr) {
    SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
    SSL_set_accept_state(ssl_);
  }
}

TlsSocket::~TlsSocket() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
  }
}

TlsSocket::Step TlsSocket::Outcome(int result, error_code& ec) {
  if (result == 1) {
    return Step::kDone;
  }
  int e = SSL_get_error(ssl_, result);
  if (e == SSL_ERROR_WANT_READ) {
    return Step::kWantRead;
  }
  if (e == SSL_ERROR_WANT_WRITE) {
    return Step::kWantWrite;
  }
  ec = SslError(e);
  return Step::kFailed;
}

bool TlsSocket::Usable(error_code& ec) const {
  if (ssl_ == nullptr && !plain_) {
    ec = boost::asio::error::no_memory;
    return false;
  }
  if (!socket_.is_open()) {
    // The descriptor number may already belong to another socket: never hand it to OpenSSL.
    ec = boost::asio::error::bad_descriptor;
    return false;
  }
  ERR_clear_error();
  return true;
}

TlsSocket::Step TlsSocket::TryHandshake(error_code& ec) {
  if (!Usable(ec)) {
    return Step::kFailed;
  }
  if (plain_) {
    return Step::kDone;
  }
  return Outcome(SSL_do_handshake(ssl_), ec);
}

TlsSocket::Step TlsSocket::TryIo(bool read, void* data, std::size_t size, std::size_t& done,
                                 error_code& ec) {
  done = 0;
  if (!Usable(ec)) {
    return Step::kFailed;
  }
  if (plain_) {
    return PlainIo(read, data, size, done, ec);
  }
  int r = read ? SSL_read_ex(ssl_, data, size, &done) : SSL_write_ex(ssl_, data, size, &done);
  if (r != 1) {
    done = 0;
  }
  return Outcome(r, ec);
}

TlsSocket::Step TlsSocket::PlainIo(bool read, void* data, std::size_t size, std::size_t& done,
                                   error_code& ec) {
  // The socket is non-blocking: a read or write that would wait reports would_block.
  error_code io_ec;
  done = read ? socket_.read_some(boost::asio::buffer(data, size), io_ec)
              : socket_.write_some(boost::asio::buffer(data, size), io_ec);
  if (io_ec == boost::asio::error::would_block || io_ec == boost::asio::error::try_again) {
    done = 0;
    return read ? Step::kWantRead : Step::kWantWrite;
  }
  if (io_ec) {
    done = 0;
    ec = io_ec;
    return Step::kFailed;
  }
  return Step::kDone;
}

void TlsSocket::ShutdownNow() {
  if (ssl_ != nullptr && socket_.is_open() && SSL_is_init_finished(ssl_)) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
}

void TlsSocket::Close() {
  error_code ec;
  socket_.close(ec);
}

}  // namespace tp::http
