#include "tests/support/sink/sink.h"

#include <charconv>
#include <map>
#include <mutex>
#include <sstream>

#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace tp::testing {

namespace bhttp = boost::beast::http;

namespace {

// A status that carries no body, so no Content-Length either.
bool Bodyless(int status) { return status / 100 == 1 || status == 204 || status == 304; }

}  // namespace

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
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < low ||
      n > high) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

Result<SinkReply> ModeReply(std::string_view mode, const SinkReply& ok) {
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

class Sink::State {
 public:
  State() {
    rules_[std::string(kBulkPath)] = BulkOk();
    rules_[std::string(kDocPath)] = DocCreated();
    rules_[std::string(kPushPath)] = PushOk();
  }

  // Picks the reply to `request` by its rule or, for a control request, by the mode it sets,
  // and marks it stored as the rule says. False for control requests, which are not counted.
  bool Admit(RecordedRequest& request) {
    if (request.Path().starts_with(kModePath)) {
      pending_ = Control(request);
      return false;
    }
    std::lock_guard lock(mu_);
    pending_ = ReplyFor(request.Path());
    request.stored = pending_.stores;
    return true;
  }

  // The reply Admit picked for `request`, as written.
  WireAnswer Respond(const RecordedRequest& request) const {
    const SinkReply& reply = pending_;
    WireAnswer wire;
    wire.delay = reply.delay;
    wire.close_without_answer = reply.close_without_answer;
    if (reply.hang) {
      wire.close_without_answer = false;
      wire.hold_after = 0;
      return wire;
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status),
                                            static_cast<unsigned>(request.version)};
    res.reason(reply.reason);
    if (!reply.content_type.empty()) {
      res.set(bhttp::field::content_type, reply.content_type);
    }
    if (!Bodyless(reply.status)) {
      res.body() = reply.body;
      res.content_length(res.body().size());
    }
    res.keep_alive(request.keep_alive);
    std::ostringstream text;
    text << res;
    wire.bytes = std::move(text).str();
    wire.close_after = reply.cut_after;
    wire.keep_alive = res.keep_alive();
    return wire;
  }

  std::mutex mu_;
  std::map<std::string, SinkReply> rules_;
  // Between Admit and Respond for one request; both run on the server's thread with no other
  // request's calls in between.
  SinkReply pending_;
  // Last, so that it stops serving before the rules go.
  std::unique_ptr<LoopbackServer> server_;

 private:
  // The rule for `path` (the longest matching prefix), or 404 when none matches.
  SinkReply ReplyFor(std::string_view path) const {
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
  SinkReply Control(const SinkRequest& request) {
    struct Target {
      std::string_view suffix;
      std::string_view prefix;
      SinkReply (*ok)();
    };
    static constexpr Target kTargets[] = {{"", kBulkPath, BulkOk},
                                          {"/heartbeat", kDocPath, DocCreated},
                                          {"/push", kPushPath, PushOk}};
    SinkReply answer;
    answer.content_type = "text/plain";
    std::string_view suffix = request.Path().substr(kModePath.size());
    std::string_view mode = request.body;
    while (!mode.empty() && (mode.back() == '\n' || mode.back() == '\r' || mode.back() == ' ')) {
      mode.remove_suffix(1);
    }
    for (const Target& target : kTargets) {
      if (suffix != target.suffix) {
        continue;
      }
      if (request.method != "POST") {
        break;
      }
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

};

Result<std::unique_ptr<Sink>> Sink::Start(Options options) {
  auto state = std::make_unique<State>();
  LoopbackServer::Options core;
  core.address = std::move(options.address);
  core.listen = options.listen;
  core.record = options.record;
  core.keep_bodies = options.keep_bodies;
  // A control request's body is its mode: always kept (it is short).
  core.keep_body = [](const RecordedRequest& head) { return head.Path().starts_with(kModePath); };
  core.admit = [state = state.get()](RecordedRequest& r) { return state->Admit(r); };
  auto server = LoopbackServer::Start(
      std::move(core), [state = state.get()](const RecordedRequest& r) { return state->Respond(r); });
  if (!server.ok()) {
    return server.error();
  }
  state->server_ = std::move(*server);
  return std::unique_ptr<Sink>(new Sink(std::move(state)));
}

Sink::Sink(std::unique_ptr<State> state) : state_(std::move(state)) {}

Sink::~Sink() = default;

uint16_t Sink::Port() const { return state_->server_->Port(); }

std::string Sink::Address() const {
  return state_->server_->Host() + ":" + std::to_string(Port());
}

std::string Sink::Url() const { return "http://" + Address(); }

void Sink::SetReply(std::string prefix, SinkReply reply) {
  std::lock_guard lock(state_->mu_);
  state_->rules_[std::move(prefix)] = std::move(reply);
}

void Sink::SetObserver(Observer observer) { state_->server_->SetObserver(std::move(observer)); }

std::vector<SinkRequest> Sink::Requests() const { return state_->server_->Requests(); }

size_t Sink::Count() const { return state_->server_->Count(); }

void Sink::Clear() { state_->server_->Clear(); }

bool Sink::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  return state_->server_->WaitForRequests(count, limit);
}

void Sink::Stop() { state_->server_->Stop(); }

}  // namespace tp::testing
