// HTTP/2 sessions over TLS, framed by nghttp2.
//
// One connection coroutine owns the nghttp2 session: it feeds what it reads into the
// session, and a writer coroutine sends whatever the session has to send. Every stream's
// handler runs as a coroutine of its own on the connection's I/O thread, so the session is only
// ever touched from that thread. A watchdog enforces the per-stream read and write limits and
// the connection's idle limit.
#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/http/internal.h"
#include "lib/text/text.h"

namespace tp::http::detail {

namespace {

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);
// Body bytes a client may send on one stream, and on one connection, ahead of its handlers.
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 4 << 20;
// How many more streams than it got answers for a client may reset before its connection is
// ended (see unanswered_resets_): far beyond what a client that cancels now and then reaches.
constexpr std::size_t kResetAllowance = 100;
// The most an emptied body buffer keeps for the next DATA frames of its stream.
constexpr std::size_t kKeptPending = 64 << 10;

class Http2Connection;

// One request stream. Its body arrives through the session callbacks and waits here until
// the handler reads it.
class Stream : public BodySource {
 public:
  Stream(int32_t id, Http2Connection* conn, const net::any_io_executor& ex)
      : id(id), conn(conn), wake(ex) {}

  net::awaitable<Error> Read(std::string& out, std::size_t limit) override;

  void PauseLimits() override {
    paused = true;
    paused_at = Clock::now();
  }
  void ResumeLimits() override {
    paused = false;
    const Clock::duration stood = Clock::now() - paused_at;
    read_deadline += stood;
    write_deadline += stood;
  }

  void Wake() { wake.cancel(); }

  const int32_t id;
  // The connection outlives the stream's handler, which holds it.
  Http2Connection* const conn;
  std::string method;
  std::string target;
  Headers headers;
  std::size_t header_bytes = 0;

  // Body bytes that arrived and wait for the handler. The client's windows are opened again
  // only for what the handler takes, so what waits here is bounded by the windows.
  std::string pending;
  std::size_t pending_off = 0;
  std::size_t received = 0;
  bool eof = false;
  bool closed = false;
  bool started = false;    // the handler runs or ran
  bool responded = false;  // an answer, or a reset, was submitted
  // After the answer went out with the body unfinished: the rest is let in and dropped.
  bool draining = false;
  std::size_t drained = 0;
  // While the handler waits for memory its limits stand still.
  bool paused = false;
  Clock::time_point paused_at;

  Clock::time_point read_deadline;
  Clock::time_point write_deadline;
  net::steady_timer wake;

  std::string response_body;
  std::size_t response_off = 0;
};

class Http2Connection : public Connection, public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(std::shared_ptr<Shared> shared, std::shared_ptr<TlsStream> stream,
                  std::string remote, net::any_io_executor ex)
      : shared_(std::move(shared)),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        executor_(ex),
        watchdog_timer_(ex),
        pending_memory_(shared_->Budget()) {
    if (shared_->Observer() != nullptr) {
      shared_->Observer()->Opened(ConnectionObserver::Protocol::kHttp2);
    }
  }

  ~Http2Connection() override {
    shared_->Remove(this);
    if (shared_->Observer() != nullptr) {
      shared_->Observer()->Closed(ConnectionObserver::Protocol::kHttp2);
    }
    if (session_ != nullptr) {
      nghttp2_session_del(session_);
    }
  }

  net::any_io_executor Executor() const override { return executor_; }
  std::weak_ptr<Connection> Weak() override { return weak_from_this(); }

  net::awaitable<void> Run();

  // Tells the session that the handler of stream `id` took `n` body bytes, so the client may
  // send as much again (on the stream and on the connection).
  void Consume(int32_t id, std::size_t n) {
    if (n == 0) {
      return;
    }
    pending_memory_.Release(n);
    if (dead_ || session_ == nullptr) {
      return;
    }
    nghttp2_session_consume(session_, id, n);
    Flush();
  }

  void BeginShutdown() override {
    if (closing_ || session_ == nullptr) {
      closing_ = true;
      return;
    }
    closing_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    Flush();
  }

 private:
  bool Setup();
  void Flush();
  net::awaitable<void> WriteLoop();
  net::awaitable<void> WatchLoop();
  net::awaitable<void> RunHandler(std::shared_ptr<Stream> stream);
  // `head`: the answer to a HEAD request, its headers as for GET and no body.
  void Submit(Stream& stream, Response response, bool head);
  void Reset(Stream& stream);
  void CloseSocket();
  bool Done() const { return closing_ && streams_.empty() && !writing_; }

  Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t ReadResponse(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                              uint32_t* flags, nghttp2_data_source* source, void* user);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<TlsStream> stream_;
  std::string remote_;
  net::any_io_executor executor_;
  net::steady_timer watchdog_timer_;
  // Body bytes that arrived and wait for their handlers, counted against the memory budget
  // until a handler takes them (into memory it reserved itself).
  MemoryBudget::Account pending_memory_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  bool writing_ = false;
  bool closing_ = false;
  bool dead_ = false;
  Clock::time_point last_activity_ = Clock::now();
  // Streams the client reset before their answer went out, less the answers given since (never
  // below zero). Opening and cancelling streams without end (rapid reset) costs the client
  // nothing and the server a handler each: past kResetAllowance the connection is ended.
  std::size_t unanswered_resets_ = 0;
  // The session was ended for a rapid reset: read no more, send the GOAWAY and close.
  bool ended_ = false;
};

bool Http2Connection::Setup() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) {
    return false;
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
  // Windows are opened by hand, as bodies are consumed: a client cannot send more than the
  // windows until handlers read what came, and handlers read only what the memory budget
  // lets them.
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  nghttp2_option_set_no_auto_window_update(option, 1);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(std::min<std::size_t>(shared_->options.max_header_bytes, 1u << 30))},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // What a connection may have in flight towards handlers that have not read it yet.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

void Http2Connection::Flush() {
  if (writing_ || dead_) {
    return;
  }
  writing_ = true;
  net::co_spawn(executor_, WriteLoop(), net::detached);
}

net::awaitable<void> Http2Connection::WriteLoop() {
  auto self = shared_from_this();
  std::string out;
  while (!dead_) {
    out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        CloseSocket();
        break;
      }
      if (n == 0) {
        break;
      }
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (out.size() >= (1 << 20)) {
        break;  // send this much before building more
      }
    }
    if (out.empty() || dead_) {
      break;
    }
    auto [ec, n] = co_await net::async_write(*stream_, net::buffer(out), kUseTuple);
    if (ec) {
      CloseSocket();
      break;
    }
  }
  writing_ = false;
  if (Done() || (session_ != nullptr && !nghttp2_session_want_read(session_) &&
                 !nghttp2_session_want_write(session_))) {
    CloseSocket();
  }
}

void Http2Connection::CloseSocket() {
  if (dead_) {
    return;
  }
  dead_ = true;
  stream_->ShutdownNow();
  boost::system::error_code ec;
  stream_->socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
  stream_->Close();
  watchdog_timer_.cancel();
}

void Http2Connection::Reset(Stream& stream) {
  stream.responded = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
}

void Http2Connection::Submit(Stream& stream, Response response, bool head) {
  stream.responded = true;
  if (unanswered_resets_ > 0) {
    --unanswered_resets_;
  }
  std::vector<std::string> names;
  names.reserve(response.headers.size());
  for (auto& [name, value] : response.headers) {
    names.push_back(text::LowerAscii(name));
  }
  std::string status = std::to_string(response.status);
  std::string date = HttpDate();
  std::string length = std::to_string(response.body.size());
  std::vector<nghttp2_nv> nva;
  auto add = [&nva](std::string_view n, std::string_view v) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(),
                             v.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", status);
  for (std::size_t i = 0; i < names.size(); ++i) {
    add(names[i], response.headers[i].second);
  }
  add("date", date);
  bool bodyless = BodylessStatus(response.status);
  if (!bodyless) {
    add("content-length", length);
  }
  stream.response_body = std::move(response.body);
  stream.response_off = 0;
  nghttp2_data_provider provider{};
  provider.read_callback = ReadResponse;
  bool with_body = !bodyless && !head && !stream.response_body.empty();
  nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(),
                          with_body ? &provider : nullptr);
}

ssize_t Http2Connection::ReadResponse(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                                      uint32_t* flags, nghttp2_data_source*, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  Stream* s = self->Find(id);
  if (s == nullptr) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::size_t n = std::min(length, s->response_body.size() - s->response_off);
  std::copy_n(s->response_body.data() + s->response_off, n, buf);
  s->response_off += n;
  if (s->response_off == s->response_body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

int Http2Connection::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;
  }
  auto s = std::make_shared<Stream>(frame->hd.stream_id, self, self->executor_);
  s->read_deadline = Clock::now() + self->shared_->options.read_timeout;
  self->streams_.emplace(frame->hd.stream_id, std::move(s));
  return 0;
}

int Http2Connection::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                              size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                              void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  Stream* s = self->Find(frame->hd.stream_id);
  if (s == nullptr || s->started) {
    return 0;  // trailers are not handed on
  }
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > self->shared_->options.max_header_bytes) {
    return 0;  // counted; answered 431 when the headers end
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    s->method = v;
  } else if (n == ":path") {
    s->target = v;
  } else if (!n.empty() && n.front() != ':') {
    s->headers.emplace_back(n, v);
  }
  return 0;
}

int Http2Connection::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    const Stream* s = self->Find(frame->hd.stream_id);
    if (s != nullptr && !s->responded && ++self->unanswered_resets_ > kResetAllowance) {
      // GOAWAY(ENHANCE_YOUR_CALM); the connection closes once it is sent.
      nghttp2_session_terminate_session(self->session_, NGHTTP2_ENHANCE_YOUR_CALM);
      self->ended_ = true;
    }
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
    return 0;
  }
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) {
    return 0;
  }
  Stream& s = *it->second;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    s.eof = true;
    s.Wake();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
      !s.started) {
    s.started = true;
    s.write_deadline = Clock::now() + self->shared_->options.write_timeout;
    net::co_spawn(self->executor_, self->RunHandler(it->second), net::detached);
  }
  return 0;
}

int Http2Connection::OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data,
                                 size_t len, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  Stream* s = self->Find(id);
  if (s == nullptr) {
    return 0;
  }
  std::size_t cap = self->shared_->options.max_body_buffer;
  if (s->draining) {
    s->drained += len;
    if (s->drained > cap) {
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    }
    nghttp2_session_consume(self->session_, id, len);
    return 0;
  }
  // Keep at most what a handler may ask for; the rest is dropped (and its window opened
  // again) as it arrives.
  std::size_t keep = s->received >= cap ? 0 : std::min(len, cap - s->received);
  s->pending.append(reinterpret_cast<const char*>(data), keep);
  s->received += keep;
  self->pending_memory_.Charge(keep);
  if (keep < len) {
    nghttp2_session_consume(self->session_, id, len - keep);
  }
  s->Wake();
  return 0;
}

int Http2Connection::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame,
                                 void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  Stream* s = self->Find(frame->hd.stream_id);
  if (s == nullptr || s->eof) {
    return 0;
  }
  // The answer is out while the client is still sending a body nobody will read. Its window
  // would stay shut, so the client would wait forever; many clients also drop an answer that
  // a reset follows. Let the rest of a body of plausible size come in (and be dropped), and
  // reset only a client that goes on.
  s->draining = true;
  std::size_t unread = s->pending.size() - s->pending_off;
  s->pending.clear();
  s->pending_off = 0;
  if (unread > 0) {
    self->pending_memory_.Release(unread);
    nghttp2_session_consume(session, s->id, unread);
  }
  return 0;
}

int Http2Connection::OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) {
    return 0;
  }
  Stream& s = *it->second;
  s.closed = true;
  s.Wake();
  // What the handler never took still counts against the connection's window.
  if (std::size_t unread = s.pending.size() - s.pending_off; unread > 0) {
    self->pending_memory_.Release(unread);
    nghttp2_session_consume_connection(self->session_, unread);
    s.pending.clear();
    s.pending_off = 0;
  }
  self->streams_.erase(it);
  self->last_activity_ = Clock::now();
  return 0;
}

net::awaitable<void> Http2Connection::RunHandler(std::shared_ptr<Stream> stream) {
  auto self = shared_from_this();
  Response response;
  std::string path;
  std::string query;
  const bool head = stream->method == "HEAD";
  if (stream->header_bytes > shared_->options.max_header_bytes) {
    response = Text(431, "431 Request Header Fields Too Large");
  } else if (stream->method.empty() || !SplitTarget(stream->target, &path, &query)) {
    response = Text(400, "400 Bad Request");
  } else {
    Request request(std::move(stream->method), std::move(path), std::move(query),
                    std::move(stream->headers), remote_, stream.get(), shared_->Budget());
    response = co_await CallHandler(*shared_, request);
  }
  if (dead_ || stream->closed || stream->responded) {
    co_return;
  }
  if (Clock::now() >= stream->write_deadline) {
    Reset(*stream);
  } else {
    Submit(*stream, std::move(response), head);
  }
  Flush();
}

net::awaitable<void> Http2Connection::WatchLoop() {
  auto self = shared_from_this();
  const Options& o = shared_->options;
  auto tick = std::min({o.read_timeout, o.write_timeout, o.idle_timeout}) / 10;
  tick = std::clamp(tick, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  while (!dead_) {
    watchdog_timer_.expires_after(tick);
    co_await watchdog_timer_.async_wait(kUseTuple);
    if (dead_) {
      break;
    }
    Clock::time_point now = Clock::now();
    bool reset_any = false;
    for (auto& [id, s] : streams_) {
      if (s->paused) {
        continue;  // waiting for memory: its limits stand still
      }
      if (s->started && !s->responded && now >= s->write_deadline) {
        Reset(*s);
        reset_any = true;
      } else if (s->responded && s->response_off < s->response_body.size() &&
                 now >= s->write_deadline) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
        reset_any = true;
      }
    }
    if (reset_any) {
      Flush();
    }
    if (streams_.empty() && !writing_ && now - last_activity_ >= o.idle_timeout) {
      BeginShutdown();
    }
    if (Done()) {
      CloseSocket();
    }
  }
}

net::awaitable<void> Http2Connection::Run() {
  auto self = shared_from_this();
  if (!Setup()) {
    co_return;
  }
  if (closing_) {
    closing_ = false;
    BeginShutdown();
  }
  Flush();
  net::co_spawn(executor_, WatchLoop(), net::detached);
  while (!dead_) {
    // Wait with no buffer held: idle connections cost next to nothing.
    if (!stream_->HasPending()) {
      auto [ec] = co_await stream_->socket().async_wait(net::ip::tcp::socket::wait_read, kUseTuple);
      if (ec) {
        break;
      }
    }
    // Used only between two suspension points, so one buffer per thread serves all sessions.
    thread_local std::array<uint8_t, 16 * 1024> buf;
    bool failed = false;
    for (;;) {
      std::size_t n = 0;
      boost::system::error_code ec;
      TlsStream::Step step = stream_->ReadNow(buf.data(), buf.size(), n, ec);
      if (step == TlsStream::Step::kWantRead) {
        break;
      }
      if (step == TlsStream::Step::kWantWrite) {
        auto [wec] = co_await stream_->socket().async_wait(net::ip::tcp::socket::wait_write,
                                                          kUseTuple);
        failed = static_cast<bool>(wec);
        break;
      }
      if (step == TlsStream::Step::kFailed || dead_) {
        failed = true;
        break;
      }
      last_activity_ = Clock::now();
      if (nghttp2_session_mem_recv(session_, buf.data(), n) < 0) {
        failed = true;
        break;
      }
      if (ended_) {
        break;  // a flood still arriving is not read
      }
    }
    if (failed) {
      break;
    }
    Flush();
    if (ended_) {
      // Let the GOAWAY go out (bounded: a client that reads nothing gets the close anyway).
      net::steady_timer wait(executor_);
      for (int i = 0; i < 100 && writing_ && !dead_; ++i) {
        wait.expires_after(std::chrono::milliseconds(10));
        co_await wait.async_wait(kUseTuple);
      }
      break;
    }
    if (Done()) {
      break;
    }
  }
  // Handlers still running hold the streams; they see them closed and stop.
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->Wake();
  }
  CloseSocket();
}

net::awaitable<Error> Stream::Read(std::string& out, std::size_t limit) {
  for (;;) {
    const std::size_t had = out.size();
    if (out.empty() && pending_off == 0 && pending.size() <= limit &&
        out.capacity() < pending.size()) {
      out.swap(pending);  // take all that came so far without a copy
      pending.clear();
      pending_off = 0;
    } else {
      std::size_t take = std::min(pending.size() - pending_off, limit - out.size());
      out.append(pending, pending_off, take);
      pending_off += take;
    }
    if (pending_off == pending.size()) {
      // Only what waits here is counted against the memory budget: a large emptied buffer is
      // given back rather than kept for the rest of the stream.
      if (pending.capacity() > kKeptPending) {
        std::string().swap(pending);
      } else {
        pending.clear();
      }
      pending_off = 0;
    }
    conn->Consume(id, out.size() - had);
    if (out.size() >= limit || (eof && pending.empty())) {
      co_return Error();
    }
    if (closed) {
      co_return Error::New("http2: stream closed before the end of the body");
    }
    if (Clock::now() >= read_deadline) {
      co_return Error::New("i/o timeout");
    }
    wake.expires_at(read_deadline);
    co_await wake.async_wait(kUseTuple);  // cancelled when data or the end arrives
  }
}

}  // namespace

net::awaitable<void> ServeHttp2(std::shared_ptr<Shared> shared, std::shared_ptr<TlsStream> stream,
                                std::string remote) {
  auto ex = co_await net::this_coro::executor;
  auto conn = std::make_shared<Http2Connection>(shared, std::move(stream), std::move(remote), ex);
  shared->Add(conn.get());
  if (shared->shutting_down) {
    conn->BeginShutdown();
  }
  co_await conn->Run();
  shared->Remove(conn.get());
}

}  // namespace tp::http::detail
