#include "lib/httpclient/transfer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "lib/httpclient/platform.h"
#include "lib/httpclient/status_text.h"
#include "lib/text/text.h"

namespace tp::httpclient {
namespace {

// Idle seconds before the first keep-alive probe and between probes: a dead peer behind a
// silent network is noticed well within a writer's time limit on a reused connection.
constexpr long kKeepAliveIdleSeconds = 30;
constexpr long kKeepAliveIntervalSeconds = 15;

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (!IsTokenChar(c)) {
      return false;
    }
  }
  return true;
}


bool HasHeader(const Request& request, std::string_view name) {
  for (const auto& [n, v] : request.headers) {
    if (text::EqualFoldAscii(n, name)) {
      return true;
    }
  }
  return false;
}

bool SendsBody(const Request& request) {
  return request.producer != nullptr || !request.Body().empty() || request.method == "POST" ||
         request.method == "PUT" || request.method == "PATCH";
}

// Asking for HTTP/2 from a libcurl built without it would fail every request.
bool Http2Available() {
  static const bool available = (curl_version_info(CURLVERSION_NOW)->features &
                                 CURL_VERSION_HTTP2) != 0;
  return available;
}

Error InvalidRequest(std::string message) { return Error::Of(kInvalidRequest, std::move(message)); }

Error CheckUrl(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) {
    return Error::New("parsing URL: out of memory");
  }
  Error result;
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    result = InvalidRequest(std::string("invalid URL: ") + curl_url_strerror(rc));
  } else {
    char* scheme = nullptr;
    rc = curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
    std::string_view s = rc == CURLUE_OK && scheme != nullptr ? scheme : "";
    if (s != "http" && s != "https") {
      result = InvalidRequest("unsupported protocol scheme \"" + std::string(s) + "\"");
    }
    curl_free(scheme);
  }
  curl_url_cleanup(parsed);
  return result;
}

}  // namespace

Error InitCurlOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    return Error::New(std::string("starting libcurl: ") + curl_easy_strerror(rc));
  }
  return Error();
}

Error CheckRequest(const Request& request) {
  if (!IsToken(request.method)) {
    return InvalidRequest("invalid method \"" + request.method + "\"");
  }
  if (request.method == "HEAD" && (request.producer != nullptr || !request.Body().empty())) {
    return InvalidRequest("a HEAD request carries no body");
  }
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) {
      return InvalidRequest("invalid header name \"" + name + "\"");
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return InvalidRequest("invalid value for header \"" + name + "\"");
    }
  }
  return CheckUrl(request.url);
}

Transfer::Transfer(Request request) : request_(std::move(request)) {}

Transfer::~Transfer() {
  if (easy_ != nullptr) {
    curl_easy_cleanup(easy_);
  }
  curl_slist_free_all(headers_);
}

Result<std::unique_ptr<Transfer>> Transfer::New(Request request,
                                                std::chrono::milliseconds timeout,
                                                const SocketHooks& hooks) {
  std::unique_ptr<Transfer> t(new Transfer(std::move(request)));
  if (t->request_.producer != nullptr) {
    if (Error e = t->TakeFirstPieces(); !e.ok()) {
      return e;
    }
  }
  t->easy_ = curl_easy_init();
  if (t->easy_ == nullptr) {
    return Error::New("creating an HTTP request: out of memory");
  }
  const Request& req = t->request_;
  CURL* easy = t->easy_;

  // Only what HTTP needs is sent besides the caller's headers: an empty "Name:" line tells
  // curl to leave out a header it would add on its own.
  bool header_failed = false;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t->headers_, line.c_str());
    if (next == nullptr) {
      header_failed = true;
      return;
    }
    t->headers_ = next;
  };
  for (const auto& [name, value] : req.headers) {
    // "Name;" is curl's spelling of a header sent with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!HasHeader(req, "Accept")) {
    add_header("Accept:");
  }
  if (!HasHeader(req, "Expect")) {
    add_header("Expect:");
  }
  if (SendsBody(req) && !HasHeader(req, "Content-Type")) {
    add_header("Content-Type:");
  }
  if (header_failed) {
    return Error::New("creating an HTTP request: out of memory");
  }

  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode r) {
    if (rc == CURLE_OK) {
      rc = r;
    }
  };
  set(curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())));
  set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds));
  set(curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds));
  if (Http2Available()) {
    // HTTP/1.1 in the clear, HTTP/2 when the server offers it in the TLS handshake.
    set(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                         static_cast<long>(CURL_HTTP_VERSION_2TLS)));
  }
  // A proxy tunnel's own "200 Connection established" must not pass for the server's answer.
  set(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers_));
  set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader));
  set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get()));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get()));
  set(curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, hooks.open));
  set(curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, hooks.context));
  set(curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, hooks.close));
  set(curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, hooks.context));
  set(ApplySystemTrust(easy));

  if (req.method == "HEAD") {
    set(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
  } else if (t->streamed_) {
    // Of unknown length: chunked over HTTP/1.1, DATA frames until the end over HTTP/2.
    set(curl_easy_setopt(easy, CURLOPT_POST, 1L));
    set(curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::OnRead));
    set(curl_easy_setopt(easy, CURLOPT_READDATA, t.get()));
    set(curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek));
    set(curl_easy_setopt(easy, CURLOPT_SEEKDATA, t.get()));
    if (req.method != "POST") {
      set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str()));
    }
  } else if (SendsBody(req)) {
    // Sent from the Request in place (it lives as long as this Transfer); a body under 64 KiB
    // leaves in the same write as the head.
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(req.Body().size())));
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.Body().data()));
    if (req.method != "POST") {
      set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str()));
    }
  } else if (req.method != "GET") {
    set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str()));
  }
  // libcurl sends a request again when the kept-alive connection it went out on closes
  // without an answer. The server may have taken it all the same, and a storage request
  // must never reach the store twice: a second start fails the exchange instead.
  set(curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::OnStart));
  set(curl_easy_setopt(easy, CURLOPT_PREREQDATA, t.get()));
  if (rc != CURLE_OK) {
    return Error::New(std::string("creating an HTTP request: ") + curl_easy_strerror(rc));
  }
  return t;
}

Error Transfer::TakeFirstPieces() {
  std::string& start = request_.body;
  start.clear();
  request_.shared_body.reset();
  while (start.size() <= kWholeBodyLimit) {
    Result<std::string_view> piece = request_.producer->Next();
    if (!piece.ok()) {
      return piece.error();
    }
    if (piece->empty()) {
      request_.producer.reset();
      return Error();
    }
    start.append(*piece);
  }
  streamed_ = true;
  piece_ = start;
  return Error();
}

size_t Transfer::OnRead(char* buffer, size_t size, size_t count, void* self) {
  return static_cast<Transfer*>(self)->ReadBody(buffer, size * count);
}

size_t Transfer::ReadBody(char* buffer, size_t room) {
  size_t given = 0;
  while (given < room) {
    if (piece_.empty()) {
      if (!start_sent_) {
        start_sent_ = true;
        std::string().swap(request_.body);
      }
      if (produced_all_) {
        break;
      }
      // Asked for only now that curl has taken all of the last piece.
      Result<std::string_view> next = request_.producer->Next();
      if (!next.ok()) {
        producer_error_ = next.error();
        return CURL_READFUNC_ABORT;
      }
      if (next->empty()) {
        produced_all_ = true;
        break;
      }
      piece_ = *next;
    }
    size_t n = std::min(room - given, piece_.size());
    std::memcpy(buffer + given, piece_.data(), n);
    piece_.remove_prefix(n);
    given += n;
  }
  return given;
}

// curl rewinds a body only to send it again (after a kept-alive connection closed unanswered,
// or a stream the server refused): a produced body cannot be rewound, and must not be resent.
int Transfer::OnSeek(void* self, curl_off_t, int) {
  static_cast<Transfer*>(self)->resend_refused_ = true;
  return CURL_SEEKFUNC_CANTSEEK;
}

int Transfer::OnStart(void* self, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  if (t->started_) {
    t->resend_refused_ = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->started_ = true;
  return CURL_PREREQFUNC_OK;
}

size_t Transfer::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // Each status line starts a new head: an interim 1xx answer is followed by the final one.
    t->reason_ = std::string(ReasonFromStatusLine(line));
    t->head_done_ = false;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t->head_done_ = true;
    }
  }
  return size * count;
}

size_t Transfer::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (t->request_.read_body) {
    t->response_.body.append(data, size * count);
  }
  return size * count;
}

Result<Response> Transfer::Finish(CURLcode code) {
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  // Once the head is in, the answer counts: the writers ignore a body cut short, and the
  // status decides what the exchange meant. A head cut short says nothing, though curl takes
  // a connection closed after the status line as a whole answer.
  if (status >= 200 && head_done_) {
    response_.status = static_cast<int>(status);
    response_.status_text = StatusText(response_.status, reason_);
    return std::move(response_);
  }
  if (!producer_error_.ok() && code == CURLE_ABORTED_BY_CALLBACK) {
    return producer_error_;
  }
  std::string message(error_);
  if (resend_refused_) {
    message = "connection closed before any answer; the request is not sent again";
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  if (message.empty() && code == CURLE_OK && status >= 200) {
    message = "connection closed inside the answer's head";
  }
  if (message.empty()) {
    message = code == CURLE_OK ? "no answer status received" : curl_easy_strerror(code);
  }
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Of(kTimeout, std::move(message));
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error::Of(kInvalidRequest, std::move(message));
    default:
      return Error::New(std::move(message));
  }
}

}  // namespace tp::httpclient
