// An in-memory stand-in for TlsSocket: the interface the two protocol sessions use (reads,
// writes, readiness waits, ReadNow/HasPending, ShutdownNow, Close, and socket() with its
// waits, shutdown and raw reads), over bytes that a test hands in and a string that collects
// what the server writes. No TLS and no descriptor: a fuzz build compiles the sessions over it
// (see TP_HTTP_SESSIONS_IN_MEMORY in internal.h).
//
// The client side is driven by the test: Arrive() hands in one client write, EndInput() closes
// the client's sending side (reads then report end of stream, as after close_notify). A read
// takes whatever has arrived, up to its buffer; it waits only when nothing has. Writes always
// complete at once. Nothing here keeps time: a wait ends only when bytes or the end arrive or
// the stream is closed.
//
// Everything runs on the one io_context whose executor the stream was made with; no locks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tp::http::testing {

class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;
  using wait_type = boost::asio::socket_base::wait_type;
  using shutdown_type = boost::asio::socket_base::shutdown_type;

  enum class Step { kDone, kWantRead, kWantWrite, kFailed };

  // The socket's own face: readiness waits, shutdown and reads past TLS, as the sessions use
  // TlsSocket::socket().
  class Socket {
   public:
    using executor_type = boost::asio::io_context::executor_type;
    explicit Socket(MemoryStream& s) : s_(s) {}
    executor_type get_executor() { return s_.executor_; }
    bool is_open() const { return !s_.closed_; }

    template <class Token>
    auto async_wait(wait_type what, Token&& token) {
      return boost::asio::async_compose<Token, void(error_code)>(WaitOp{&s_, what, false}, token,
                                                                  s_.wake_);
    }
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
      return s_.async_read_some(buffers, std::forward<Token>(token));
    }
    void shutdown(shutdown_type what, error_code& ec) {
      ec = {};
      if (s_.closed_) {
        ec = boost::asio::error::bad_descriptor;
        return;
      }
      if (what != boost::asio::socket_base::shutdown_receive) {
        s_.send_shut_ = true;
      }
    }

   private:
    MemoryStream& s_;
  };

  explicit MemoryStream(boost::asio::io_context::executor_type executor)
      : executor_(executor), wake_(executor), socket_(*this) {
    // Set once: waits on it end only when it is cancelled (resetting the expiry would cancel
    // the other pending wait).
    wake_.expires_at(std::chrono::steady_clock::time_point::max());
  }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  executor_type get_executor() { return executor_; }
  Socket& socket() { return socket_; }

  // The test's side.
  void Arrive(std::string bytes) {
    if (!bytes.empty()) {
      arrived_.push_back(std::move(bytes));
    }
    wake_.cancel();
  }
  void EndInput() {
    input_ended_ = true;
    wake_.cancel();
  }
  // Everything the server wrote, in order.
  const std::string& written() const { return written_; }
  // Whether the server closed the connection, sent close_notify, or shut its sending side.
  bool closed() const { return closed_; }
  bool sent_close_notify() const { return close_notify_; }
  // Bytes that arrived and were never read.
  std::size_t unread() const {
    std::size_t n = 0;
    for (const std::string& s : arrived_) {
      n += s.size();
    }
    return n - offset_;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        ReadOp<MutableBuffers>{this, buffers, false}, token, wake_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    error_code ec;
    std::size_t n = 0;
    if (closed_) {
      ec = boost::asio::error::bad_descriptor;
    } else if (send_shut_ || close_notify_) {
      ec = boost::asio::error::broken_pipe;
    } else {
      n = boost::asio::buffer_size(buffers);
      const std::size_t at = written_.size();
      written_.resize(at + n);
      boost::asio::buffer_copy(boost::asio::buffer(written_.data() + at, n), buffers);
    }
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        [ec, n, posted = false](auto& self, error_code = {}, std::size_t = 0) mutable {
          if (!posted) {
            // Never complete inside the initiating call.
            posted = true;
            auto ex = self.get_io_executor();
            boost::asio::post(ex, std::move(self));
            return;
          }
          self.complete(ec, n);
        },
        token, wake_);
  }

  // Sends close_notify: nothing more may be written.
  void ShutdownNow() {
    if (!closed_) {
      close_notify_ = true;
    }
  }
  Step ReadNow(void* data, std::size_t size, std::size_t& done, error_code& ec) {
    done = 0;
    if (closed_) {
      ec = boost::asio::error::bad_descriptor;
      return Step::kFailed;
    }
    if (!arrived_.empty()) {
      done = Take(static_cast<char*>(data), size);
      return Step::kDone;
    }
    if (input_ended_) {
      ec = boost::asio::error::eof;
      return Step::kFailed;
    }
    return Step::kWantRead;
  }
  // A client write partly read, as TLS holds the rest of a record.
  bool HasPending() const { return !closed_ && offset_ > 0; }
  void Close() {
    closed_ = true;
    wake_.cancel();
  }

 private:
  std::size_t Take(char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size && !arrived_.empty()) {
      const std::string& front = arrived_.front();
      const std::size_t n = std::min(size - done, front.size() - offset_);
      std::memcpy(data + done, front.data() + offset_, n);
      done += n;
      offset_ += n;
      if (offset_ == front.size()) {
        arrived_.pop_front();
        offset_ = 0;
      }
    }
    return done;
  }

  // Completes at once when the op did not wait, else from the wake.
  template <class Self, class... Args>
  static void finish(Self& self, bool waited, Args... args) {
    if (waited) {
      self.complete(args...);
    } else {
      auto ex = self.get_io_executor();
      boost::asio::post(ex, [self = std::move(self), args...]() mutable { self.complete(args...); });
    }
  }

  template <class Buffers>
  struct ReadOp {
    MemoryStream* s;
    Buffers buffers;
    bool waited;
    template <class Self>
    void operator()(Self& self, error_code = {}) {
      std::size_t done = 0;
      error_code ec;
      if (s->closed_) {
        ec = waited ? boost::asio::error::operation_aborted : boost::asio::error::bad_descriptor;
      } else if (boost::asio::buffer_size(buffers) == 0) {
        // Nothing asked for: done at once, as a socket does.
      } else if (!s->arrived_.empty()) {
        auto it = boost::asio::buffer_sequence_begin(buffers);
        auto end = boost::asio::buffer_sequence_end(buffers);
        for (; it != end && !s->arrived_.empty(); ++it) {
          auto b = boost::asio::mutable_buffer(*it);
          done += s->Take(static_cast<char*>(b.data()), b.size());
        }
      } else if (s->input_ended_) {
        ec = boost::asio::error::eof;
      } else {
        waited = true;
        return s->wake_.async_wait(std::move(self));
      }
      finish(self, waited, ec, done);
    }
  };

  struct WaitOp {
    MemoryStream* s;
    wait_type what;
    bool waited;
    template <class Self>
    void operator()(Self& self, error_code = {}) {
      error_code ec;
      if (s->closed_) {
        ec = waited ? boost::asio::error::operation_aborted : boost::asio::error::bad_descriptor;
      } else if (what == boost::asio::socket_base::wait_read && s->arrived_.empty() &&
                 !s->input_ended_) {
        waited = true;
        return s->wake_.async_wait(std::move(self));
      }
      finish(self, waited, ec);
    }
  };

  boost::asio::io_context::executor_type executor_;
  boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                    boost::asio::wait_traits<std::chrono::steady_clock>,
                                    boost::asio::io_context::executor_type>
      wake_;
  Socket socket_;
  std::deque<std::string> arrived_;
  std::size_t offset_ = 0;  // read from arrived_.front()
  bool input_ended_ = false;
  std::string written_;
  bool closed_ = false;
  bool send_shut_ = false;
  bool close_notify_ = false;
};

}  // namespace tp::http::testing
