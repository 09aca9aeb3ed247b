// The real tallyport binary against stand-ins for OpenSearch and Loki, called by curl as an
// agent would: answers, what reaches storage (to the byte), and the log lines of failures.
#include <time.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "lib/text/text.h"
#include "server/ingest/batch.h"
#include "server/ingest/testing/launch.h"
#include "server/ingest/testing/reference_bodies.h"
#include "tests/support/command.h"
#include "tests/support/event_gen.h"
#include "tests/support/process.h"
#include "tests/support/sink/agent_curl.h"
#include "tests/support/sink/raw_tls.h"
#include "tests/support/sink/sink.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cert.h"

namespace tp::ingest {
namespace {

namespace ts = tp::testing;
using std::chrono::milliseconds;
using ts::Protocol;
using testing::JsonString;

constexpr milliseconds kWait{20000};
constexpr std::string_view kInvalid = "invalid JSON: expected an array of event objects";

// The agents the server knows. The empty key is configured but can never be presented.
struct Agent {
  const char* key;
  const char* id;
  const char* os;
};
constexpr Agent kAgents[] = {
    {"key-one", "agent-1", "windows"},
    {"key-two", "agent-2", "windows-server"},
    {"spaced key", "agent-3", "windows"},
    {"", "nobody", "none"},
    // Agent ids that a URL path does not take as they are.
    {"key-space", "WS 0042", "windows"},
    {"key-delims", "a/b?c#d%e", "windows"},
    {"key-dots", "..", "windows"},
    {"key-kept", "win:host+1@x", "windows"},
};

std::string Auth(std::string_view key) { return "Authorization: Bearer " + std::string(key); }

// Today's date in UTC as an index suffix ("2024.03.01").
std::string UtcIndexDate() {
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d.%02d.%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday);
  return buf;
}

// The lines of an NDJSON body; each must end with a line feed.
std::vector<std::string> NdjsonLines(std::string_view body) {
  std::vector<std::string> lines;
  while (!body.empty()) {
    size_t end = body.find('\n');
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "last line has no line feed: " << body;
      lines.emplace_back(body);
      break;
    }
    lines.emplace_back(body.substr(0, end));
    body.remove_prefix(end + 1);
  }
  return lines;
}

json::Document ParseJson(std::string_view text) {
  auto doc = json::Document::Parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  return doc.ok() ? std::move(*doc) : json::Document();
}

std::string StringMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr ? std::string(m->AsString()) : "<missing>";
}

// An ingest time: RFC 3339 in UTC with "Z", a fraction of at most nine digits without
// trailing zeros, or none.
bool IsIngestTime(std::string_view t) {
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i) {
      if (i >= t.size() || t[i] < '0' || t[i] > '9') {
        return false;
      }
    }
    return true;
  };
  if (t.size() < 20 || !digits(0, 4) || t[4] != '-' || !digits(5, 2) || t[7] != '-' ||
      !digits(8, 2) || t[10] != 'T' || !digits(11, 2) || t[13] != ':' || !digits(14, 2) ||
      t[16] != ':' || !digits(17, 2) || t.back() != 'Z') {
    return false;
  }
  if (t.size() == 20) {
    return true;
  }
  size_t fraction = t.size() - 21;
  return t[19] == '.' && fraction >= 1 && fraction <= 9 && digits(20, fraction) &&
         t[t.size() - 2] != '0';
}

// The plain-text error answer: the message and a newline, two headers and no others.
void ExpectPlainText(const ts::CurlReply& r, int status, std::string_view message) {
  EXPECT_EQ(r.status, status) << r.error;
  EXPECT_EQ(r.body, std::string(message) + "\n");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.OwnHeaderNames(), (std::set<std::string>{"content-type", "x-content-type-options"}));
}

// 202 or 204: no body, no content type, nothing of our own.
void ExpectEmpty(const ts::CurlReply& r, int status) {
  EXPECT_EQ(r.status, status) << r.error;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.OwnHeaderNames(), std::set<std::string>{});
}

struct Settings {
  std::string opensearch_url;  // empty: the fixture's OpenSearch stand-in
  std::string loki_url;        // empty: no Loki
  std::string metrics_addr{};  // empty: not in the configuration
  bool expect_exit = false;    // the server is expected to end at start: do not wait for it
};

// One tallyport process with its own folder, certificate and OpenSearch stand-in.
class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = ts::MakeTestCert(dir_.path());
    os_ = NewSink();
    ASSERT_NE(os_, nullptr);
  }

  void TearDown() override {
    if (server_) {
      // No test here ends tallyport: one that ended by itself (a crash, or a sanitizer halting
      // on what it found) fails the test during which it ended.
      EXPECT_TRUE(server_->Running())
          << "tallyport ended during the test, status "
          << server_->WaitExit(milliseconds(0)).value_or(-2);
      server_->Kill();
      if (HasFailure()) {
        std::printf("tallyport stdout:\n%s\ntallyport stderr:\n%s\n", server_->Stdout().c_str(),
                    server_->Stderr().c_str());
      }
    }
  }

  static std::unique_ptr<ts::Sink> NewSink(bool listen = true) {
    ts::Sink::Options options;
    options.listen = listen;
    auto sink = ts::Sink::Start(options);
    EXPECT_TRUE(sink.ok()) << sink.error().message();
    return sink.ok() ? std::move(*sink) : nullptr;
  }

  // Writes the configuration, starts tallyport and waits until it answers.
  void Launch(Settings settings = {}) {
    auto port = ts::FreeLoopbackPort();
    ASSERT_TRUE(port.ok()) << port.error().message();
    port_ = *port;
    std::string keys;
    for (const Agent& a : kAgents) {
      keys += (keys.empty() ? "" : ",") + JsonString(a.key) + ":{\"agent_id\":" +
              JsonString(a.id) + ",\"os\":" + JsonString(a.os) + "}";
    }
    std::string config =
        "{\"listen_addr\":" + JsonString("127.0.0.1:" + std::to_string(port_)) +
        ",\"tls_cert\":" + JsonString(cert_.cert) + ",\"tls_key\":" + JsonString(cert_.key) +
        ",\"opensearch_url\":" +
        JsonString(settings.opensearch_url.empty() ? os_->Url() : settings.opensearch_url) +
        ",\"loki_url\":" + JsonString(settings.loki_url) +
        (settings.metrics_addr.empty() ? ""
                                       : ",\"metrics_addr\":" + JsonString(settings.metrics_addr)) +
        ",\"api_keys\":{" + keys + "}}";
    const std::string config_path = dir_.Write("config.json", config);
    auto child = ts::ChildProcess::Spawn({{TP_TALLYPORT_BIN, "-config", config_path},
                                          dir_.path(),
                                          dir_.File("stdout"),
                                          dir_.File("stderr")});
    ASSERT_TRUE(child.ok()) << child.error().message();
    server_ = std::move(*child);
    ASSERT_TRUE(server_->WaitForStdout("\n", kWait)) << server_->Stderr();
    if (settings.expect_exit) {
      return;
    }
    // The start-up line comes before the listener opens: ask until an answer comes.
    const Error listening = testing::AwaitListening(*server_, port_, cert_.cert, kWait);
    ASSERT_TRUE(listening.ok()) << listening.message();
  }

  ts::CurlReply Call(std::string method, std::string path, std::vector<std::string> headers,
                     std::optional<std::string> body) {
    ts::CurlCall call;
    call.method = std::move(method);
    call.url = "https://127.0.0.1:" + std::to_string(port_) + path;
    call.headers = std::move(headers);
    call.body = std::move(body);
    call.protocol = protocol_;
    call.ca_file = cert_.cert;
    ts::CurlReply reply = ts::CurlRequest(dir_.path(), call);
    EXPECT_EQ(reply.version, protocol_ == Protocol::kHttp2 ? "2" : "1.1") << reply.error;
    return reply;
  }

  ts::CurlReply PostEvents(std::string body, std::string_view key = "key-one") {
    return Call("POST", "/v1/events", {Auth(key)}, std::move(body));
  }

  ts::CurlReply PostHeartbeat(std::string_view key = "key-one") {
    return Call("POST", "/v1/heartbeat", {Auth(key)}, std::nullopt);
  }

  // The log messages written since `mark` (a length of the standard error seen before).
  std::vector<std::string> LogSince(size_t mark) const {
    std::string err = server_->Stderr();
    return ts::LogMessages(std::string_view(err).substr(std::min(mark, err.size())));
  }
  size_t LogMark() const { return server_->Stderr().size(); }

  ts::TempDir dir_;
  ts::CertFiles cert_;
  std::unique_ptr<ts::Sink> os_;
  std::unique_ptr<ts::ChildProcess> server_;
  uint16_t port_ = 0;
  Protocol protocol_ = Protocol::kHttp1;
};

class AgentApiTest : public E2E, public ::testing::WithParamInterface<Protocol> {
 protected:
  void SetUp() override {
    protocol_ = GetParam();
    E2E::SetUp();
  }
};

std::string ParamName(const ::testing::TestParamInfo<Protocol>& info) {
  return ts::ProtocolName(info.param);
}

INSTANTIATE_TEST_SUITE_P(Protocols, AgentApiTest,
                         ::testing::Values(Protocol::kHttp1, Protocol::kHttp2), ParamName);

// Every answer of the agent API, and how many storage requests each one cost.
TEST_P(AgentApiTest, AnswerTable) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  enum Kind { kPlain, kEmpty, kHealth, kRedirect };
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    int status;
    Kind kind;
    const char* message;
    size_t storage_requests;
    // Why the row holds for HTTP/1.1 only; nullptr: for both protocols.
    const char* http1_only = nullptr;
  } cases[] = {
      {"no key", "POST", "/v1/events", {}, "[]", 401, kPlain, "unauthorized", 0},
      {"lower-case bearer", "POST", "/v1/events", {"Authorization: bearer key-one"}, "[]", 401,
       kPlain, "unauthorized", 0},
      {"Bearer alone", "POST", "/v1/events", {"Authorization: Bearer "}, "[]", 401, kPlain,
       "unauthorized", 0,
       "a value ending in a blank is malformed in HTTP/2 (RFC 9113 8.2.1): the stream is "
       "reset before any handler runs"},
      {"Bearer without blank", "POST", "/v1/events", {"Authorization: Bearerkey-one"}, "[]", 401,
       kPlain, "unauthorized", 0},
      {"wrong key", "POST", "/v1/events", {Auth("nope")}, "[]", 401, kPlain, "unauthorized", 0},
      {"key in other case", "POST", "/v1/events", {Auth("KEY-ONE")}, "[]", 401, kPlain,
       "unauthorized", 0},
      {"key with an inner blank more", "POST", "/v1/events", {Auth(" key-one")}, "[]", 401,
       kPlain, "unauthorized", 0},
      {"basic scheme", "POST", "/v1/events", {"Authorization: Basic a2V5LW9uZQ=="}, "[]", 401,
       kPlain, "unauthorized", 0},
      {"second header ignored though good", "POST", "/v1/events", {Auth("nope"), Auth("key-one")},
       "[]", 401, kPlain, "unauthorized", 0},
      {"second header ignored though bad", "POST", "/v1/events", {Auth("key-one"), Auth("nope")},
       "[]", 202, kEmpty, nullptr, 1},
      {"key with a blank inside", "POST", "/v1/events", {Auth("spaced key")}, "[]", 202, kEmpty,
       nullptr, 1},
      {"GET with good key", "GET", "/v1/events", {Auth("key-one")}, std::nullopt, 405, kPlain,
       "method not allowed", 0},
      {"PUT with good key", "PUT", "/v1/events", {Auth("key-one")}, "[]", 405, kPlain,
       "method not allowed", 0},
      {"lower-case post", "post", "/v1/events", {Auth("key-one")}, "[]", 405, kPlain,
       "method not allowed", 0},
      {"GET with bad key", "GET", "/v1/events", {Auth("nope")}, std::nullopt, 401, kPlain,
       "unauthorized", 0},
      {"empty batch", "POST", "/v1/events", {Auth("key-one")}, "[]", 202, kEmpty, nullptr, 1},
      {"null batch", "POST", "/v1/events", {Auth("key-two")}, "null", 202, kEmpty, nullptr, 1},
      {"blank around empty batch", "POST", "/v1/events", {Auth("key-one")}, " \r\n[ ]\t", 202,
       kEmpty, nullptr, 1},
      {"query ignored", "POST", "/v1/events?pretty=1", {Auth("key-one")}, "[]", 202, kEmpty,
       nullptr, 1},
      {"heartbeat", "POST", "/v1/heartbeat", {Auth("key-one")}, std::nullopt, 204, kEmpty,
       nullptr, 1},
      {"heartbeat by GET", "GET", "/v1/heartbeat", {Auth("key-two")}, std::nullopt, 204, kEmpty,
       nullptr, 1},
      {"heartbeat body ignored", "DELETE", "/v1/heartbeat", {Auth("key-one")}, "not json", 204,
       kEmpty, nullptr, 1,
       "when a headers-only answer comes before curl 7.88 has sent its body, curl waits for the "
       "server's idle timeout (30 s) before it ends the exchange"},
      {"heartbeat without key", "POST", "/v1/heartbeat", {}, std::nullopt, 401, kPlain,
       "unauthorized", 0},
      {"heartbeat lower-case bearer", "GET", "/v1/heartbeat", {"Authorization: bearer key-one"},
       std::nullopt, 401, kPlain, "unauthorized", 0},
      {"health", "GET", "/v1/health", {}, std::nullopt, 200, kHealth, "ok", 0},
      {"health with bad key and body", "POST", "/v1/health", {Auth("nope")}, "[", 200, kHealth,
       "ok", 0},
      {"trailing slash", "POST", "/v1/events/", {Auth("key-one")}, "[]", 404, kPlain,
       "404 page not found", 0},
      {"upper-case V", "POST", "/V1/events", {Auth("key-one")}, "[]", 404, kPlain,
       "404 page not found", 0},
      {"root", "GET", "/", {}, std::nullopt, 404, kPlain, "404 page not found", 0},
      {"doubled slash", "GET", "/v1//health", {}, std::nullopt, 301, kRedirect, "/v1/health", 0},
      {"dot segment", "POST", "/v1/x/../events", {Auth("key-one")}, "[]", 301, kRedirect,
       "/v1/events", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.http1_only != nullptr && protocol_ != Protocol::kHttp1) {
      continue;
    }
    os_->Clear();
    ts::CurlReply r = Call(c.method, c.path, c.headers, c.body);
    switch (c.kind) {
      case kPlain:
        ExpectPlainText(r, c.status, c.message);
        break;
      case kEmpty:
        ExpectEmpty(r, c.status);
        break;
      case kHealth:
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "ok");
        EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
        break;
      case kRedirect:
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.Header("location"), c.message);
        break;
    }
    EXPECT_EQ(os_->Count(), c.storage_requests);
  }
  // Neither rejections nor successes are logged.
  EXPECT_EQ(server_->Stderr(), "");
}

TEST_P(AgentApiTest, BodiesThatAreNoArrayOfObjectsAreRejected) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  const char* bodies[] = {
      "",      "{}",     "[1]",     "[null]",   "[{},null]", "[{}] x", "[{}][]",
      "nul",   "[{}",    "\"[]\"", "[[]]",     "[{}, 2]",   "true",   "{\"a\":[]}",
      "[{},]", "[{\"a\"}]", "\xef\xbb\xbf[]",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    ExpectPlainText(PostEvents(body), 400, kInvalid);
  }
  ts::CurlReply nul = PostEvents(std::string("[{}]\0", 5));
  ExpectPlainText(nul, 400, kInvalid);
  EXPECT_EQ(os_->Count(), 0u);
  EXPECT_EQ(server_->Stderr(), "");
}

TEST_P(AgentApiTest, BodyOfTenMebibytesPassesOneByteMoreDoesNot) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  constexpr size_t kLimit = 10485760;
  const std::string head = "[{\"pad\":\"";
  const std::string tail = "\"}]";
  const std::string exact = head + std::string(kLimit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kLimit);

  ExpectEmpty(PostEvents(exact), 202);
  ASSERT_EQ(os_->Count(), 2u);
  std::vector<ts::SinkRequest> got = os_->Requests();
  EXPECT_EQ(got[0].Path(), "/_bulk");
  EXPECT_NE(got[0].body.find(std::string(kLimit - head.size() - tail.size(), 'x')),
            std::string::npos);

  os_->Clear();
  // Valid JSON, but one blank too long: the size is judged before the content.
  ExpectPlainText(PostEvents(exact + " "), 413, "batch too large");
  ExpectPlainText(PostEvents(std::string(12 << 20, '[')), 413, "batch too large");
  // A length declared too large is answered at once, without waiting for the body. (Over
  // HTTP/2 a length that the DATA frames do not match is the protocol's own stream error.)
  if (protocol_ == Protocol::kHttp1) {
    ExpectPlainText(Call("POST", "/v1/events", {Auth("key-one"), "Content-Length: 10737418240"},
                         "[{}]"),
                    413, "batch too large");
  }
  EXPECT_EQ(os_->Count(), 0u);
  EXPECT_EQ(server_->Stderr(), "");
}

// Fifty batches at once (fifty connections under HTTP/1.1, fifty streams of one connection
// under HTTP/2) each reach OpenSearch exactly once, whole.
TEST_P(AgentApiTest, ParallelBatchesArriveOnceEach) {
  ts::SinkReply slow = ts::BulkOk();
  slow.delay = milliseconds(20);  // keeps many batches in flight at the same time
  os_->SetReply("/_bulk", slow);
  ASSERT_NO_FATAL_FAILURE(Launch());
  constexpr int kBatches = 50;
  ts::ParallelPosts posts{"https://127.0.0.1:" + std::to_string(port_) + "/v1/events",
                          cert_.cert,
                          Auth("key-one"),
                          protocol_,
                          "%{http_code} %{http_version}\\n",
                          {}};
  for (int i = 0; i < kBatches; ++i) {
    std::string body = "[";
    for (int j = 0; j < 3; ++j) {
      body += (j ? "," : "") + std::string("{\"batch\":") + std::to_string(i) +
              ",\"seq\":" + std::to_string(j) + "}";
    }
    body += "]";
    posts.files.emplace_back(dir_.Write("batch" + std::to_string(i), body),
                             dir_.File("answer" + std::to_string(i)));
  }
  const std::string config_path = dir_.Write("curl.conf", ts::CurlParallelConfig(posts));
  ts::CommandResult run =
      ts::RunCommand("timeout 120 curl -sS -Z --parallel-max 50 -K " + ts::ShellQuote(config_path) +
                     " 2>" + ts::ShellQuote(dir_.File("curl-errors")));
  const std::string want = std::string("202 ") + (protocol_ == Protocol::kHttp2 ? "2" : "1.1");
  size_t ok = 0;
  for (size_t pos = 0; pos < run.output.size();) {
    size_t end = run.output.find('\n', pos);
    std::string line = run.output.substr(pos, end - pos);
    EXPECT_EQ(line, want);
    ok += line == want;
    pos = end == std::string::npos ? run.output.size() : end + 1;
  }
  EXPECT_EQ(ok, static_cast<size_t>(kBatches))
      << run.output << ts::ReadWholeFile(dir_.File("curl-errors"));

  std::map<int, int> seen;  // batch -> bulk requests that carried it
  size_t heartbeats = 0;
  for (const ts::SinkRequest& req : os_->Requests()) {
    if (req.method == "PUT") {
      ++heartbeats;
      continue;
    }
    std::vector<std::string> lines = NdjsonLines(req.body);
    ASSERT_EQ(lines.size(), 6u) << req.body;
    std::set<int> batches;
    for (size_t i = 1; i < lines.size(); i += 2) {
      json::Document doc = ParseJson(lines[i]);
      const json::Value* batch = doc.root().Find("batch");
      const json::Value* seq = doc.root().Find("seq");
      ASSERT_TRUE(batch != nullptr && seq != nullptr) << lines[i];
      batches.insert(static_cast<int>(batch->AsNumber()));
      EXPECT_EQ(seq->AsNumber(), static_cast<double>(i / 2));
    }
    ASSERT_EQ(batches.size(), 1u) << req.body;
    ++seen[*batches.begin()];
  }
  EXPECT_EQ(heartbeats, static_cast<size_t>(kBatches));
  ASSERT_EQ(seen.size(), static_cast<size_t>(kBatches));
  for (const auto& [batch, times] : seen) {
    EXPECT_EQ(times, 1) << "batch " << batch;
  }
  EXPECT_EQ(server_->Stderr(), "");
}

// Requests that curl will not send, and that the server answers before or while reading the
// body: a bad key or method with a body still on its way, malformed chunked framing.
TEST_F(E2E, RequestsWithBrokenBodies) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
    const char* message;
  } cases[] = {
      {"bad chunk size",
       "POST /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer key-one\r\n"
       "Transfer-Encoding: chunked\r\n\r\nzz\r\n[]\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "error reading body"},
      {"chunk longer than announced",
       "POST /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer key-one\r\n"
       "Transfer-Encoding: chunked\r\n\r\n1\r\n[]\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "error reading body"},
      {"bad key, body not yet sent",
       "POST /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nope\r\n"
       "Content-Length: 100\r\n\r\n[",
       "HTTP/1.1 401 Unauthorized", "unauthorized"},
      {"bad method, body not yet sent",
       "PATCH /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer key-one\r\n"
       "Content-Length: 100\r\n\r\n[",
       "HTTP/1.1 405 Method Not Allowed", "method not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ts::RawTlsExchange(port_, cert_.cert, c.request, /*half_close=*/false, kWait);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->substr(0, got->find("\r\n")), c.status_line) << *got;
    const std::string body = std::string(c.message) + "\n";
    EXPECT_TRUE(got->ends_with("\r\n\r\n" + body)) << *got;
    EXPECT_NE(got->find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(got->find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
  }
  EXPECT_EQ(os_->Count(), 0u);
  EXPECT_EQ(server_->Stderr(), "");
}

// A client that opens stream after stream and cancels each at once (rapid reset) has its
// connection ended (GOAWAY ENHANCE_YOUR_CALM) instead of making the server start handler after
// handler; other agents are served after it. Whatever the speeds, the flood outlasts what socket
// buffers hold, so only a server that ends the connection stops it short.
TEST_F(E2E, RapidResetEndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  const ts::CommandResult flood = ts::RunCommand(
      "timeout 60 python3 " + ts::ShellQuote(TP_ATTACK_CLIENT) +
      " rapidreset -addr 127.0.0.1:" + std::to_string(port_) +
      " -n 200000 -seconds 20 -key key-one");
  ASSERT_EQ(flood.status, 0) << flood.output;
  // The server ended the connection long before the client's 200,000 streams (12 MB of frames,
  // more than socket buffers hold, so the server must have read and refused them). Its GOAWAY
  // is often lost: the close with the flood still unread resets the connection.
  EXPECT_EQ(flood.output.find(" stopped=limit"), std::string::npos) << flood.output;
  EXPECT_EQ(flood.output.find(" sent=200000 "), std::string::npos) << flood.output;
  EXPECT_EQ(os_->Count(), 0u);
  EXPECT_EQ(PostEvents(R"([{"a":1}])").status, 202);
  EXPECT_EQ(os_->Count(), 2u);  // the batch and the heartbeat
}

// An agent that stops sending in the middle of its body (closing its sending half) but still
// listens gets 400 "error reading body".
TEST_F(E2E, BodyCutShortByTheAgent) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  auto got = ts::RawTlsExchange(port_, cert_.cert,
                                "POST /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                                "key-one\r\nContent-Length: 100\r\n\r\n[{\"a\":1},",
                                /*half_close=*/true, kWait);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->substr(0, got->find("\r\n")), "HTTP/1.1 400 Bad Request") << *got;
  EXPECT_TRUE(got->ends_with("\r\n\r\nerror reading body\n")) << *got;
  EXPECT_EQ(os_->Count(), 0u);
  EXPECT_EQ(server_->Stderr(), "");
}

// An empty batch writes no events anywhere, but still the caller's heartbeat.
TEST_F(E2E, EmptyBatchWritesOnlyTheHeartbeat) {
  auto loki = NewSink();
  ASSERT_NE(loki, nullptr);
  ASSERT_NO_FATAL_FAILURE(Launch({"", loki->Url()}));
  for (const char* body : {"[]", "null", " null\n", "[ ]"}) {
    SCOPED_TRACE(body);
    os_->Clear();
    ExpectEmpty(PostEvents(body, "key-two"), 202);
    std::vector<ts::SinkRequest> got = os_->Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "PUT");
    EXPECT_EQ(got[0].target, "/agent-heartbeat/_doc/agent-2");
  }
  EXPECT_EQ(loki->Count(), 0u);
  EXPECT_EQ(server_->Stderr(), "");
}

// Each event gets the identity of the key; "@timestamp" is added only where it is missing,
// with one ingest time for the whole request, which the heartbeat shares.
TEST_F(E2E, EventsAreStampedWithIdentityAndIngestTime) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  const std::string day_before = UtcIndexDate();
  ExpectEmpty(PostEvents(R"([
      {"msg":"a"},
      {"msg":"b","agent.id":"spoof","agent.os":"spoof-os","@timestamp":null},
      {"msg":"c","@timestamp":12.5},
      {"msg":"d","@timestamp":"yesterday at noon"},
      {"msg":"e","agent":{"id":"inner","os":"inner-os"},"agent.id":7},
      {"msg":"f","@timestamp":"2024-03-01T23:30:00-05:00"},
      {"msg":"g","@timestamp":""}])",
                         "key-two"),
              202);
  const std::string day_after = UtcIndexDate();

  std::vector<ts::SinkRequest> got = os_->Requests();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].target, "/_bulk");
  ASSERT_EQ(got[1].target, "/agent-heartbeat/_doc/agent-2");
  std::vector<std::string> lines = NdjsonLines(got[0].body);
  ASSERT_EQ(lines.size(), 14u) << got[0].body;

  json::Document beat = ParseJson(got[1].body);
  const std::string ingest = StringMember(beat.root(), "last_seen");
  EXPECT_TRUE(IsIngestTime(ingest)) << ingest;
  EXPECT_EQ(got[1].body, "{\"@timestamp\":\"" + ingest +
                             "\",\"agent.id\":\"agent-2\",\"agent.os\":\"windows-server\","
                             "\"last_seen\":\"" + ingest + "\"}");
  const std::string ingest_day =
      ingest.substr(0, 4) + "." + ingest.substr(5, 2) + "." + ingest.substr(8, 2);

  struct Want {
    const char* msg;
    std::string timestamp;  // the "@timestamp" member as written
    std::string index;      // empty: today's UTC index
  } wants[] = {
      {"a", JsonString(ingest), "events-" + ingest_day},
      {"b", "null", ""},
      {"c", "12.5", ""},
      {"d", "\"yesterday at noon\"", ""},
      {"e", JsonString(ingest), "events-" + ingest_day},
      {"f", "\"2024-03-01T23:30:00-05:00\"", "events-2024.03.01"},
      {"g", "\"\"", ""},
  };
  for (size_t i = 0; i < std::size(wants); ++i) {
    const Want& w = wants[i];
    SCOPED_TRACE(w.msg);
    const std::string& line = lines[2 * i + 1];
    EXPECT_TRUE(line.starts_with("{\"@timestamp\":" + w.timestamp + ",")) << line;
    json::Document doc = ParseJson(line);
    EXPECT_EQ(StringMember(doc.root(), "msg"), w.msg);
    EXPECT_EQ(StringMember(doc.root(), "agent.id"), "agent-2");
    EXPECT_EQ(StringMember(doc.root(), "agent.os"), "windows-server");
    json::Document action = ParseJson(lines[2 * i]);
    const json::Value* index = action.root().Find("index");
    ASSERT_NE(index, nullptr) << lines[2 * i];
    const std::string name = StringMember(*index, "_index");
    if (!w.index.empty()) {
      EXPECT_EQ(name, w.index);
    } else {
      EXPECT_TRUE(name == "events-" + day_before || name == "events-" + day_after) << name;
    }
  }
  // The identity an event's "agent" object claims is dropped; the stamp alone says it.
  EXPECT_NE(lines[9].find(",\"agent\":{},\"agent.id\":\"agent-2\","), std::string::npos)
      << lines[9];
  EXPECT_EQ(server_->Stderr(), "");
}

// The bulk request to the byte: method, path, headers, action and document lines, key order,
// escapes, number forms, text that is not UTF-8.
TEST_F(E2E, BulkRequestBytes) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  const std::string batch =
      "[{\"z\":1e21,\"a\":\"<&>\\u2028\\u2029\",\"m\":1.5e-7,\"n\":100000000000000000000,"
      "\"@timestamp\":\"2024-03-01T12:00:00Z\","
      "\"u\":\"h\xc3\xa9llo \\ud83d\\ude00 \xf0\x9f\x98\x80\","
      "\"bad\":\"\xff\xfe ok\",\"lone\":\"\\ud800\",\"ctl\":\"\\u0001\\t\\n\\\"\\\\/\","
      "\"big\":12345678901234567890,\"p53\":9007199254740993,\"small\":0.000001,"
      "\"tiny\":1e-7,\"Channel\":\"Security\",\"Z\":true,\"arr\":[1,\"x\",null,{\"k\":\"v\","
      "\"b\":2.50}],\"dup\":1,\"dup\":2,\"agent.id\":\"x\"},"
      "{\"@timestamp\":\"2024-03-02T00:00:00.120Z\",\"i\":-0.5}]";
  ExpectEmpty(PostEvents(batch), 202);
  std::vector<ts::SinkRequest> got = os_->Requests();
  ASSERT_EQ(got.size(), 2u);
  const ts::SinkRequest& bulk = got[0];
  EXPECT_EQ(bulk.method, "POST");
  EXPECT_EQ(bulk.target, "/_bulk");
  EXPECT_EQ(bulk.Header("content-type"), "application/x-ndjson");
  std::set<std::string> names;
  for (const auto& [name, value] : bulk.headers) {
    names.insert(text::LowerAscii(name));
  }
  EXPECT_EQ(names, (std::set<std::string>{"host", "content-length", "content-type"}));
  EXPECT_EQ(bulk.body,
            "{\"index\":{\"_index\":\"events-2024.03.01\"}}\n"
            "{\"@timestamp\":\"2024-03-01T12:00:00Z\",\"Channel\":\"Security\",\"Z\":true,"
            "\"a\":\"\\u003c\\u0026\\u003e\\u2028\\u2029\",\"agent.id\":\"agent-1\","
            "\"agent.os\":\"windows\",\"arr\":[1,\"x\",null,{\"b\":2.5,\"k\":\"v\"}],"
            "\"bad\":\"\xef\xbf\xbd\xef\xbf\xbd ok\",\"big\":12345678901234567000,"
            "\"ctl\":\"\\u0001\\t\\n\\\"\\\\/\",\"dup\":2,\"lone\":\"\xef\xbf\xbd\","
            "\"m\":1.5e-7,\"n\":100000000000000000000,\"p53\":9007199254740992,"
            "\"small\":0.000001,\"tiny\":1e-7,"
            "\"u\":\"h\xc3\xa9llo \xf0\x9f\x98\x80 \xf0\x9f\x98\x80\",\"z\":1e+21}\n"
            "{\"index\":{\"_index\":\"events-2024.03.02\"}}\n"
            "{\"@timestamp\":\"2024-03-02T00:00:00.120Z\",\"agent.id\":\"agent-1\","
            "\"agent.os\":\"windows\",\"i\":-0.5}\n");

  const ts::SinkRequest& beat = got[1];
  EXPECT_EQ(beat.method, "PUT");
  EXPECT_EQ(beat.target, "/agent-heartbeat/_doc/agent-1");
  EXPECT_EQ(beat.Header("content-type"), "application/json");
}

// An event cannot claim another identity through an "agent" object, which OpenSearch reads as
// the same field as the stamped "agent.id": its "id" and "os" go, everything else stays, in the
// bulk body and in the Loki push alike.
TEST_F(E2E, AgentObjectCannotContradictTheStamp) {
  auto loki = NewSink();
  ASSERT_NE(loki, nullptr);
  ASSERT_NO_FATAL_FAILURE(Launch({"", loki->Url()}));
  const std::string ts = "\"@timestamp\":\"2024-03-01T12:00:00Z\"";
  const std::string stamp = "\"agent.id\":\"agent-1\",\"agent.os\":\"windows\"";
  struct Case {
    std::string event;     // members after "@timestamp"
    std::string document;  // the document line between "@timestamp" and the stamp
  } cases[] = {
      {R"("agent":{"id":"someone-else","os":"linux","name":"n","ID":"kept","ver":{"id":1}})",
       R"("agent":{"ID":"kept","name":"n","ver":{"id":1}},)"},
      {R"("agent":{"os":"only"})", R"("agent":{},)"},
      {R"("agent":{})", R"("agent":{},)"},
      {R"("agent":"someone-else")", R"("agent":"someone-else",)"},
      {R"("agent":["id"])", R"("agent":["id"],)"},
      {R"("Agent":{"id":"x"})", R"("Agent":{"id":"x"},)"},
      {R"("agent":{"id":"a"},"agent":{"id":"b","n":2})", R"("agent":{"n":2},)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    os_->Clear();
    loki->Clear();
    ExpectEmpty(PostEvents("[{" + ts + "," + c.event + "}]"), 202);
    std::vector<ts::SinkRequest> got = os_->Requests();
    ASSERT_EQ(got.size(), 2u);
    const std::string document = "{" + ts + "," + c.document + stamp + "}";
    EXPECT_EQ(got[0].body,
              "{\"index\":{\"_index\":\"events-2024.03.01\"}}\n" + document + "\n");
    std::vector<ts::SinkRequest> pushed = loki->Requests();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_NE(pushed[0].body.find(JsonString(document)), std::string::npos) << pushed[0].body;
  }
}

TEST_F(E2E, IndexDayIsTheDateWrittenInTheTimestamp) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  struct Case {
    const char* timestamp;  // JSON text of "@timestamp"
    const char* index;      // nullptr: today's UTC date
  } cases[] = {
      {"\"2024-03-01T23:30:00-05:00\"", "events-2024.03.01"},
      {"\"2024-03-01T23:30:00.123456789Z\"", "events-2024.03.01"},
      {"\"2024-03-02T00:30:00+14:00\"", "events-2024.03.02"},
      {"\"2024-03-01T10:00:00,5Z\"", "events-2024.03.01"},
      {"\"2024-02-29T10:00:00.1234567891234Z\"", "events-2024.02.29"},
      {"\"1999-12-31T23:59:59+00:00\"", "events-1999.12.31"},
      {"\"2024-02-30T10:00:00Z\"", nullptr},
      {"\"2023-02-29T10:00:00Z\"", nullptr},
      {"\"2024-03-01T24:00:00Z\"", nullptr},
      {"\"2024-03-01T10:00:00\"", nullptr},
      {"\"2024-03-01 10:00:00Z\"", nullptr},
      {"\"2024-03-01\"", nullptr},
      {"1709251200", nullptr},
      {"[\"2024-03-01T10:00:00Z\"]", nullptr},
  };
  std::string batch = "[";
  for (const Case& c : cases) {
    batch += (batch.size() > 1 ? "," : "") + std::string("{\"@timestamp\":") + c.timestamp + "}";
  }
  batch += "]";
  const std::string day_before = UtcIndexDate();
  ExpectEmpty(PostEvents(batch), 202);
  const std::string day_after = UtcIndexDate();
  std::vector<ts::SinkRequest> got = os_->Requests();
  ASSERT_FALSE(got.empty());
  std::vector<std::string> lines = NdjsonLines(got[0].body);
  ASSERT_EQ(lines.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].timestamp);
    const std::string& action = lines[2 * i];
    if (cases[i].index != nullptr) {
      EXPECT_EQ(action, "{\"index\":{\"_index\":\"" + std::string(cases[i].index) + "\"}}");
    } else {
      EXPECT_TRUE(action == "{\"index\":{\"_index\":\"events-" + day_before + "\"}}" ||
                  action == "{\"index\":{\"_index\":\"events-" + day_after + "\"}}")
          << action;
    }
  }
}

// The base URLs are used exactly as written: nothing is added or removed.
TEST_F(E2E, BaseUrlsAreUsedAsWritten) {
  auto loki = NewSink();
  ASSERT_NE(loki, nullptr);
  os_->SetReply("/search/_bulk", ts::BulkOk());
  os_->SetReply("/search/agent-heartbeat/_doc/", ts::DocCreated());
  ASSERT_NO_FATAL_FAILURE(Launch({os_->Url() + "/", loki->Url() + "/"}));
  ExpectEmpty(PostEvents(R"([{"a":1}])"), 202);
  std::vector<ts::SinkRequest> got = os_->Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "//_bulk");
  EXPECT_EQ(got[1].target, "//agent-heartbeat/_doc/agent-1");
  ASSERT_EQ(loki->Count(), 1u);
  EXPECT_EQ(loki->Requests()[0].target, "//loki/api/v1/push");
  server_->Kill();

  os_->Clear();
  ASSERT_NO_FATAL_FAILURE(Launch({os_->Url() + "/search", ""}));
  ExpectEmpty(PostEvents(R"([{"a":1}])"), 202);
  got = os_->Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/search/_bulk");
  EXPECT_EQ(got[1].target, "/search/agent-heartbeat/_doc/agent-1");
}

ts::SinkReply Reply(int status, std::string reason, std::string body) {
  ts::SinkReply r;
  r.status = status;
  r.reason = std::move(reason);
  r.body = std::move(body);
  return r;
}

// What OpenSearch answers to the bulk request decides the agent's answer; a failure is logged
// and stops the request before Loki and the heartbeat.
TEST_F(E2E, BulkAnswersDecideTheOutcome) {
  auto loki = NewSink();
  ASSERT_NE(loki, nullptr);
  ASSERT_NO_FATAL_FAILURE(Launch({"", loki->Url()}));
  const std::string b500(500, 'e');
  const std::string b501 = b500 + "Z";
  const std::string errors_long =
      "{\"errors\":true,\"items\":[\"" + std::string(1100, 'i') + "\"]}";
  const std::string kFail = "bulk index failed for agent agent-1: ";
  struct Case {
    const char* name;
    ts::SinkReply answer;
    std::string log;  // the whole line; empty: none and the batch is accepted
  } cases[] = {
      {"500", Reply(500, "Internal Server Error", "boom"),
       kFail + "opensearch _bulk returned 500 Internal Server Error: boom"},
      {"own reason phrase", Reply(500, "Kaputt", "{\"error\":\"x\"}"),
       kFail + "opensearch _bulk returned 500 Kaputt: {\"error\":\"x\"}"},
      {"no reason phrase", Reply(503, "", ""),
       kFail + "opensearch _bulk returned 503 Service Unavailable: "},
      {"redirect", Reply(300, "Multiple Choices", "x"),
       kFail + "opensearch _bulk returned 300 Multiple Choices: x"},
      {"body of 500 bytes", Reply(400, "Bad Request", b500),
       kFail + "opensearch _bulk returned 400 Bad Request: " + b500},
      {"body of 501 bytes", Reply(400, "Bad Request", b501),
       kFail + "opensearch _bulk returned 400 Bad Request: " + b500 + "...(truncated)"},
      {"per-item errors", Reply(200, "OK", R"({"took":3,"errors":true,"items":[]})"),
       kFail + R"(opensearch _bulk reported per-item errors: {"took":3,"errors":true,"items":[]})"},
      {"per-item errors, name in capitals", Reply(200, "OK", R"({"ERRORS":true})"),
       kFail + R"(opensearch _bulk reported per-item errors: {"ERRORS":true})"},
      {"per-item errors, long answer", Reply(201, "Created", errors_long),
       kFail + "opensearch _bulk reported per-item errors: " + errors_long.substr(0, 1000) +
           "...(truncated)"},
      {"no errors", Reply(200, "OK", R"({"errors":false})"), ""},
      {"errors not a boolean", Reply(200, "OK", R"({"errors":"true"})"), ""},
      {"errors missing", Reply(200, "OK", R"({"took":1})"), ""},
      {"JSON that is not a record", Reply(200, "OK", "[]"), ""},
      // A success status says nothing when the answer is not OpenSearch's: a proxy's login
      // page or an empty body must not pass for stored events.
      {"answer not JSON", Reply(200, "OK", "<html>"),
       kFail + "opensearch _bulk returned 200 OK with an answer that is not JSON: <html>"},
      {"HTML page of 501 bytes", Reply(200, "OK", "<html>" + b501.substr(6)),
       kFail + "opensearch _bulk returned 200 OK with an answer that is not JSON: <html>" +
           b500.substr(6) + "...(truncated)"},
      {"empty answer", Reply(204, "No Content", ""),
       kFail + "opensearch _bulk returned 204 No Content with an answer that is not JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os_->SetReply("/_bulk", c.answer);
    os_->Clear();
    loki->Clear();
    const size_t mark = LogMark();
    ts::CurlReply r = PostEvents(R"([{"a":1},{"b":2}])");
    std::vector<std::string> log = LogSince(mark);
    std::vector<ts::SinkRequest> got = os_->Requests();
    if (c.log.empty()) {
      ExpectEmpty(r, 202);
      EXPECT_TRUE(log.empty());
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[1].method, "PUT");
      EXPECT_EQ(loki->Count(), 1u);
      continue;
    }
    ExpectPlainText(r, 502, "indexing error");
    EXPECT_EQ(log, std::vector<std::string>{c.log});
    ASSERT_EQ(got.size(), 1u) << "no heartbeat after a failed bulk request";
    EXPECT_EQ(got[0].target, "/_bulk");
    EXPECT_EQ(loki->Count(), 0u) << "no Loki push after a failed bulk request";
  }
}

// The agent id is one path segment of the heartbeat document's address, whatever it holds.
TEST_F(E2E, HeartbeatPathEscapesTheAgentId) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  struct Case {
    const char* key;
    const char* target;
  } cases[] = {
      {"key-space", "/agent-heartbeat/_doc/WS%200042"},
      {"key-delims", "/agent-heartbeat/_doc/a%2Fb%3Fc%23d%25e"},
      {"key-dots", "/agent-heartbeat/_doc/%2E%2E"},
      {"key-kept", "/agent-heartbeat/_doc/win:host+1@x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    for (bool events : {false, true}) {
      os_->Clear();
      ts::CurlReply r = events ? PostEvents(R"([{"a":1}])", c.key) : PostHeartbeat(c.key);
      EXPECT_EQ(r.status, events ? 202 : 204) << r.body;
      std::vector<ts::SinkRequest> got = os_->Requests();
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back().method, "PUT");
      EXPECT_EQ(got.back().target, c.target);
    }
  }
  EXPECT_EQ(server_->Stderr(), "");
}

// The heartbeat's own path reports a failed upsert; the events path does not.
TEST_F(E2E, HeartbeatAnswersDecideOnlyTheHeartbeatPath) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  const std::string kFail = "heartbeat upsert failed for agent agent-2: ";
  struct Case {
    const char* name;
    ts::SinkReply answer;
    std::string log;  // empty: stored
  } cases[] = {
      {"201", ts::DocCreated(), ""},
      {"200", Reply(200, "OK", R"({"result":"updated"})"), ""},
      {"299", Reply(299, "Odd", "whatever"), ""},
      {"404", Reply(404, "Not Found", R"({"error":"no index"})"),
       kFail + R"(opensearch heartbeat upsert returned 404 Not Found: {"error":"no index"})"},
      {"long body", Reply(500, "Internal Server Error", std::string(600, 'h')),
       kFail + "opensearch heartbeat upsert returned 500 Internal Server Error: " +
           std::string(500, 'h') + "...(truncated)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os_->SetReply(std::string(ts::kDocPath), c.answer);
    os_->Clear();
    size_t mark = LogMark();
    ts::CurlReply r = PostHeartbeat("key-two");
    std::vector<std::string> log = LogSince(mark);
    ASSERT_EQ(os_->Count(), 1u);
    const ts::SinkRequest put = os_->Requests()[0];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, "/agent-heartbeat/_doc/agent-2");
    EXPECT_EQ(put.Header("content-type"), "application/json");
    json::Document doc = ParseJson(put.body);
    const std::string t = StringMember(doc.root(), "@timestamp");
    EXPECT_TRUE(IsIngestTime(t)) << t;
    EXPECT_EQ(put.body, "{\"@timestamp\":\"" + t +
                            "\",\"agent.id\":\"agent-2\",\"agent.os\":\"windows-server\","
                            "\"last_seen\":\"" + t + "\"}");
    if (c.log.empty()) {
      ExpectEmpty(r, 204);
      EXPECT_TRUE(log.empty());
    } else {
      ExpectPlainText(r, 502, "storage error");
      EXPECT_EQ(log, std::vector<std::string>{c.log});
    }

    // Through the events path the same failure is silent and the batch is accepted.
    os_->Clear();
    mark = LogMark();
    ExpectEmpty(PostEvents(R"([{"a":1}])", "key-two"), 202);
    EXPECT_TRUE(LogSince(mark).empty());
    EXPECT_EQ(os_->Count(), 2u);
  }
}

// User information in the OpenSearch URL becomes Basic authentication; its password shows
// neither in the start-up line nor in log lines.
TEST_F(E2E, PasswordInTheUrlIsSentButNeverShown) {
  const std::string url = "http://user:secret@" + os_->Address();
  ASSERT_NO_FATAL_FAILURE(Launch({url, ""}));
  EXPECT_EQ(ts::LogMessages(server_->Stdout(), "[tallyport] "),
            std::vector<std::string>{"listening on 127.0.0.1:" + std::to_string(port_) +
                                     " (TLS), " + std::to_string(std::size(kAgents)) +
                                     " agent key(s) configured, opensearch=http://user:xxxxx@" +
                                     os_->Address()});
  ExpectEmpty(PostEvents(R"([{"a":1}])"), 202);
  std::vector<ts::SinkRequest> got = os_->Requests();
  ASSERT_EQ(got.size(), 2u);
  for (const ts::SinkRequest& req : got) {
    EXPECT_EQ(req.Header("authorization"), "Basic dXNlcjpzZWNyZXQ=") << req.target;
  }

  os_->Stop();
  ExpectPlainText(PostEvents(R"([{"a":1}])"), 502, "indexing error");
  ExpectPlainText(PostHeartbeat(), 502, "storage error");
  const std::string err = server_->Stderr();
  EXPECT_EQ(ts::LogMessages(err).size(), 2u) << err;
  EXPECT_EQ(err.find("secret"), std::string::npos) << err;
}

TEST_F(E2E, UnreachableOpenSearch) {
  auto nobody = NewSink(/*listen=*/false);
  ASSERT_NE(nobody, nullptr);
  ASSERT_NO_FATAL_FAILURE(Launch({nobody->Url(), ""}));

  size_t mark = LogMark();
  ExpectPlainText(PostEvents(R"([{"a":1}])"), 502, "indexing error");
  std::vector<std::string> log = LogSince(mark);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("bulk index failed for agent agent-1: opensearch _bulk request: "))
      << log[0];

  mark = LogMark();
  ExpectPlainText(PostHeartbeat(), 502, "storage error");
  log = LogSince(mark);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with(
      "heartbeat upsert failed for agent agent-1: opensearch heartbeat upsert: "))
      << log[0];

  // Health says only that the process serves; an empty batch needs no bulk request and its
  // failed heartbeat is silent.
  mark = LogMark();
  ts::CurlReply health = Call("GET", "/v1/health", {}, std::nullopt);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  ExpectEmpty(PostEvents("[]"), 202);
  EXPECT_TRUE(LogSince(mark).empty());
}

std::string LokiStream(const char* channel,
                       std::vector<std::pair<std::string, std::string>> values) {
  std::string s = "{\"stream\":{\"agent_id\":\"agent-1\",\"agent_os\":\"windows\",\"channel\":" +
                  JsonString(channel) + "},\"values\":[";
  for (size_t i = 0; i < values.size(); ++i) {
    s += (i ? "," : "") + std::string("[") + JsonString(values[i].first) + "," +
         JsonString(values[i].second) + "]";
  }
  return s + "]}";
}

// The push groups a batch into streams by agent, OS and channel, orders each stream's values
// by their timestamp texts, and carries the very document lines of the bulk request.
TEST_F(E2E, LokiPushCarriesTheBulkLinesInStreams) {
  auto loki = NewSink();
  ASSERT_NE(loki, nullptr);
  ASSERT_NO_FATAL_FAILURE(Launch({"", loki->Url()}));
  ExpectEmpty(PostEvents(R"([
      {"n":1,"Channel":"Security","@timestamp":"2024-03-01T12:00:00+02:00","t":"<x>"},
      {"n":2,"Channel":"System","@timestamp":"2024-03-01T09:00:00Z"},
      {"n":3,"Channel":"Security","@timestamp":"2024-03-01T09:30:00.5Z"},
      {"n":4,"@timestamp":"2024-03-01T08:00:00Z"},
      {"n":5,"Channel":7,"@timestamp":"2024-03-01T08:00:01Z"},
      {"n":6,"Channel":"","@timestamp":"2001-09-09T01:46:39Z"}])"),
              202);
  std::vector<ts::SinkRequest> bulk = os_->Requests();
  ASSERT_EQ(bulk.size(), 2u);
  std::vector<std::string> lines = NdjsonLines(bulk[0].body);
  ASSERT_EQ(lines.size(), 12u);
  auto line = [&](int n) { return lines[2 * (n - 1) + 1]; };

  ASSERT_EQ(loki->Count(), 1u);
  const ts::SinkRequest push = loki->Requests()[0];
  EXPECT_EQ(push.method, "POST");
  EXPECT_EQ(push.target, "/loki/api/v1/push");
  EXPECT_EQ(push.Header("content-type"), "application/json");

  std::vector<std::string> streams = {
      LokiStream("Security", {{"1709285400500000000", line(3)}, {"1709287200000000000", line(1)}}),
      LokiStream("System", {{"1709283600000000000", line(2)}}),
      // Texts compare as texts: the 18-digit one sorts last.
      LokiStream("unknown", {{"1709280000000000000", line(4)},
                             {"1709280001000000000", line(5)},
                             {"999999999000000000", line(6)}}),
  };
  std::sort(streams.begin(), streams.end());
  bool matched = false;
  do {  // the order of the streams is free
    std::string body = "{\"streams\":[" + streams[0] + "," + streams[1] + "," + streams[2] + "]}";
    matched = matched || body == push.body;
  } while (std::next_permutation(streams.begin(), streams.end()));
  EXPECT_TRUE(matched) << push.body;
  EXPECT_EQ(server_->Stderr(), "");
}

// A batch of more text than those whose bodies are built whole: both bodies go out as they
// are made (chunked, of no declared length), the same bytes as the plain way makes them.
TEST_F(E2E, LargeBatchBodiesAreSentAsTheyAreMade) {
  auto loki = NewSink();
  ASSERT_NE(loki, nullptr);
  ASSERT_NO_FATAL_FAILURE(Launch({"", loki->Url()}));
  // Every generated event has a "@timestamp" of its own: the ingest time writes nothing.
  const std::string text = testsupport::MakeEventBatch(1500, 11);
  ASSERT_GT(text.size(), size_t{1} << 20);
  ExpectEmpty(PostEvents(text), 202);

  auto doc = json::Document::Parse(text);
  ASSERT_TRUE(doc.ok());
  const AgentKey agent{"agent-1", "windows"};
  reference::StampBatch(*doc, StampFor(*doc, agent, doc->String("2000-01-01T00:00:00Z")));
  const std::span<const json::Value> events = BatchEvents(*doc);
  const EncodedBatch want = reference::EncodeStamped("events", events, WallClock::now());
  const std::string want_push = reference::LokiPushStamped(events, want.lines, WallClock::now());

  std::vector<ts::SinkRequest> got = os_->Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method + " " + got[0].target, "POST /_bulk");
  EXPECT_EQ(got[0].Header("transfer-encoding"), "chunked");
  EXPECT_EQ(got[0].Header("content-length"), std::nullopt);
  EXPECT_TRUE(got[0].body == *want.body) << got[0].body.size() << " of " << want.body->size();
  EXPECT_EQ(got[1].method + " " + got[1].target, "PUT /agent-heartbeat/_doc/agent-1");
  ASSERT_EQ(loki->Count(), 1u);
  const ts::SinkRequest push = loki->Requests()[0];
  EXPECT_EQ(push.Header("transfer-encoding"), "chunked");
  EXPECT_TRUE(push.body == want_push) << push.body.size() << " of " << want_push.size();
  EXPECT_EQ(server_->Stderr(), "");
}

// One base URL for both stores: bulk, then push, then heartbeat, one after the other.
TEST_F(E2E, StorageRequestsComeInOrder) {
  ASSERT_NO_FATAL_FAILURE(Launch({"", os_->Url()}));
  ExpectEmpty(PostEvents(R"([{"a":1}])"), 202);
  std::vector<ts::SinkRequest> got = os_->Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method + " " + got[0].target, "POST /_bulk");
  EXPECT_EQ(got[1].method + " " + got[1].target, "POST /loki/api/v1/push");
  EXPECT_EQ(got[2].method + " " + got[2].target, "PUT /agent-heartbeat/_doc/agent-1");
}

ts::SinkReply HangUp() {
  ts::SinkReply r;
  r.close_without_answer = true;
  return r;
}

// A store that reads the request and closes the connection without an answer: the writer's
// "request" failure, with the same consequences as an error status. Each store is reached
// here on a fresh connection.
TEST_F(E2E, StoreHangingUpIsARequestFailure) {
  auto loki = NewSink();
  ASSERT_NE(loki, nullptr);
  os_->SetReply("/_bulk", HangUp());
  os_->SetReply(std::string(ts::kDocPath), HangUp());
  loki->SetReply(std::string(ts::kPushPath), HangUp());
  ASSERT_NO_FATAL_FAILURE(Launch({"", loki->Url()}));

  size_t mark = LogMark();
  ExpectPlainText(PostHeartbeat(), 502, "storage error");
  std::vector<std::string> log = LogSince(mark);
  ASSERT_EQ(log.size(), 1u);
  const std::string beat_fail =
      "heartbeat upsert failed for agent agent-1: opensearch heartbeat upsert: ";
  EXPECT_TRUE(log[0].starts_with(beat_fail)) << log[0];
  EXPECT_GT(log[0].size(), beat_fail.size()) << "the cause is missing";

  os_->Clear();
  mark = LogMark();
  ExpectPlainText(PostEvents(R"([{"a":1}])"), 502, "indexing error");
  log = LogSince(mark);
  ASSERT_EQ(log.size(), 1u);
  const std::string bulk_fail = "bulk index failed for agent agent-1: opensearch _bulk request: ";
  EXPECT_TRUE(log[0].starts_with(bulk_fail)) << log[0];
  EXPECT_GT(log[0].size(), bulk_fail.size()) << "the cause is missing";
  ASSERT_EQ(os_->Count(), 1u);
  EXPECT_EQ(loki->Count(), 0u);

  // With OpenSearch well again, only the push fails, and the batch is accepted.
  os_->SetReply("/_bulk", ts::BulkOk());
  os_->SetReply(std::string(ts::kDocPath), ts::DocCreated());
  os_->Clear();
  mark = LogMark();
  ExpectEmpty(PostEvents(R"([{"a":1}])"), 202);
  log = LogSince(mark);
  ASSERT_EQ(log.size(), 1u);
  const std::string push_fail = "loki push failed for agent agent-1: loki push request: ";
  EXPECT_TRUE(log[0].starts_with(push_fail)) << log[0];
  EXPECT_GT(log[0].size(), push_fail.size()) << "the cause is missing";
  EXPECT_EQ(loki->Count(), 1u);
  EXPECT_EQ(os_->Count(), 2u);
}

// Each storage call is one request: a store that hangs up on a kept-alive connection does not
// get the request a second time.
TEST_F(E2E, StorageRequestsAreNeverRepeated) {
  auto loki = NewSink();
  ASSERT_NE(loki, nullptr);
  ASSERT_NO_FATAL_FAILURE(Launch({"", loki->Url()}));
  struct Case {
    const char* name;
    ts::Sink* sink;
    std::string prefix;
    bool heartbeat_call;  // true: POST /v1/heartbeat; false: a batch
  } cases[] = {
      {"bulk", os_.get(), "/_bulk", false},
      {"heartbeat", os_.get(), std::string(ts::kDocPath), true},
      {"push", loki.get(), std::string(ts::kPushPath), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful call first leaves a connection to reuse.
    ExpectEmpty(PostEvents(R"([{"a":1}])"), 202);
    ts::SinkReply normal = c.prefix == "/_bulk"              ? ts::BulkOk()
                           : c.prefix == ts::kDocPath ? ts::DocCreated()
                                                               : ts::PushOk();
    c.sink->SetReply(c.prefix, HangUp());
    os_->Clear();
    loki->Clear();
    if (c.heartbeat_call) {
      PostHeartbeat();
    } else {
      PostEvents(R"([{"a":1}])");
    }
    size_t seen = 0;
    for (const ts::SinkRequest& req : c.sink->Requests()) {
      seen += req.Path().starts_with(c.prefix);
    }
    EXPECT_EQ(seen, 1u);
    c.sink->SetReply(c.prefix, normal);
  }
}

// A failed push is logged and changes nothing else.
TEST_F(E2E, LokiFailuresAreOnlyLogged) {
  auto loki = NewSink();
  ASSERT_NE(loki, nullptr);
  ASSERT_NO_FATAL_FAILURE(Launch({"", loki->Url()}));
  const std::string kFail = "loki push failed for agent agent-1: ";
  struct Case {
    const char* name;
    ts::SinkReply answer;
    std::string log;  // empty: none
  } cases[] = {
      {"204", ts::PushOk(), ""},
      {"200 with a body", Reply(200, "OK", "fine"), ""},
      {"400", Reply(400, "Bad Request", "entry out of order"),
       kFail + "loki push returned 400 Bad Request"},
      {"500 with own phrase", Reply(500, "Ingester Down", "details"),
       kFail + "loki push returned 500 Ingester Down"},
      {"429 without phrase", Reply(429, "", "slow down"),
       kFail + "loki push returned 429 Too Many Requests"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loki->SetReply(std::string(ts::kPushPath), c.answer);
    os_->Clear();
    loki->Clear();
    const size_t mark = LogMark();
    ExpectEmpty(PostEvents(R"([{"a":1}])"), 202);
    std::vector<std::string> log = LogSince(mark);
    EXPECT_EQ(loki->Count(), 1u);
    EXPECT_EQ(os_->Count(), 2u) << "bulk and heartbeat happen whatever Loki says";
    if (c.log.empty()) {
      EXPECT_TRUE(log.empty());
    } else {
      EXPECT_EQ(log, std::vector<std::string>{c.log});
    }
  }

  // Loki gone altogether.
  loki->Stop();
  os_->Clear();
  const size_t mark = LogMark();
  ExpectEmpty(PostEvents(R"([{"a":1}])"), 202);
  std::vector<std::string> log = LogSince(mark);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with(kFail + "loki push request: ")) << log[0];
  EXPECT_EQ(os_->Count(), 2u);
}

// The metrics listener: plain HTTP on metrics_addr, read with curl.
class MetricsE2E : public E2E {
 protected:
  void LaunchWithMetrics() {
    auto port = ts::FreeLoopbackPort();
    ASSERT_TRUE(port.ok()) << port.error().message();
    metrics_base_ = "http://127.0.0.1:" + std::to_string(*port);
    Settings settings;
    settings.metrics_addr = "127.0.0.1:" + std::to_string(*port);
    ASSERT_NO_FATAL_FAILURE(Launch(settings));
  }

  // GET on the metrics listener: "<status> <body>".
  std::string Get(const std::string& path) {
    auto r = ts::RunCommand("timeout 20 curl -sS -w ' %{http_code}' " +
                            ts::ShellQuote(metrics_base_ + path) + " 2>&1");
    const std::size_t blank = r.output.rfind(' ');
    return r.output.substr(blank + 1) + " " + r.output.substr(0, blank);
  }

  std::string Scrape() {
    std::string got = Get("/metrics");
    EXPECT_TRUE(got.starts_with("200 ")) << got;
    return got.substr(4);
  }

  // The value of `series` (name and labels as written) in `text`; "-" when absent.
  static std::string Value(const std::string& text, const std::string& series) {
    std::size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) {
      return "-";
    }
    at += series.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
  }

  std::string metrics_base_;
};

TEST_F(MetricsE2E, CountsWhatTheAgentsSeeAndReadinessFollowsTheBulkCalls) {
  ASSERT_NO_FATAL_FAILURE(LaunchWithMetrics());
  EXPECT_EQ(Get("/ready"), "200 ready\n");
  EXPECT_EQ(Get("/nothing"), "404 404 page not found\n");
  EXPECT_EQ(Get("/metrics/"), "404 404 page not found\n");
  // The agent listener has no such path.
  ExpectPlainText(Call("GET", "/metrics", {}, std::nullopt), 404, "404 page not found");

  const std::string good1 = R"([{"a":1},{"b":2},{"c":3}])";
  const std::string good2 = R"([{"d":4},{"e":5}])";
  const std::string bad = R"({"not":"an array"})";
  ExpectEmpty(PostEvents(good1), 202);
  ExpectEmpty(PostEvents(good2, "key-two"), 202);
  ExpectPlainText(PostEvents(good1, "nope"), 401, "unauthorized");
  ExpectPlainText(PostEvents(bad), 400, kInvalid);
  ExpectEmpty(PostHeartbeat(), 204);
  protocol_ = Protocol::kHttp2;
  ExpectEmpty(PostEvents("[]"), 202);
  protocol_ = Protocol::kHttp1;
  // Plain HTTP on the TLS port: a failed handshake.
  auto plain = ts::RunCommand("timeout 10 curl -sS http://127.0.0.1:" + std::to_string(port_) +
                              "/v1/health 2>&1");
  EXPECT_NE(plain.status, 0);

  std::string m = Scrape();
  const std::string events = "{route=\"/v1/events\"";
  EXPECT_EQ(Value(m, "tallyport_http_requests_total" + events + ",code=\"202\"}"), "3");
  EXPECT_EQ(Value(m, "tallyport_http_requests_total" + events + ",code=\"401\"}"), "1");
  EXPECT_EQ(Value(m, "tallyport_http_requests_total" + events + ",code=\"400\"}"), "1");
  EXPECT_EQ(Value(m, "tallyport_http_requests_total{route=\"/v1/heartbeat\",code=\"204\"}"), "1");
  EXPECT_EQ(Value(m, "tallyport_http_requests_total{route=\"other\",code=\"404\"}"), "1");
  EXPECT_EQ(Value(m, "tallyport_http_request_duration_seconds_count" + events + "}"), "5");
  EXPECT_EQ(Value(m, "tallyport_http_requests_in_flight"), "0");
  EXPECT_EQ(Value(m, "tallyport_batches_received_total"), "3");
  EXPECT_EQ(Value(m, "tallyport_events_received_total"), "5");
  EXPECT_EQ(Value(m, "tallyport_batches_stored_total"), "3");
  EXPECT_EQ(Value(m, "tallyport_events_stored_total"), "5");
  // Bodies read: the two good ones, the undecodable one and "[]"; the 401's is never read.
  EXPECT_EQ(Value(m, "tallyport_http_request_body_bytes_total"),
            std::to_string(good1.size() + good2.size() + bad.size() + 2));
  const std::string bulk = "tallyport_storage_requests_total{target=\"bulk\"";
  EXPECT_EQ(Value(m, bulk + ",outcome=\"ok\"}"), "3");
  EXPECT_EQ(Value(m, bulk + ",outcome=\"error\"}"), "0");
  EXPECT_EQ(Value(m, "tallyport_storage_requests_total{target=\"heartbeat\",outcome=\"ok\"}"),
            "4");
  EXPECT_EQ(Value(m, "tallyport_storage_requests_total{target=\"loki\",outcome=\"ok\"}"), "0");
  EXPECT_EQ(Value(m, "tallyport_storage_request_duration_seconds_count{target=\"bulk\"}"), "3");
  EXPECT_EQ(Value(m, "tallyport_tls_handshake_failures_total"), "1");
  EXPECT_NE(Value(m, "tallyport_http_connections_open{protocol=\"h1\"}"), "-");
  EXPECT_NE(Value(m, "tallyport_http_connections_open{protocol=\"h2\"}"), "-");
  EXPECT_EQ(Value(m, "tallyport_build_info{version=\"" TP_VERSION_TEXT "\"}"), "1");
  auto end = ts::RunCommand("date -u -d \"$(openssl x509 -enddate -noout -in " +
                            ts::ShellQuote(cert_.cert) + " | cut -d= -f2)\" +%s");
  EXPECT_EQ(Value(m, "tallyport_tls_certificate_expiry_timestamp_seconds") + "\n", end.output);
  for (const char* process : {"process_resident_memory_bytes", "process_cpu_seconds_total",
                              "process_open_fds", "process_start_time_seconds"}) {
    EXPECT_NE(Value(m, process), "-") << process;
  }
  // No label value comes from a request: no key, agent id or raw path.
  for (const char* secret : {"key-one", "agent-1", "nope", "/metrics\""}) {
    EXPECT_EQ(m.find(secret), std::string::npos) << secret;
  }

  // OpenSearch fails: /ready turns 503 at the third failed bulk call in a row, and back at
  // the next one that succeeds.
  os_->SetReply("/_bulk", ts::Reply(500, "Internal Server Error", R"({"error":"down"})"));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(Get("/ready"), "200 ready\n") << i;
    ExpectPlainText(PostEvents(good2), 502, "indexing error");
  }
  EXPECT_EQ(Get("/ready"), "503 not ready\n");
  ExpectEmpty(PostHeartbeat(), 204);  // heartbeats do not count
  EXPECT_EQ(Get("/ready"), "503 not ready\n");
  m = Scrape();
  EXPECT_EQ(Value(m, bulk + ",outcome=\"error\"}"), "3");
  EXPECT_EQ(Value(m, "tallyport_http_requests_total" + events + ",code=\"502\"}"), "3");
  EXPECT_EQ(Value(m, "tallyport_batches_received_total"), "6");
  EXPECT_EQ(Value(m, "tallyport_batches_stored_total"), "3");
  EXPECT_EQ(Value(m, "tallyport_events_stored_total"), "5");
  os_->SetReply("/_bulk", ts::BulkOk());
  ExpectEmpty(PostEvents(good2), 202);
  EXPECT_EQ(Get("/ready"), "200 ready\n");
  EXPECT_EQ(Value(Scrape(), "tallyport_events_stored_total"), "7");
}

// The exposition as Prometheus's own Python client parses it: every family typed, the
// histograms whole.
TEST_F(MetricsE2E, ExpositionParsesWithThePrometheusClient) {
  ASSERT_NO_FATAL_FAILURE(LaunchWithMetrics());
  ExpectEmpty(PostEvents(R"([{"a":1},{"b":2}])"), 202);
  const std::string path = dir_.Write("scrape.txt", Scrape());
  const std::string script = dir_.Write("parse.py", R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for f in text_string_to_metric_families(open(sys.argv[1]).read()):
    if f.name.startswith("tallyport_events") or f.name == "tallyport_http_request_duration_seconds":
        for s in f.samples:
            if s.name.endswith(("_total", "_count")) or s.labels.get("le") == "+Inf":
                route = s.labels.get("route", "")
                if route in ("", "/v1/events"):
                    print(f.type, s.name, s.labels.get("le", ""), int(s.value))
    elif f.name.startswith("process_") or f.name == "tallyport_build_info":
        print(f.type, f.name, len(f.samples))
)");
  // Debian's python3, which python3-prometheus-client installs into.
  auto r = ts::RunCommand("timeout 20 /usr/bin/python3 " + ts::ShellQuote(script) + " " +
                          ts::ShellQuote(path) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output,
            "histogram tallyport_http_request_duration_seconds_count  1\n"
            "histogram tallyport_http_request_duration_seconds_bucket +Inf 1\n"
            "counter tallyport_events_received_total  2\n"
            "counter tallyport_events_stored_total  2\n"
            "gauge tallyport_build_info 1\n"
            "gauge process_resident_memory_bytes 1\n"
            "counter process_cpu_seconds 1\n"
            "gauge process_open_fds 1\n"
            "gauge process_start_time_seconds 1\n");
}

// A metrics_addr that cannot be listened on ends the start like a bad listen_addr.
TEST_F(E2E, BadMetricsAddressEndsTheStart) {
  auto taken = NewSink();
  ASSERT_NE(taken, nullptr);
  struct Case {
    std::string address;
    std::string message;
  } cases[] = {
      {"localhost", "metrics_addr: listen tcp localhost: missing port in address"},
      {"127.0.0.1:70000",
       "metrics_addr: listen tcp 127.0.0.1:70000: invalid port \"70000\" (a port is a number "
       "from 0 to 65535)"},
      {taken->Address(), "metrics_addr: listen tcp " + taken->Address() + ": bind: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Settings settings;
    settings.metrics_addr = c.address;
    settings.expect_exit = true;
    ASSERT_NO_FATAL_FAILURE(Launch(settings));
    EXPECT_EQ(server_->WaitExit(kWait), 1);
    std::vector<std::string> log = ts::LogMessages(server_->Stderr());
    ASSERT_EQ(log.size(), 1u) << server_->Stderr();
    EXPECT_TRUE(log[0].starts_with("server exited: " + c.message)) << log[0];
    server_.reset();
  }
}

}  // namespace
}  // namespace tp::ingest
