// A TLS connection driven straight on its socket: OpenSSL reads and writes the non-blocking
// socket itself, and the coroutine waits for readiness only when OpenSSL asks for it.
//
// Compared with a stream that copies records through a BIO pair, this keeps no buffers of its
// own: with SSL_MODE_RELEASE_BUFFERS an idle connection holds little more than its SSL
// object, and every byte is copied once less.
//
// It models Asio's AsyncReadStream and AsyncWriteStream, so Beast reads and writes it. Time
// limits are the owner's business: closing the socket ends every pending operation. One read
// and one write may be pending at once; all calls happen on the connection's I/O thread.
//
// Made without a TLS context it is a plain TCP connection with the same interface (the
// handshake completes at once), so the sessions serve plain HTTP unchanged.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/ssl.h>

namespace tp::http {

class TlsSocket {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;
  // The socket bound to its I/O thread's context by type: its operations then carry no
  // polymorphic executor, which an idle connection would hold in every pending wait.
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                  boost::asio::io_context::executor_type>;

  // The most bytes one write gathers from a buffer sequence.
  static constexpr std::size_t kMaxGather = 64 * 1024;
  // Scratch for gathered writes; used only within one call on this thread.
  static std::string& GatherBuffer() {
    thread_local std::string buffer;
    return buffer;
  }

  // Takes the accepted socket; `ctx` must outlive this object. A null `ctx`: plain TCP.
  TlsSocket(Socket socket, SSL_CTX* ctx);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  Socket& socket() { return socket_; }
  SSL* native_handle() { return ssl_; }

  // Runs the server side of the handshake; completes with (error_code).
  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_compose<Token, void(error_code)>(HandshakeOp{this, false}, token,
                                                                socket_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        IoOp<MutableBuffers, true>{this, buffers, false}, token, socket_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        IoOp<ConstBuffers, false>{this, buffers, false}, token, socket_);
  }

  // Sends close_notify if it can be sent at once; never waits for the peer's.
  void ShutdownNow();

  enum class Step { kDone, kWantRead, kWantWrite, kFailed };
  // One read attempt without waiting: kDone with `done` bytes, or what it waits for.
  Step ReadNow(void* data, std::size_t size, std::size_t& done, error_code& ec) {
    return TryIo(true, data, size, done, ec);
  }
  // Bytes that a read can take without waiting: decrypted, or records read ahead.
  bool HasPending() const { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }
  // Closes the socket: pending operations end with an error.
  void Close();

 private:

  // What a call's result means: done, a wait, or the failure in `ec`.
  Step Outcome(int result, error_code& ec);
  // False, with `ec` set, when there is no SSL object or the socket is closed.
  bool Usable(error_code& ec) const;
  // One attempt of SSL_do_handshake / SSL_read_ex / SSL_write_ex.
  Step TryHandshake(error_code& ec);
  Step TryIo(bool read, void* data, std::size_t size, std::size_t& done, error_code& ec);
  // TryIo without TLS.
  Step PlainIo(bool read, void* data, std::size_t size, std::size_t& done, error_code& ec);

  struct HandshakeOp {
    TlsSocket* s;
    bool waited;
    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (!ec) {
        switch (s->TryHandshake(ec)) {
          case Step::kWantRead:
            waited = true;
            return s->socket_.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
          case Step::kWantWrite:
            waited = true;
            return s->socket_.async_wait(boost::asio::ip::tcp::socket::wait_write, std::move(self));
          default:
            break;
        }
      }
      finish(self, waited, ec);
    }
    template <class Self>
    static void finish(Self& self, bool waited, error_code ec) {
      if (waited) {
        self.complete(ec);
      } else {
        // Never complete inside the initiating call.
        auto ex = self.get_io_executor();
        boost::asio::post(ex, [self = std::move(self), ec]() mutable { self.complete(ec); });
      }
    }
  };

  template <class Buffers, bool kRead>
  struct IoOp {
    TlsSocket* s;
    Buffers buffers;
    bool waited;
    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      std::size_t done = 0;
      if (!ec) {
        auto it = boost::asio::buffer_sequence_begin(buffers);
        auto end = boost::asio::buffer_sequence_end(buffers);
        while (it != end && boost::asio::buffer(*it).size() == 0) {
          ++it;
        }
        if (it != end) {
          auto b = boost::asio::buffer(*it);
          char* p = static_cast<char*>(const_cast<void*>(static_cast<const void*>(b.data())));
          if constexpr (!kRead) {
            // A serializer hands over many small pieces (status line, each header, body):
            // gather them so that they leave as one record and one system call, not one
            // each. A retry gathers the same bytes again, as OpenSSL requires.
            std::size_t total = boost::asio::buffer_size(buffers);
            if (total > b.size()) {
              std::string& g = GatherBuffer();
              g.resize(std::min<std::size_t>(total, kMaxGather));
              std::size_t copied = boost::asio::buffer_copy(boost::asio::buffer(g), buffers);
              b = boost::asio::buffer(g.data(), copied);
              p = g.data();
            }
          }
          // Move as many records as are ready in one go; wait only when none was.
          for (;;) {
            std::size_t n = 0;
            error_code step_ec;
            Step step = s->TryIo(kRead, p + done, b.size() - done, n, step_ec);
            if (step == Step::kDone) {
              done += n;
              if (done < b.size()) {
                continue;
              }
              break;
            }
            if (done > 0) {
              break;  // report what we have; the next call meets the wait or the error
            }
            if (step == Step::kWantRead) {
              waited = true;
              return s->socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                                           std::move(self));
            }
            if (step == Step::kWantWrite) {
              waited = true;
              return s->socket_.async_wait(boost::asio::ip::tcp::socket::wait_write,
                                           std::move(self));
            }
            ec = step_ec;
            break;
          }
        }
      }
      if (waited) {
        self.complete(ec, done);
      } else {
        auto ex = self.get_io_executor();
        boost::asio::post(ex, [self = std::move(self), ec, done]() mutable {
          self.complete(ec, done);
        });
      }
    }
  };

  Socket socket_;
  SSL* ssl_;
  bool plain_;
};

}  // namespace tp::http
