// HTTP/1.1 sessions over TLS (or plain TCP), through Boost.Beast's parser and serializer.
//
// The session is a loop: wait for the first byte of a request (idle limit), read the headers
// (read limit, which also covers the body), call the handler, write the answer (write
// limit, counted from the end of the headers), and go round again while the connection may
// be kept alive. Between requests no coroutine runs: the connection waits for its next
// request with a plain readiness wait, so an idle connection holds little beyond its TLS
// state.
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "lib/http/internal.h"
#include "lib/log/log.h"
#include "lib/text/text.h"

namespace tp::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kRecord = 16 * 1024;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

class Http1Connection : public Connection, public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(std::shared_ptr<Shared> shared, std::shared_ptr<TlsStream> stream,
                  std::shared_ptr<Watchdog> watchdog, std::string remote)
      : shared_(std::move(shared)),
        stream_(std::move(stream)),
        watchdog_(std::move(watchdog)),
        remote_(std::move(remote)) {
    if (shared_->Observer() != nullptr) {
      shared_->Observer()->Opened(ConnectionObserver::Protocol::kHttp1);
    }
  }
  ~Http1Connection() override {
    shared_->Remove(this);
    if (shared_->Observer() != nullptr) {
      shared_->Observer()->Closed(ConnectionObserver::Protocol::kHttp1);
    }
  }

  net::any_io_executor Executor() const override { return stream_->get_executor(); }
  std::weak_ptr<Connection> Weak() override { return weak_from_this(); }

  // Serves the first request, or waits for it.
  void Start() {
    if (stream_->HasPending()) {
      Resume();
    } else if (closing_) {
      stream_->ShutdownNow();
      Finish();
    } else {
      Park();
    }
  }
  // Serves the request that is arriving and those that follow at once, then parks (see
  // Park) or ends the connection.
  net::awaitable<void> Serve();
  // Runs Serve as a coroutine of its own.
  void Resume();
  // The last step on every path: stops the watchdog, closes the socket and leaves the
  // server's list. Runs once.
  void Finish();

  void BeginShutdown() override {
    closing_ = true;
    if (idle_) {
      // Waiting for a request that may never come: cut the wait.
      stream_->Close();
    }
  }

 private:
  class Body;

  // What follows an exchange: the next request, closing, or closing once the rest of a body
  // the handler left unread has had a moment to arrive.
  enum class Next { kAgain, kClose, kCloseAfterBody };

  // Waits for the next request without a coroutine; the wait's handler holds the connection.
  void Park();
  net::awaitable<Next> ServeOne(beast::flat_buffer& buffer);
  net::awaitable<void> WriteError(int status, std::string_view text);
  // Ends the exchanges as `next` says: a close_notify, or first the rest of an unread body.
  net::awaitable<void> Close(Next next);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<TlsStream> stream_;
  std::shared_ptr<Watchdog> watchdog_;
  std::string remote_;
  // Holds what arrived beyond the current request; empty, without storage, while idle.
  beast::flat_buffer buffer_;
  bool idle_ = false;
  bool closing_ = false;
  bool finished_ = false;
};

// The body of the current request, read as the handler asks for it. A body of a declared
// length is read straight into the handler's string (what the header read left in the
// connection's buffer first); a chunked body goes through the parser.
class Http1Connection::Body : public BodySource {
 public:
  Body(TlsStream& stream, beast::flat_buffer& buffer, Parser& parser, bool expects_continue,
       Watchdog& watchdog)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        expects_continue_(expects_continue),
        watchdog_(watchdog) {
    if (auto length = parser_.content_length(); length && !parser_.chunked()) {
      fixed_ = true;
      remaining_ = *length;
    }
  }

  // Whether the whole body has been read, so the next request can follow on the connection.
  bool Complete() const { return fixed_ ? remaining_ == 0 : parser_.is_done(); }

  void PauseLimits() override {
    paused_at_ = Clock::now();
    read_left_ = watchdog_.deadline() - paused_at_;
    watchdog_.Never();
  }
  void ResumeLimits() override {
    const Clock::time_point now = Clock::now();
    stood_ += now - paused_at_;
    watchdog_.At(now + read_left_);
  }
  // How long the limits stood still in all: the write limit moves later by as much.
  Clock::duration stood() const { return stood_; }

  net::awaitable<Error> Read(std::string& out, std::size_t limit) override {
    if (expects_continue_ && !Complete()) {
      // The client holds the body back until told to go on.
      expects_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await net::async_write(stream_, net::buffer(kContinue), kUseTuple);
      if (ec) {
        co_return Error::New("http: writing 100 Continue: " + ec.message());
      }
    }
    if (fixed_) {
      co_return co_await ReadFixed(out, limit);
    }
    co_return co_await ReadChunked(out, limit);
  }

 private:
  net::awaitable<Error> ReadFixed(std::string& out, std::size_t limit) {
    const std::size_t old = out.size();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, limit - std::min(limit, old)));
    if (want == 0) {
      co_return Error();
    }
    // Room for the declared length, but the string grows only as the bytes arrive: a client
    // that declares much and sends little costs no more than what it sent.
    out.reserve(old + want);
    std::size_t got = std::min(buffer_.size(), want);
    out.append(static_cast<const char*>(buffer_.data().data()), got);
    buffer_.consume(got);
    while (got < want) {
      // One TLS record at most comes back from a read: read a record's worth at a time.
      const std::size_t step = std::min(want - got, kRecord);
      const std::size_t at = out.size();
      out.resize(at + step);
      auto [ec, n] = co_await stream_.async_read_some(net::buffer(out.data() + at, step), kUseTuple);
      out.resize(at + n);
      got += n;
      if (ec) {
        remaining_ -= got;
        if (watchdog_.fired()) {
          co_return Error::New("i/o timeout");
        }
        if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
          ec = bhttp::error::partial_message;
        }
        co_return Error::New(ec.message());
      }
    }
    remaining_ -= want;
    co_return Error();
  }

  net::awaitable<Error> ReadChunked(std::string& out, std::size_t limit) {
    // The parser reads through the connection's buffer and sizes each read by its free room:
    // give it room for several records at a time (the buffer shrinks again when idle).
    if (buffer_.capacity() - buffer_.size() < kChunk) {
      buffer_.reserve(buffer_.size() + kChunk);
    }
    while (!parser_.is_done() && out.size() < limit) {
      std::size_t want = std::min(limit - out.size(), kChunk);
      std::size_t old = out.size();
      out.resize(old + want);
      auto& body = parser_.get().body();
      body.data = out.data() + old;
      body.size = want;
      auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser_, kUseTuple);
      out.resize(old + (want - body.size));
      body.data = nullptr;
      if (ec == bhttp::error::need_buffer) {
        continue;
      }
      if (ec) {
        co_return Error::New(watchdog_.fired() ? "i/o timeout" : ec.message());
      }
    }
    co_return Error();
  }

  TlsStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expects_continue_;
  Watchdog& watchdog_;
  Clock::time_point paused_at_;
  Clock::duration read_left_{};
  Clock::duration stood_{};
  bool fixed_ = false;           // the length is declared: read without the parser
  std::uint64_t remaining_ = 0;  // of a declared length, not yet read
};

void Http1Connection::Park() {
  // Wait without any buffer: an idle connection should cost next to nothing.
  buffer_.shrink_to_fit();
  idle_ = true;
  watchdog_->After(shared_->options.idle_timeout);
  stream_->socket().async_wait(
      net::ip::tcp::socket::wait_read,
      net::bind_allocator(PlainAllocator<void>(),
                          [self = shared_from_this()](boost::system::error_code ec) {
                            self->idle_ = false;
                            if (ec || self->closing_) {
                              self->stream_->ShutdownNow();
                              self->Finish();
                              return;
                            }
                            self->Resume();
                          }));
}

void Http1Connection::Resume() {
  net::co_spawn(stream_->get_executor(), Serve(),
                [self = shared_from_this()](std::exception_ptr e) {
                  if (e) {
                    try {
                      std::rethrow_exception(e);
                    } catch (const std::exception& ex) {
                      log::Print("http: connection from " + self->remote_ + " ended: " +
                                 ex.what());
                    } catch (...) {
                      log::Print("http: connection from " + self->remote_ + " ended");
                    }
                    self->Finish();
                  }
                });
}

void Http1Connection::Finish() {
  if (finished_) {
    return;
  }
  finished_ = true;
  watchdog_->Stop();
  stream_->Close();
  shared_->Remove(this);
}

net::awaitable<void> Http1Connection::WriteError(int status, std::string_view text) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::to_string(status) + " " + std::string(text);
  res.prepare_payload();
  watchdog_->After(shared_->options.write_timeout);
  co_await bhttp::async_write(*stream_, res, kUseTuple);
}

// Reads one request, has it handled and writes the answer. Its own coroutine, so the frame
// with the parser and the request lives only while a request is in progress: an idle
// connection holds just Run's.
net::awaitable<Http1Connection::Next> Http1Connection::ServeOne(beast::flat_buffer& buffer) {
  const Options& opts = shared_->options;
  watchdog_->After(opts.read_timeout);
  Parser parser;
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(opts.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  auto [ec, n] = co_await bhttp::async_read_header(*stream_, buffer, parser, kUseTuple);
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      co_await WriteError(431, "Request Header Fields Too Large");
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::header_limit).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      co_await WriteError(400, "Bad Request");
    }
    co_return Next::kClose;
  }
  const Clock::time_point header_end = Clock::now();

  auto& msg = parser.get();
  std::string path;
  std::string query;
  if (!SplitTarget(msg.target(), &path, &query)) {
    co_await WriteError(400, "Bad Request");
    co_return Next::kClose;
  }
  Headers headers;
  for (const auto& field : msg) {
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  bool expects_continue =
      msg.version() >= 11 && text::EqualFoldAscii(msg[bhttp::field::expect], "100-continue");
  Body body(*stream_, buffer, parser, expects_continue, *watchdog_);
  Request request(std::string(msg.method_string()), std::move(path), std::move(query),
                  std::move(headers), remote_, &body, shared_->Budget());
  Response response = co_await CallHandler(*shared_, request);
  const Clock::time_point write_deadline = header_end + opts.write_timeout + body.stood();

  // A body the handler left unread stands between us and the next request.
  bool keep_alive = msg.keep_alive() && body.Complete() && !closing_ && !shared_->shutting_down;
  if (Clock::now() >= write_deadline) {
    co_return Next::kClose;  // too late to answer: the connection is closed unanswered
  }
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(response.status),
                                          msg.version()};
  for (auto& [name, value] : response.headers) {
    res.insert(name, value);
  }
  res.set(bhttp::field::date, HttpDate());
  res.body() = std::move(response.body);
  if (!BodylessStatus(response.status)) {
    res.content_length(res.body().size());
  }
  if (msg.method() == bhttp::verb::head) {
    // The headers a GET would get, its length included, and no body: a body here would be
    // read as the start of the next answer on the connection.
    res.body().clear();
  }
  res.keep_alive(keep_alive);
  watchdog_->At(write_deadline);
  auto [wec, wn] = co_await bhttp::async_write(*stream_, res, kUseTuple);
  if (wec) {
    co_return Next::kClose;
  }
  if (!keep_alive) {
    co_return body.Complete() ? Next::kClose : Next::kCloseAfterBody;
  }
  co_return Next::kAgain;
}

net::awaitable<void> Http1Connection::Serve() {
  Next next = Next::kClose;
  for (;;) {
    next = co_await ServeOne(buffer_);
    if (next != Next::kAgain) {
      break;
    }
    if (buffer_.size() == 0 && !stream_->HasPending()) {
      if (closing_) {
        next = Next::kClose;
        break;
      }
      Park();  // the connection lives on in the wait
      co_return;
    }
  }
  co_await Close(next);
  Finish();
}

net::awaitable<void> Http1Connection::Close(Next next) {
  if (next != Next::kCloseAfterBody) {
    stream_->ShutdownNow();
    co_return;
  }
  // The client may still be sending the body we did not read. Closing at once would reset
  // the connection and could destroy the answer before the client reads it, so stop
  // sending, let the rest arrive for a moment, then close.
  stream_->ShutdownNow();
  auto& tcp = stream_->socket();
  boost::system::error_code ec;
  tcp.shutdown(net::ip::tcp::socket::shutdown_send, ec);
  watchdog_->After(std::chrono::milliseconds(500));
  // On the heap: a buffer in the coroutine frame would be held by every connection.
  auto scratch = std::make_unique<char[]>(16 * 1024);
  for (;;) {
    auto [rec, rn] = co_await tcp.async_read_some(net::buffer(scratch.get(), 16 * 1024),
                                                  kUseTuple);
    if (rec) {
      break;
    }
  }
}

}  // namespace

void StartHttp1(std::shared_ptr<Shared> shared, std::shared_ptr<TlsStream> stream,
                std::shared_ptr<Watchdog> watchdog, std::string remote) {
  auto conn = std::make_shared<Http1Connection>(shared, std::move(stream), std::move(watchdog),
                                                std::move(remote));
  shared->Add(conn.get());
  if (shared->shutting_down) {
    conn->BeginShutdown();
  }
  conn->Start();
}

}  // namespace tp::http::detail
