/*
 * Serves the Sink: one thread runs an io_context in which an accept coroutine spawns one Session
 * coroutine per connection. Each session parses a request through a 64 KiB piece buffer. Under mu_
 * it records the request, counts it for WaitForRequests and picks the answer by longest path
 * prefix from rules_, unless control() rewrites a rule instead. It then delays, hangs, hangs up,
 * truncates or writes that answer, and loops for the next request on a kept-alive connection.
 * ModeReply turns a mode text into a rule, starting from the successful answer it is given. Open
 * must run before anything is served; Stop, reached also from the destructor, ends every session
 * by destroying the context.
 */
#include "tests/support/sink/sink.h"

#include <charconv>
#include <condition_variable>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "lib/text/text.h"

namespace tp::testing {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Makes every awaited operation yield an (error, result) tuple instead of throwing, so a failed
// read or write ends a session by a plain check.
constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);


// What a session throws (only allocation can) ends that session, never the sink's thread.
void Swallow(std::exception_ptr) {}

// A status that carries no body, so no Content-Length either.
bool Bodyless(int status) { return status / 100 == 1 || status == 204 || status == 304; }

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
  // from_chars must consume the whole port text, so "8080x" and an empty port both fail here.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Error::New("address " + address + ": invalid port");
  }
  net::ip::address ip = net::ip::address_v4::any();
  // An empty host, as in ":8080", binds every IPv4 address.
  if (!host.empty()) {
    boost::system::error_code aec;
    ip = net::ip::make_address(host, aec);
    if (aec) {
      return Error::New("address " + address + ": " + aec.message());
    }
  }
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

}  // namespace

// Compares names ASCII case-insensitively and returns the first match, so "content-type" finds
// "Content-Type"; a repeated header yields only its first value.
std::optional<std::string> SinkRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::EqualFoldAscii(n, name)) {
      return v;
    }
  }
  return std::nullopt;
}

// Drops the query and collapses leading slashes to one: "//_bulk?refresh=true" gives "/_bulk". The
// view points into target, so it is valid only while the record lives.
std::string_view SinkRequest::Path() const {
  std::string_view path = target;
  path = path.substr(0, path.find('?'));
  while (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    path.remove_prefix(1);
  }
  return path;
}

SinkReply BulkOk() {
  SinkReply r;
  r.body = R"({"took":1,"errors":false,"items":[]})";
  return r;
}

SinkReply DocCreated() {
  SinkReply r;
  r.status = 201;
  r.reason = "Created";
  r.body = R"({"result":"created"})";
  return r;
}

SinkReply PushOk() {
  SinkReply r;
  r.status = 204;
  r.reason = "No Content";
  // With an empty content type, Session sends no Content-Type header at all.
  r.content_type.clear();
  return r;
}

namespace {

// The number after `prefix` in `mode` when it is all digits and within [low, high].
std::optional<unsigned> ModeNumber(std::string_view mode, std::string_view prefix, unsigned low,
                                   unsigned high) {
  if (!mode.starts_with(prefix)) {
    return std::nullopt;
  }
  std::string_view text = mode.substr(prefix.size());
  unsigned n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The bounds are inclusive. "slow:-1" fails because an unsigned parse stops at the sign, and a
  // bare "status:" fails the empty check.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < low ||
      n > high) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

Result<SinkReply> ModeReply(std::string_view mode, const SinkReply& ok) {
  // "ok" and "slow:" keep the given answer with its stores flag. Every later mode starts from a
  // default SinkReply with stores false, so a failing mode never counts as taken.
  SinkReply r = ok;
  if (mode == "ok") {
    return r;
  }
  if (auto ms = ModeNumber(mode, "slow:", 0, 3600 * 1000)) {
    r.delay = std::chrono::milliseconds(*ms);
    return r;
  }
  r = SinkReply{};
  r.stores = false;
  if (mode == "hang") {
    r.hang = true;
    return r;
  }
  if (auto code = ModeNumber(mode, "status:", 300, 599)) {
    r.status = static_cast<int>(*code);
    r.reason = std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(*code)));
    // Code 429 gets its own error type in the body and every other code a generic one; the code is
    // repeated as the body's "status".
    const std::string type = *code == 429 ? "es_rejected_execution_exception" : "exception";
    const std::string reason = "the stand-in answers " + std::to_string(*code);
    r.body = R"({"error":{"root_cause":[{"type":")" + type + R"(","reason":")" + reason +
             R"("}],"type":")" + type + R"(","reason":")" + reason + R"("},"status":)" +
             std::to_string(*code) + "}";
    return r;
  }
  if (mode == "errors") {
    r.body =
        R"({"took":1,"errors":true,"items":[{"index":{"_index":"events","status":400,)"
        R"("error":{"type":"mapper_parsing_exception","reason":"failed to parse field"}}}]})";
    return r;
  }
  if (mode == "html") {
    r.content_type = "text/html; charset=utf-8";
    r.body =
        "<!DOCTYPE html>\n<html><head><title>Sign in</title></head><body>"
        "<form method=\"post\" action=\"/login\"><input name=\"user\">"
        "<input name=\"password\" type=\"password\"></form></body></html>\n";
    return r;
  }
  if (mode == "close") {
    // "HTTP/1.1 200 OK\r\nContent-Type: appl": the status line and part of a header.
    r = ok;
    // close and close:N start again from `ok` because they cut its serialized bytes; close:0 sends
    // nothing before closing.
    r.stores = false;
    r.cut_after = 35;
    return r;
  }
  if (auto bytes = ModeNumber(mode, "close:", 0, 1 << 20)) {
    r = ok;
    r.stores = false;
    r.cut_after = *bytes;
    return r;
  }
  return Error::New("unknown mode \"" + std::string(mode) +
                    "\" (ok, slow:MS, hang, status:N, errors, html, close, close:N)");
}

// mu_ guards rules_, observer_, requests_ and count_. port_ and host_ are written in Open before
// the serving thread starts and are only read afterwards.
class Sink::State {
 public:
  explicit State(Options options) : options_(std::move(options)) {
    rules_[std::string(kBulkPath)] = BulkOk();
    rules_[std::string(kDocPath)] = DocCreated();
    rules_[std::string(kPushPath)] = PushOk();
  }

  ~State() { Stop(); }

  Error Open() {
    auto endpoint = ParseAddress(options_.address);
    if (!endpoint.ok()) {
      return endpoint.error();
    }
    host_ = options_.address.substr(0, options_.address.rfind(':'));
    // The concurrency hint of 1 matches the single thread_ that runs this context.
    io_ = std::make_unique<net::io_context>(1);
    acceptor_ = std::make_unique<tcp::acceptor>(*io_);
    boost::system::error_code ec;
    acceptor_->open(endpoint->protocol(), ec);
    if (!ec) {
      // Address reuse is set only when listening; the bind-only case just needs a free port.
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
      // Reading the endpoint back after bind reveals the port the system chose when 0 was asked.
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
    // The accept coroutine is queued before the thread starts, so run() has work and does not
    // return at once.
    net::co_spawn(*io_, AcceptLoop(), Swallow);
    thread_ = std::thread([this] { io_->run(); });
    return Error();
  }

  void Stop() {
    // stop_mu_ serializes an explicit Stop with the destructor's. The later call finds io_ null
    // and returns, which is what makes Stop idempotent.
    std::lock_guard stop_lock(stop_mu_);
    if (!io_) {
      return;
    }
    // stop() makes run() return, so the join completes even while sessions are delayed or hanging.
    io_->stop();
    if (thread_.joinable()) {
      thread_.join();
    }
    // Closing the acceptor refuses new connections; destroying the context ends every
    // session and closes its socket.
    acceptor_.reset();
    io_.reset();
  }

  uint16_t port_ = 0;
  std::string host_;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::map<std::string, SinkReply> rules_;
  Observer observer_;
  std::vector<SinkRequest> requests_;
  // Counts every non-control request since the last Clear, whether or not options_.record keeps
  // it.
  size_t count_ = 0;

 private:
  net::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_->async_accept(kUseTuple);
      if (ec) {
        // operation_aborted arrives when the acceptor closes or the context stops, and ends the
        // loop; any other accept error is skipped.
        if (ec == net::error::operation_aborted) {
          co_return;
        }
        continue;  // a connection that failed before we got it; keep listening
      }
      net::co_spawn(*io_, Session(std::move(socket)), Swallow);
    }
  }

  // The rule for `path` (the longest matching prefix), or 404 when none matches.
  SinkReply ReplyFor(std::string_view path) const {
    // Scans every rule because the map orders keys by text, not length; keys are unique, so
    // lengths never tie. "/agent-heartbeat/_doc/special-1" matches the 22-character default and a
    // 29-character "/agent-heartbeat/_doc/special" rule, and the longer one wins. Callers hold
    // mu_.
    const SinkReply* best = nullptr;
    size_t best_len = 0;
    for (const auto& [prefix, reply] : rules_) {
      if (path.starts_with(prefix) && (best == nullptr || prefix.size() > best_len)) {
        best = &reply;
        best_len = prefix.size();
      }
    }
    if (best != nullptr) {
      return *best;
    }
    SinkReply none;
    none.status = 404;
    none.reason = "Not Found";
    none.body = R"({"error":"no such path in the stand-in"})";
    return none;
  }

  // Sets the mode a control request names (see sink.h) and makes its answer.
  SinkReply control(const SinkRequest& request) {
    struct Target {
      std::string_view suffix;
      std::string_view prefix;
      SinkReply (*ok)();
    };
    // Each suffix names the default prefix it rewrites and the built-in answer its mode starts
    // from. A mode therefore builds on that built-in answer, never on a rule set with SetReply.
    static constexpr Target kTargets[] = {{"", kBulkPath, BulkOk},
                                          {"/heartbeat", kDocPath, DocCreated},
                                          {"/push", kPushPath, PushOk}};
    SinkReply answer;
    answer.content_type = "text/plain";
    // Path() starts with kModePath here, so this is its remainder: "/_tp/mode/heartbeat" gives
    // "/heartbeat", while "/_tp/modex" gives "x", which matches no target.
    std::string_view suffix = request.Path().substr(kModePath.size());
    std::string_view mode = request.body;
    // Trims trailing newlines, CRs and spaces, so a shell-style "status:503\n" is accepted.
    while (!mode.empty() && (mode.back() == '\n' || mode.back() == '\r' || mode.back() == ' ')) {
      mode.remove_suffix(1);
    }
    for (const Target& target : kTargets) {
      if (suffix != target.suffix) {
        continue;
      }
      // A non-POST to a known suffix falls through to the same 404 guidance as an unknown suffix.
      if (request.method != "POST") {
        break;
      }
      // The mode is parsed before taking mu_; on failure the existing rule stays untouched.
      auto reply = ModeReply(mode, target.ok());
      if (!reply.ok()) {
        answer.status = 400;
        answer.reason = "Bad Request";
        answer.body = reply.error().message() + "\n";
        return answer;
      }
      std::lock_guard lock(mu_);
      rules_[std::string(target.prefix)] = std::move(*reply);
      answer.body = "ok\n";
      return answer;
    }
    answer.status = 404;
    answer.reason = "Not Found";
    answer.body = "POST a mode to " + std::string(kModePath) + ", " + std::string(kModePath) +
                  "/heartbeat or " + std::string(kModePath) + "/push\n";
    return answer;
  }

  net::awaitable<void> Session(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    // The body arrives through this piece by piece: kept, it is appended to the record;
    // otherwise only counted.
    std::string scratch(64 * 1024, '\0');
    for (;;) {
      // A fresh parser for each request on the connection; bytes already read past the previous
      // request stay in `buffer` for this one.
      bhttp::request_parser<bhttp::buffer_body> parser;
      parser.header_limit(1 << 20);
      // No body limit: a body of any size just streams through scratch.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, kUseTuple);
      // A read error or a header that fails to parse ends the session with no record made.
      if (ec) {
        co_return;
      }
      SinkRequest record;
      record.target = std::string(parser.get().target());
      // A control request's body is its mode: always kept (it is short).
      const bool keep_body = options_.keep_bodies || record.Path().starts_with(kModePath);
      if (keep_body) {
        if (auto length = parser.content_length()) {
          // The reservation is capped at 64 MiB so a large declared length is not reserved at
          // once; a chunked body declares no length and grows as it arrives.
          record.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 64 << 20)));
        }
      }
      while (!parser.is_done()) {
        auto& body = parser.get().body();
        body.data = scratch.data();
        body.size = scratch.size();
        // need_buffer only means scratch is full; the loop hands the same piece out again. Any
        // other error ends the session unrecorded.
        auto [bec, bn] = co_await bhttp::async_read(socket, buffer, parser, kUseTuple);
        if (bec && bec != bhttp::error::need_buffer) {
          co_return;
        }
        // buffer_body counts its size down as it writes, so the bytes of this piece are what the
        // size lost: a full piece gives 65536.
        std::size_t got = scratch.size() - parser.get().body().size;
        record.body_size += got;
        if (keep_body) {
          record.body.append(scratch.data(), got);
        }
      }
      const auto& req = parser.get();
      // Method and headers are copied only after the body, once the parser holds the whole
      // request.
      record.method = std::string(req.method_string());
      for (const auto& field : req) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }

      SinkReply reply;
      Observer observer;
      if (record.Path().starts_with(kModePath)) {
        reply = control(record);
      } else {
        // Rule lookup, counting, recording and the observer copy happen under one lock, so a
        // concurrent SetReply or Clear lands wholly before or after this request.
        std::lock_guard lock(mu_);
        reply = ReplyFor(record.Path());
        record.stored = reply.stores;
        observer = observer_;
        ++count_;
        if (options_.record) {
          requests_.push_back(record);
        }
      }
      arrived_.notify_all();
      // The observer copy runs outside mu_, so it may call Sink methods without deadlock, and it
      // runs before any delay or answer.
      if (observer) {
        observer(record);
      }

      if (reply.delay.count() > 0) {
        // The wait sits on the context, not a thread, so other connections are served meanwhile.
        net::steady_timer timer(socket.get_executor(), reply.delay);
        co_await timer.async_wait(kUseTuple);
      }
      if (reply.hang) {
        // Held until the client gives up: whatever it sends meanwhile is read and dropped.
        for (;;) {
          // Each read parks the coroutine until data arrives; the loop ends only on a read error,
          // such as the client closing.
          auto [rec, rn] = co_await socket.async_read_some(net::buffer(scratch), kUseTuple);
          if (rec) {
            co_return;
          }
        }
      }
      if (reply.close_without_answer) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status),
                                              req.version()};
      res.reason(reply.reason);
      if (!reply.content_type.empty()) {
        res.set(bhttp::field::content_type, reply.content_type);
      }
      // Statuses 1xx, 204 and 304 get neither a body nor a Content-Length.
      if (!Bodyless(reply.status)) {
        res.body() = reply.body;
        res.content_length(res.body().size());
      }
      // The connection's persistence mirrors what the request asked for.
      res.keep_alive(req.keep_alive());
      if (reply.cut_after) {
        // Serializing to text first allows a byte-exact cut; cut_after 0 leaves an empty text, so
        // the client sees the connection close with no answer.
        std::ostringstream whole;
        whole << res;
        std::string text = std::move(whole).str();
        text.resize(std::min(text.size(), *reply.cut_after));
        // Whether it all left does not matter: the connection ends here either way.
        co_await net::async_write(socket, net::buffer(text), kUseTuple);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
      auto [wec, wn] = co_await bhttp::async_write(socket, res, kUseTuple);
      // After a write error, or when the request did not ask to keep the connection, the session
      // ends; otherwise the loop reads the next request on the same socket.
      if (wec || !res.keep_alive()) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  Options options_;
  std::mutex stop_mu_;
  std::unique_ptr<net::io_context> io_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::thread thread_;
};

Result<std::unique_ptr<Sink>> Sink::Start(Options options) {
  auto state = std::make_unique<State>(std::move(options));
  // A failed Open destroys the State here, and no Sink object is ever made.
  if (Error err = state->Open(); !err.ok()) {
    return err;
  }
  return std::unique_ptr<Sink>(new Sink(std::move(state)));
}

Sink::Sink(std::unique_ptr<State> state) : state_(std::move(state)) {}

Sink::~Sink() = default;

uint16_t Sink::Port() const { return state_->port_; }

std::string Sink::Address() const { return state_->host_ + ":" + std::to_string(Port()); }

std::string Sink::Url() const { return "http://" + Address(); }

void Sink::SetReply(std::string prefix, SinkReply reply) {
  std::lock_guard lock(state_->mu_);
  state_->rules_[std::move(prefix)] = std::move(reply);
}

void Sink::SetObserver(Observer observer) {
  std::lock_guard lock(state_->mu_);
  state_->observer_ = std::move(observer);
}

std::vector<SinkRequest> Sink::Requests() const {
  std::lock_guard lock(state_->mu_);
  return state_->requests_;
}

size_t Sink::Count() const {
  std::lock_guard lock(state_->mu_);
  return state_->count_;
}

// count_ is reset together with requests_, so a WaitForRequests after Clear counts from zero.
void Sink::Clear() {
  std::lock_guard lock(state_->mu_);
  state_->requests_.clear();
  state_->count_ = 0;
}

bool Sink::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu_);
  // The predicate is checked before any wait, so a count already reached returns true at once;
  // false means the limit passed first.
  return state_->arrived_.wait_for(lock, limit, [&] { return state_->count_ >= count; });
}

void Sink::Stop() { state_->Stop(); }

}  // namespace tp::testing
