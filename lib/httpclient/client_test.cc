/*
 * Tests Client end to end against a loopback HTTP server that records each request and answers as
 * the test's handler says. They cover the exact bytes sent, how status and body map into results,
 * connection reuse, time limits, failures that must not resend, proxies taken from the
 * environment, produced bodies, cancellation, destruction and which context completes a request.
 * The fixture runs the client and the awaiting coroutines on a two-thread pool and starts each
 * Do() on its own coroutine. It hands each result back through a future that the test thread waits
 * on for at most kBound.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/httpclient/httpclient.h"
#include "lib/text/text.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cert.h"

namespace tp::httpclient {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using tp::testing::Answer;
using tp::testing::LoopbackHttpServer;
using tp::testing::RecordedRequest;

// Every wait in these tests ends after this long; a correct client finishes far sooner.
constexpr milliseconds kBound{30000};

// The proxy variables curl reads. They are cleared for every test, so that a developer's own
// proxy settings never send loopback requests elsewhere, and restored afterwards.
class ProxyEnvironment {
 public:
  // Saves each variable that is set and then clears it, so the test starts with no proxy
  // configured.
  ProxyEnvironment() {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) {
        saved_[name] = value;
      }
      unsetenv(name);
    }
  }
  // Unsets every name first, so a value Set() during the object's life is dropped, then puts back
  // only what the constructor saved.
  ~ProxyEnvironment() {
    for (const char* name : kNames) {
      unsetenv(name);
    }
    for (const auto& [name, value] : saved_) {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  void Set(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // Both cases of each name are listed, since curl treats them differently, as
  // ProxyComesFromTheEnvironment checks.
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                           "no_proxy", "NO_PROXY"};
  std::map<std::string, std::string> saved_;
};

// Runs the client and the awaiting coroutines on two threads, so that completions cross
// threads as they do in the server, while the test thread only waits, always with a bound.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = LoopbackHttpServer::Start(); }

  // On failure the EXPECT records the message and nullptr is returned, which each test's ASSERT_NE
  // then stops at.
  std::unique_ptr<Client> NewClient(milliseconds timeout = kBound) {
    auto client = Client::New(pool_.get_executor(), timeout);
    EXPECT_TRUE(client.ok()) << client.error().message();
    return client.ok() ? std::move(*client) : nullptr;
  }

  // Starts one Do() on its own coroutine; `cancel`, when given, is bound to that coroutine.
  std::future<Result<Response>> Start(Client& client, Request request,
                                      asio::cancellation_slot cancel = {}) {
    // The promise is shared with the coroutine, which may finish after this frame returns. The
    // client is captured by reference and must outlive the request. A default-constructed slot is
    // unconnected, so no cancellation reaches the coroutine.
    auto promise = std::make_shared<std::promise<Result<Response>>>();
    auto future = promise->get_future();
    asio::co_spawn(
        pool_,
        [&client, request = std::move(request), promise]() mutable -> asio::awaitable<void> {
          promise->set_value(co_await client.Do(std::move(request)));
        },
        asio::bind_cancellation_slot(cancel, asio::detached));
    return future;
  }

  // Bounded, so a hung client fails the test instead of blocking it; the error then stands as the
  // result.
  static Result<Response> Wait(std::future<Result<Response>>& future) {
    if (future.wait_for(kBound) != std::future_status::ready) {
      return Error::New("test: no result within the bound");
    }
    return future.get();
  }

  Result<Response> Fetch(Client& client, Request request) {
    auto future = Start(client, std::move(request));
    return Wait(future);
  }

  // A POST to the loopback server with a JSON content type, and "{}" as the body unless one is
  // given.
  Request Post(std::string path, std::string body = "{}") {
    return Request{"POST", server_->Url() + path, {{"Content-Type", "application/json"}},
                   std::move(body)};
  }

  // Declared before the pool, so the environment is cleared before the pool's threads start and
  // restored only after the pool, destroyed earlier, has joined them.
  ProxyEnvironment env_;
  asio::thread_pool pool_{2};
  std::unique_ptr<LoopbackHttpServer> server_;
};

// Lower-cased so the sets compare header names whatever their case.
std::set<std::string> HeaderNames(const RecordedRequest& r) {
  std::set<std::string> names;
  for (const auto& [name, value] : r.headers) {
    names.insert(text::LowerAscii(name));
  }
  return names;
}

// The byte at `offset` of a produced body: no two neighbouring pieces look alike.
char PatternByte(size_t offset) { return static_cast<char>('a' + (offset * 7 + offset / 4093) % 26); }

// The whole body a PatternProducer makes for `size`, used to compare with what arrived. Offsets 0
// to 3 give "ahov", and the offset / 4093 term shifts the 26-byte cycle by one every 4093 bytes.
std::string PatternText(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    text[i] = PatternByte(i);
  }
  return text;
}

// A body of `size` pattern bytes in pieces of `piece` bytes, written into one buffer that each
// call overwrites, as the server's producers do. `fail_at`: the offset at which Next() fails
// instead. `on_next`, when set, sees how much was produced before each call.
class PatternProducer : public BodyProducer {
 public:
  PatternProducer(size_t size, size_t piece, std::optional<size_t> fail_at = std::nullopt)
      : size_(size), piece_(piece), fail_at_(fail_at) {}

  std::function<void(size_t produced)> on_next;

  // Each call writes the next min(piece, remaining) bytes into buffer_, so the returned view lasts
  // only until the next call. Once offset_ reaches size_ it returns an empty view.
  Result<std::string_view> Next() override {
    if (on_next) {
      on_next(offset_);
    }
    // Checked before producing. With fail_at at 200 KiB and 64 KiB pieces, the calls at 0, 64, 128
    // and 192 KiB succeed, and the fifth, at 256 KiB, fails.
    if (fail_at_ && offset_ >= *fail_at_) {
      return Error::New("producer gave up");
    }
    const size_t n = std::min(piece_, size_ - offset_);
    buffer_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      buffer_[i] = PatternByte(offset_ + i);
    }
    offset_ += n;
    return std::string_view(buffer_);
  }

 private:
  size_t size_;
  size_t piece_;
  std::optional<size_t> fail_at_;
  size_t offset_ = 0;
  std::string buffer_;
};

// Each path is appended to the server's URL, and the recorded request must carry exactly the
// listed header names: the client adds nothing beyond Host and, when there is a body,
// Content-Length.
TEST_F(ClientTest, SendsTheRequestAsGivenAndNothingElse) {
  struct Case {
    std::string name;
    Request request;
    std::set<std::string> want_headers;
  };
  // Twenty bytes: "line one\n" (9), a NUL (1) and "line two\r\n" (10). The explicit length keeps
  // the NUL and everything after it.
  const std::string binary("line one\n\0line two\r\n", 20);
  std::vector<Case> cases = {
      {"post ndjson",
       {"POST", "/_bulk", {{"Content-Type", "application/x-ndjson"}}, "{\"a\":1}\n{\"b\":2}\n"},
       {"host", "content-type", "content-length"}},
      {"put json",
       {"PUT", "/agent-heartbeat/_doc/a1", {{"Content-Type", "application/json"}}, "{\"x\":1}"},
       {"host", "content-type", "content-length"}},
      {"binary body is sent whole", {"POST", "/bin", {}, binary}, {"host", "content-length"}},
      {"empty post", {"POST", "/empty", {}, ""}, {"host", "content-length"}},
      {"get", {"GET", "/status?pretty", {}, ""}, {"host"}},
      {"delete", {"DELETE", "/idx", {}, ""}, {"host"}},
      {"caller's accept is kept",
       {"GET", "/", {{"Accept", "application/json"}, {"X-Empty", ""}}, ""},
       {"host", "accept", "x-empty"}},
  };
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = c.request;
    std::string path = request.url;
    request.url = server_->Url() + path;
    // Counting before and after shows that this case added exactly one request.
    size_t before = server_->Requests().size();
    auto result = Fetch(*client, request);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->status, 200);
    auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const RecordedRequest& got = requests.back();
    EXPECT_EQ(got.method, c.request.method);
    EXPECT_EQ(got.target, path);
    EXPECT_EQ(got.body, c.request.body);
    EXPECT_EQ(HeaderNames(got), c.want_headers);
    for (const auto& [name, value] : c.request.headers) {
      EXPECT_EQ(got.Header(name), value) << name;
    }
    // Only cases that expect the header check its value, so the empty POST must send 0.
    if (c.want_headers.count("content-length") != 0) {
      EXPECT_EQ(got.Header("Content-Length"), std::to_string(c.request.body.size()));
    }
  }
}

// With an empty reason phrase the expected text is the standard one for 404 and just the number
// for 299. A given phrase, even one with a comma, is kept as sent.
TEST_F(ClientTest, StatusTextAndBodyComeFromTheAnswer) {
  struct Case {
    int status;
    std::string reason;
    std::string want_text;
  };
  const Case cases[] = {
      {418, "Teapot Here", "418 Teapot Here"},
      {400, "Bad Request", "400 Bad Request"},
      {201, "Created", "201 Created"},
      {404, "", "404 Not Found"},
      {299, "", "299"},
      {503, "Busy, try later", "503 Busy, try later"},
  };
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_text);
    // The handler captures c by reference, and it is replaced before the loop moves on to the next
    // case.
    server_->SetHandler([&](const RecordedRequest&) {
      Answer a;
      a.status = c.status;
      a.reason = c.reason;
      a.body = "body of " + c.want_text;
      return a;
    });
    auto result = Fetch(*client, Post("/x"));
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->status_text, c.want_text);
    EXPECT_EQ(result->body, "body of " + c.want_text);
  }
}

TEST_F(ClientTest, ConnectionIsReusedWhetherOrNotTheBodyIsRead) {
  server_->SetHandler([](const RecordedRequest&) {
    Answer a;
    a.body = std::string(200 * 1024, 'b');
    return a;
  });
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  // With read_body false the body comes back empty, yet the next request still goes over the same
  // connection, as the counts below show.
  for (bool read_body : {true, false, false, true}) {
    SCOPED_TRACE(read_body);
    Request request = Post("/r");
    request.read_body = read_body;
    auto result = Fetch(*client, request);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body.size(), read_body ? 200u * 1024 : 0u);
  }
  // One connection for all four requests, and each recorded request names connection 1.
  EXPECT_EQ(server_->Connections(), 1);
  for (const RecordedRequest& r : server_->Requests()) {
    EXPECT_EQ(r.connection, 1);
  }
}

// A writer's load comes in waves: the connections a wave opened stay for the next, however
// few requests ran in between.
TEST_F(ClientTest, ConnectionsOutliveALull) {
  // Twenty-four requests held 100 ms each overlap, so the first wave opens several connections.
  // Twenty-four is below the client's idle limit of 256, so all of them can stay open.
  constexpr int kWave = 24;
  server_->SetHandler([](const RecordedRequest&) {
    Answer a;
    a.delay = milliseconds(100);
    return a;
  });
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  auto wave = [&](int n) {
    std::vector<std::future<Result<Response>>> futures;
    for (int i = 0; i < n; ++i) {
      futures.push_back(Start(*client, Post("/w")));
    }
    for (auto& f : futures) {
      auto result = Wait(f);
      ASSERT_TRUE(result.ok()) << result.error().message();
    }
  };
  wave(kWave);
  const int opened = server_->Connections();
  EXPECT_GT(opened, 1);
  // A single request between the waves is the lull; the second full wave must open no new
  // connection.
  wave(1);
  wave(kWave);
  EXPECT_EQ(server_->Connections(), opened);
}

TEST_F(ClientTest, TimeLimitWithoutAnswerIsATimeoutError) {
  server_->SetHandler([](const RecordedRequest&) {
    Answer a;
    a.delay = milliseconds(20000);
    return a;
  });
  // A 300 ms limit against a 20 s delay. The error must be of kind kTimeout and say "timed out".
  auto client = NewClient(milliseconds(300));
  ASSERT_NE(client, nullptr);
  auto result = Fetch(*client, Post("/slow"));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(kTimeout)) << result.error().message();
  EXPECT_THAT(result.error().message(), HasSubstr("timed out"));
}

// An answer whose head never ended is no answer: its status line alone must not pass for a
// success.
TEST_F(ClientTest, HeadCutShortIsAFailure) {
  // The head is 38 bytes. Cut 9 ends after "HTTP/1.1 ", 17 right after the status line, 30 inside
  // the Content-Length line, and 36 just before the blank line that ends the head.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
  for (size_t cut : {size_t{9}, size_t{17}, size_t{30}, head.size() - 2}) {
    SCOPED_TRACE(head.substr(0, cut));
    server_->SetHandler([cut](const RecordedRequest&) {
      Answer a;
      a.body = "{}";
      a.head_only = cut;
      return a;
    });
    auto client = NewClient();
    ASSERT_NE(client, nullptr);
    auto result = Fetch(*client, Post("/cut"));
    // If a cut head was taken as an answer, its status text is printed.
    ASSERT_FALSE(result.ok()) << result->status_text;
  }
}

// send_only of 12 matches "partial body", the first 12 bytes of the answer. The 300 ms limit then
// expires mid-body, and the 400 with those bytes is returned as a result, not an error.
TEST_F(ClientTest, TimeLimitDuringTheBodyKeepsTheAnswerSoFar) {
  server_->SetHandler([](const RecordedRequest&) {
    Answer a;
    a.status = 400;
    a.reason = "Bad Request";
    a.body = "partial body that never ends";
    a.send_only = 12;
    return a;
  });
  auto client = NewClient(milliseconds(300));
  ASSERT_NE(client, nullptr);
  auto result = Fetch(*client, Post("/stall"));
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->status, 400);
  EXPECT_EQ(result->status_text, "400 Bad Request");
  EXPECT_EQ(result->body, "partial body");
}

// A kept-alive connection that closes after taking a request, before any answer, may have
// delivered it: the request fails and is never sent again, however small or large its body,
// and whether it was held whole or made as it was sent.
TEST_F(ClientTest, ARequestIsNeverSentTwice) {
  struct Case {
    size_t size;
    bool produced;
  };
  // Held bodies from 2 bytes to 300 KiB, and produced ones just over and three times
  // kWholeBodyLimit, which go out chunked as ProducedBodiesGoOutWholeOrAsTheyAreMade shows.
  for (Case c : {Case{2, false}, Case{40 * 1024, false}, Case{300 * 1024, false},
                 Case{kWholeBodyLimit + 1, true}, Case{3 * kWholeBodyLimit, true}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.produced ? " produced" : ""));
    server_->ClearRequests();
    server_->SetHandler([](const RecordedRequest& r) {
      Answer a;
      a.close_without_answer = r.target == "/drop";
      return a;
    });
    auto client = NewClient();
    ASSERT_NE(client, nullptr);
    // The first request opens the connection that /drop then finds kept alive.
    auto first = Fetch(*client, Post("/first"));
    ASSERT_TRUE(first.ok()) << first.error().message();
    // A produced request leaves the body empty and sets the producer instead.
    Request drop = Post("/drop", c.produced ? "" : std::string(c.size, 'x'));
    if (c.produced) {
      drop.producer = std::make_shared<PatternProducer>(c.size, 64 * 1024);
    }
    auto dropped = Fetch(*client, std::move(drop));
    ASSERT_FALSE(dropped.ok());
    EXPECT_THAT(dropped.error().message(), HasSubstr("not sent again"));
    auto after = Fetch(*client, Post("/after"));
    ASSERT_TRUE(after.ok()) << after.error().message();
    std::vector<std::string> targets;
    for (const RecordedRequest& r : server_->Requests()) {
      targets.push_back(r.target);
    }
    // Exactly three recorded requests, in order: /drop reached the server once, and the client
    // still worked for /after.
    EXPECT_THAT(targets, ::testing::ElementsAre("/first", "/drop", "/after"));
  }
}

// Failures before any answer: a refused connection, a peer that closes without answering, and a
// name that does not resolve. None may be reported as a timeout or as an invalid request, and each
// must carry a message.
TEST_F(ClientTest, NoAnswerIsAnErrorThatIsNotATimeout) {
  server_->SetHandler([](const RecordedRequest&) {
    Answer a;
    a.close_without_answer = true;
    return a;
  });
  struct Case {
    std::string name;
    std::string url;
  };
  // The .invalid domain is reserved and never resolves.
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(tp::testing::UnusedLoopbackPort()) + "/"},
      {"hang-up", server_->Url() + "/"},
      {"unknown host", "http://no-such-host.invalid/"},
  };
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Fetch(*client, Request{"POST", c.url, {}, "{}"});
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.error().Is(kTimeout)) << result.error().message();
    EXPECT_FALSE(result.error().Is(kInvalidRequest)) << result.error().message();
    EXPECT_FALSE(result.error().message().empty());
  }
}

TEST_F(ClientTest, UserInformationInTheUrlIsSentAsBasicAuthentication) {
  struct Case {
    std::string userinfo;
    std::optional<std::string> want;
  };
  // An empty userinfo must send no Authorization header, which the nullopt case expects. The
  // escaped password checks that %40 and %3A are undone before the credentials are encoded.
  const Case cases[] = {
      {"user:pass@", "Basic dXNlcjpwYXNz"},
      {"admin:p%40ss%3Aword@", "Basic YWRtaW46cEBzczp3b3Jk"},  // admin:p@ss:word
      {"", std::nullopt},
  };
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userinfo);
    std::string url = "http://" + c.userinfo + "127.0.0.1:" + std::to_string(server_->Port());
    auto result = Fetch(*client, Request{"POST", url + "/_bulk", {}, "x"});
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(server_->Requests().back().Header("Authorization"), c.want);
  }
}

// curl takes the proxy for http:// only from lower-case http_proxy (and from all_proxy); the
// upper-case HTTP_PROXY is ignored on purpose, because CGI programs see a client's "Proxy:"
// request header under that name.
TEST_F(ClientTest, ProxyComesFromTheEnvironment) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;  // "@" stands for the proxy's URL
    bool proxied;
  };
  const Case cases[] = {
      {"http_proxy", {{"http_proxy", "@"}}, true},
      {"ALL_PROXY", {{"ALL_PROXY", "@"}}, true},
      {"HTTP_PROXY is ignored", {{"HTTP_PROXY", "@"}}, false},
      {"https_proxy is for https only", {{"https_proxy", "@"}}, false},
      {"no_proxy wins", {{"http_proxy", "@"}, {"no_proxy", "127.0.0.1"}}, false},
      {"none", {}, false},
  };
  // A second loopback server acts as the proxy and answers every request itself, so the body tells
  // whether a request went through it.
  auto proxy = LoopbackHttpServer::Start();
  proxy->SetHandler([](const RecordedRequest&) {
    Answer a;
    a.body = "from proxy";
    return a;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The nested object starts with nothing to save, since the fixture already cleared the
    // variables, so its destructor only unsets the case's values.
    ProxyEnvironment env;
    for (const auto& [name, value] : c.env) {
      env.Set(name, value == "@" ? proxy->Url() : value);
    }
    // A new client per case: an open connection would be reused whatever the environment.
    auto client = NewClient();
    ASSERT_NE(client, nullptr);
    size_t proxied_before = proxy->Requests().size();
    size_t direct_before = server_->Requests().size();
    auto result = Fetch(*client, Post("/via?x=1"));
    ASSERT_TRUE(result.ok()) << result.error().message();
    if (c.proxied) {
      EXPECT_EQ(result->body, "from proxy");
      ASSERT_EQ(proxy->Requests().size(), proxied_before + 1);
      // Through a proxy the target is the whole URL, not just the path.
      EXPECT_EQ(proxy->Requests().back().target, server_->Url() + "/via?x=1");
      EXPECT_EQ(server_->Requests().size(), direct_before);
    } else {
      EXPECT_EQ(proxy->Requests().size(), proxied_before);
      ASSERT_EQ(server_->Requests().size(), direct_before + 1);
      EXPECT_EQ(server_->Requests().back().target, "/via?x=1");
    }
  }
}

TEST_F(ClientTest, ManyConcurrentRequestsEachGetTheirOwnAnswer) {
  // Bodies numbered 0 to 199 come back echoed, so each future must hold its own request's answer.
  // The 20 ms delay keeps many of them in flight at once.
  constexpr int kRequests = 200;
  server_->SetHandler([](const RecordedRequest& r) {
    Answer a;
    a.body = "echo " + r.body;
    a.delay = milliseconds(20);
    return a;
  });
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  std::vector<std::future<Result<Response>>> futures;
  for (int i = 0; i < kRequests; ++i) {
    futures.push_back(Start(*client, Post("/c", "request " + std::to_string(i))));
  }
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    auto result = Wait(futures[static_cast<size_t>(i)]);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->body, "echo request " + std::to_string(i));
  }
  EXPECT_EQ(server_->Requests().size(), static_cast<size_t>(kRequests));
}

TEST_F(ClientTest, LargeBodiesTravelWholeBothWays) {
  std::string body(10 * 1024 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) {
    // (i * 7919) >> 3, cut to a char, takes every byte value, NUL included, so any truncation or
    // text handling of the body would show.
    body[i] = static_cast<char>((i * 7919) >> 3);
  }
  // The handler echoes the body, so one comparison covers both directions.
  server_->SetHandler([](const RecordedRequest& r) {
    Answer a;
    a.body = r.body;
    return a;
  });
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  // Owned by the request, and shared with the caller.
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared body" : "own body");
    // In the shared case body stays empty and shared_body carries the bytes.
    Request req = Post("/big", shared ? std::string() : body);
    if (shared) {
      req.shared_body = std::make_shared<const std::string>(body);
    }
    auto result = Fetch(*client, std::move(req));
    ASSERT_TRUE(result.ok()) << result.error().message();
    auto requests = server_->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests.back().body == body);
    // Large bodies are where curl would otherwise ask "Expect: 100-continue" and wait for it.
    EXPECT_EQ(HeaderNames(requests.back()), (std::set<std::string>{"host", "content-type",
                                                                   "content-length"}));
    EXPECT_EQ(result->body.size(), body.size());
    EXPECT_TRUE(result->body == body);
  }
}

// A produced body that ends within kWholeBodyLimit goes out as a held one would, with its
// length; a longer one goes out chunked as it is made. Either way it arrives whole.
TEST_F(ClientTest, ProducedBodiesGoOutWholeOrAsTheyAreMade) {
  struct Case {
    std::string name;
    size_t size;
    size_t piece;
    bool chunked;
  };
  // Sizes at, just over and far past kWholeBodyLimit. Pieces of 100,000 and 99,991 bytes leave
  // uneven remainders, and one case hands over more than the limit in a single piece.
  const Case cases[] = {
      {"empty", 0, 64 * 1024, false},
      {"one small piece", 300, 64 * 1024, false},
      {"pieces up to the limit", kWholeBodyLimit, 64 * 1024, false},
      {"uneven pieces up to the limit", kWholeBodyLimit, 100'000, false},
      {"one byte more", kWholeBodyLimit + 1, 64 * 1024, true},
      {"one piece larger than the limit", kWholeBodyLimit + 70'000, kWholeBodyLimit + 70'000,
       true},
      {"many uneven pieces", 6 * kWholeBodyLimit + 12'345, 99'991, true},
  };
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request{"PUT", server_->Url() + "/produced", {{"Content-Type", "application/x-ndjson"}}, ""};
    request.producer = std::make_shared<PatternProducer>(c.size, c.piece);
    auto result = Fetch(*client, std::move(request));
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->status, 200);
    auto requests = server_->Requests();
    ASSERT_FALSE(requests.empty());
    const RecordedRequest& got = requests.back();
    EXPECT_EQ(got.method, "PUT");
    EXPECT_TRUE(got.body == PatternText(c.size)) << got.body.size() << " bytes arrived";
    if (c.chunked) {
      EXPECT_EQ(HeaderNames(got),
                (std::set<std::string>{"host", "content-type", "transfer-encoding"}));
      EXPECT_EQ(got.Header("Transfer-Encoding"), "chunked");
    } else {
      EXPECT_EQ(HeaderNames(got), (std::set<std::string>{"host", "content-type", "content-length"}));
      EXPECT_EQ(got.Header("Content-Length"), std::to_string(c.size));
    }
  }
  // One connection for all: a streamed body leaves it fit for the next request.
  EXPECT_EQ(server_->Connections(), 1);
}

TEST_F(ClientTest, AProducersErrorFailsTheRequest) {
  struct Case {
    std::string name;
    size_t fail_at;
  };
  const Case cases[] = {
      {"before anything was sent", 200 * 1024},
      {"with the body on its way", 3 * kWholeBodyLimit},
  };
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = Post("/failing", "");
    // The full body would be 8 * kWholeBodyLimit; the producer fails at its first call at or past
    // fail_at.
    request.producer = std::make_shared<PatternProducer>(8 * kWholeBodyLimit, 64 * 1024, c.fail_at);
    auto result = Fetch(*client, std::move(request));
    ASSERT_FALSE(result.ok());
    // The producer's own message becomes the request's error unchanged.
    EXPECT_EQ(result.error().message(), "producer gave up");
    // No whole request reached the server.
    EXPECT_TRUE(server_->Requests().empty());
  }
  // The client survives both failures, and /after is the first and only request the server
  // recorded.
  auto after = Fetch(*client, Post("/after"));
  ASSERT_TRUE(after.ok()) << after.error().message();
  ASSERT_EQ(server_->Requests().size(), 1u);
}

// The producer is asked for more only as the connection takes what it gave: against a peer
// that reads through a small receive buffer, it is never far ahead of what arrived.
TEST_F(ClientTest, AProducerIsNeverFarAheadOfWhatWasSent) {
  // The body is six times kAhead, so a producer that ran ahead of the connection would exceed the
  // bound.
  constexpr size_t kBody = 48 * kWholeBodyLimit;
  // The start taken at once, one piece, curl's upload buffer and both sockets' buffers (the
  // sender's grows to 4 MiB at most here), with room to spare.
  constexpr size_t kAhead = 8 * kWholeBodyLimit;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v4());
  // A 64 KiB receive buffer on the listening socket keeps the peer's intake small.
  acceptor.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.listen();
  std::atomic<size_t> received{0};
  // Reads everything until the last chunk, then answers.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
          co_return;
        }
        std::vector<char> buffer(64 * 1024);
        std::string tail;
        for (;;) {
          auto [rec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                          asio::as_tuple(asio::use_awaitable));
          if (rec) {
            co_return;
          }
          // received counts every byte, head and chunk framing included, so it ends above kBody.
          received += n;
          tail.append(buffer.data(), n);
          // Only the last 16 bytes are kept, enough to find the 7-byte end of a chunked body even
          // when it spans two reads.
          if (tail.size() > 16) {
            tail.erase(0, tail.size() - 16);
          }
          if (tail.ends_with("\r\n0\r\n\r\n")) {
            break;
          }
        }
        static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(kAnswer), asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  // The peer runs on its own thread and io_context, apart from the client's pool.
  std::thread peer([&] { io.run(); });

  auto producer = std::make_shared<PatternProducer>(kBody, 64 * 1024);
  size_t most_ahead = 0;
  // Runs before each Next(): produced is the offset so far and arrived is what the peer had read
  // by then; the largest gap is kept.
  producer->on_next = [&](size_t produced) {
    size_t arrived = received.load();
    most_ahead = std::max(most_ahead, produced > arrived ? produced - arrived : 0);
  };
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  Request request{"POST", "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) +
                              "/slow-reader",
                  {},
                  ""};
  request.producer = producer;
  auto result = Fetch(*client, std::move(request));
  // Stopping the peer's context ends its coroutine if that coroutine is still waiting, so the
  // thread can be joined.
  io.stop();
  peer.join();
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->status, 200);
  EXPECT_GT(received.load(), kBody);
  EXPECT_LE(most_ahead, kAhead);
}

TEST_F(ClientTest, UntrustedServerCertificateIsRejected) {
  tp::testing::TempDir dir;
  auto cert = tp::testing::MakeTestCert(dir.path());
  // A server with a freshly made certificate that nothing trusts. The handshake fails with a
  // message naming the certificate, not by timing out, and no request reaches the server.
  auto tls = LoopbackHttpServer::Start({cert.cert, cert.key});
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  auto result = Fetch(*client, Request{"POST", tls->Url() + "/_bulk", {}, "{}"});
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().Is(kTimeout));
  EXPECT_THAT(result.error().message(), HasSubstr("certificate"));
  EXPECT_TRUE(tls->Requests().empty());
}

TEST_F(ClientTest, MalformedRequestsAreRefusedBeforeSending) {
  struct Case {
    std::string name;
    Request request;
  };
  const std::string base = server_->Url();
  const Case cases[] = {
      {"empty url", {"POST", "", {}, ""}},
      {"no scheme", {"POST", "127.0.0.1:1/x", {}, ""}},
      {"other scheme", {"POST", "ftp://127.0.0.1/x", {}, ""}},
      {"unclosed bracket", {"POST", "http://[::1/x", {}, ""}},
      {"space in url", {"POST", base + "/a b", {}, ""}},
      {"empty method", {"", base, {}, ""}},
      {"method with blank", {"PO ST", base, {}, ""}},
      {"header name with colon", {"POST", base, {{"X:Y", "v"}}, ""}},
      {"header value with line break", {"POST", base, {{"X-A", "v\r\nX-B: w"}}, ""}},
      {"head with body", {"HEAD", base, {}, "x"}},
  };
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Fetch(*client, c.request);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().Is(kInvalidRequest)) << result.error().message();
  }
  // Zero connections shows that every case was refused before any connection was opened.
  EXPECT_EQ(server_->Connections(), 0);
}

TEST_F(ClientTest, CancellingTheAwaitAbandonsTheRequest) {
  server_->SetHandler([](const RecordedRequest& r) {
    Answer a;
    // The /slow answer waits a minute, longer than kBound, so only the cancellation can end that
    // request; /fast then checks the client still works.
    a.delay = r.target == "/slow" ? milliseconds(60000) : milliseconds(0);
    return a;
  });
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  // The coroutine runs on a strand and the signal is emitted on that same strand, so the slot is
  // never used from two threads at once.
  auto strand = asio::make_strand(pool_);
  asio::cancellation_signal cancel;
  auto promise = std::make_shared<std::promise<Result<Response>>>();
  auto future = promise->get_future();
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> { promise->set_value(co_await client->Do(Post("/slow"))); },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // Cancelling only after the server has the request makes it a request in flight, not one still
  // queued.
  ASSERT_TRUE(server_->WaitForRequests(1, kBound));
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto result = Wait(future);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(kCanceled)) << result.error().message();

  auto next = Fetch(*client, Post("/fast"));
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->status, 200);
}

TEST_F(ClientTest, DestroyingTheClientEndsRequestsInFlight) {
  server_->SetHandler([](const RecordedRequest&) {
    Answer a;
    a.delay = milliseconds(60000);
    return a;
  });
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  std::vector<std::future<Result<Response>>> futures;
  for (int i = 0; i < 3; ++i) {
    futures.push_back(Start(*client, Post("/slow")));
  }
  // The server holds all three requests for a minute, so only destroying the client can complete
  // them, each with kCanceled.
  ASSERT_TRUE(server_->WaitForRequests(3, kBound));
  // The client's destructor posts each Shutdown to its strand on the pool, which is still running.
  client.reset();
  for (auto& future : futures) {
    auto result = Wait(future);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().Is(kCanceled)) << result.error().message();
  }
}

// A server stops its threads and then destroys its writers: the requests in flight must not
// keep their coroutines (and with them the server's connections) alive once the context goes.
TEST_F(ClientTest, DestroyedOnAStoppedContextLetsTheAwaitingCoroutinesGo) {
  server_->SetHandler([](const RecordedRequest&) {
    Answer a;
    a.delay = milliseconds(60000);
    return a;
  });
  auto context = std::make_unique<asio::io_context>();
  auto client = Client::New(context->get_executor(), kBound);
  ASSERT_TRUE(client.ok()) << client.error().message();
  // held lives in the coroutine's frame, and watch tells whether that frame has been destroyed.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  asio::co_spawn(
      *context,
      [&client, held = std::move(held), request = Post("/slow")]() mutable
      -> asio::awaitable<void> { (void)co_await (*client)->Do(std::move(request)); },
      asio::detached);
  std::thread runner([&] { context->run(); });
  const bool sent = server_->WaitForRequests(1, kBound);
  // Stopped with the request in flight: the coroutine is suspended in Do() and still alive, as the
  // next check confirms.
  context->stop();
  runner.join();
  ASSERT_TRUE(sent);
  EXPECT_FALSE(watch.expired());
  // On a stopped io_context the client's destructor runs Shutdown at once, and the completion it
  // posts lands on the stopped context.
  client->reset();
  // Destroying the context destroys that queued completion, and with it the coroutine and held.
  context.reset();
  EXPECT_TRUE(watch.expired()) << "the awaiting coroutine outlived its context";
}

// The awaiting coroutine resumes on its own context, not on a thread of the client's, and once
// the answer is delivered the client holds no work on that context.
TEST_F(ClientTest, CompletesOnTheCallersOwnContext) {
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  // The client runs on the fixture's pool; the coroutine runs on caller, which has no work guard.
  asio::io_context caller;
  std::promise<std::pair<bool, std::thread::id>> done;
  auto future = done.get_future();
  asio::co_spawn(
      caller,
      [&]() -> asio::awaitable<void> {
        auto result = co_await client->Do(Post("/own"));
        done.set_value({result.ok(), std::this_thread::get_id()});
      },
      asio::detached);
  std::promise<void> ran_out;
  auto ran_out_future = ran_out.get_future();
  // run() returns only when the context runs out of work. The work the client tracks for a request
  // in flight keeps it running until the answer is delivered.
  std::thread runner([&] {
    caller.run();
    ran_out.set_value();
  });
  std::thread::id runner_id = runner.get_id();
  bool ready = future.wait_for(kBound) == std::future_status::ready;
  // Once the answer is delivered the context holds no work of the client's and runs out.
  bool returned = ran_out_future.wait_for(kBound) == std::future_status::ready;
  // Stopped only on failure, so that the thread can still be joined.
  if (!returned) {
    caller.stop();
  }
  runner.join();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(returned);
  auto [ok, thread] = future.get();
  EXPECT_TRUE(ok);
  // The result was set on the runner's thread, not on one of the pool's.
  EXPECT_EQ(thread, runner_id);
}

// Made for several I/O contexts, the client runs each request on the context of the coroutine
// awaiting it: the request completes while the other context never runs.
TEST_F(ClientTest, RequestsStayOnTheCallersContext) {
  asio::io_context first;
  asio::io_context second;
  // One set of connections per context; Pick chooses the one whose context matches the awaiting
  // coroutine's.
  const asio::any_io_executor executors[] = {first.get_executor(), second.get_executor()};
  auto made = Client::New(executors, kBound);
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::unique_ptr<Client> client = std::move(*made);
  // Second, first, then second again: the third request reuses the connection the first one
  // opened, so two connections in all.
  for (asio::io_context* home : {&second, &first, &second}) {
    std::promise<bool> done;
    auto future = done.get_future();
    asio::co_spawn(
        *home,
        [&]() -> asio::awaitable<void> {
          auto result = co_await client->Do(Post("/home"));
          done.set_value(result.ok());
        },
        asio::detached);
    // The guard keeps run() going after the answer until stop(), and restart() lets the context
    // run again in a later round.
    auto guard = asio::make_work_guard(*home);
    std::thread runner([home] { home->run(); });
    bool ready = future.wait_for(kBound) == std::future_status::ready;
    home->stop();
    runner.join();
    home->restart();
    ASSERT_TRUE(ready);
    EXPECT_TRUE(future.get());
  }
  EXPECT_EQ(server_->Connections(), 2);
  client.reset();
  // The destructor posts each Shutdown to its strand; the restarted contexts, no longer stopped,
  // run those tasks here.
  first.run();
  second.run();
}

TEST(ClientNewTest, RefusesANonPositiveTimeLimit) {
  asio::thread_pool pool(1);
  // Zero and a negative limit are both refused by New() before any client is built.
  for (milliseconds limit : {milliseconds(0), milliseconds(-5)}) {
    SCOPED_TRACE(limit.count());
    EXPECT_FALSE(Client::New(pool.get_executor(), limit).ok());
  }
}

}  // namespace
}  // namespace tp::httpclient
