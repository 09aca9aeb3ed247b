// The server against real clients over loopback: curl (HTTP/1.1 and HTTP/2), nghttp for
// concurrent streams, openssl s_client for TLS versions, and a raw TLS socket for what
// well-behaved clients never send. Limits are a fraction of a second so nothing waits long.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "lib/http/server.h"
#include "lib/log/log.h"
#include "tests/support/command.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cert.h"

namespace tp::http {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::RunCommand;
using testing::ShellQuote;

// Counts handlers running at once, and lets a test wait until one has started.
struct Activity {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int max_running = 0;
  int started = 0;

  void Enter() {
    std::lock_guard lock(mu);
    ++started;
    max_running = std::max(max_running, ++running);
    cv.notify_all();
  }
  void Leave() {
    std::lock_guard lock(mu);
    --running;
  }
  bool WaitStarted(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return started >= n; });
  }
  // The counts read under the lock, since handlers on the I/O threads may still be leaving.
  std::pair<int, int> StartedAndMaxRunning() {
    std::lock_guard lock(mu);
    return {started, max_running};
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = testing::MakeTestCert(dir_.path());
    old_sink_ = log::SetDefaultSinkForTest([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
    router_.Handle("/ok", [](Request&) -> net::awaitable<Response> { co_return Text(200, "ok"); });
    router_.Handle("/body", [](Request& r) -> net::awaitable<Response> {
      // Reads at most 1000 bytes and says how many it got.
      auto body = co_await r.ReadBody(1000);
      if (!body.ok()) {
        co_return PlainTextError(400, "error reading body");
      }
      co_return Text(200, "read " + std::to_string(body->size()));
    });
    router_.Handle("/slow", [this](Request& r) -> net::awaitable<Response> {
      activity_.Enter();
      net::steady_timer t(co_await net::this_coro::executor);
      t.expires_after(std::chrono::milliseconds(std::stoi(r.query())));
      co_await t.async_wait(net::as_tuple(net::use_awaitable));
      activity_.Leave();
      co_return Text(200, "slow");
    });
    router_.Handle("/headers", [](Request& r) -> net::awaitable<Response> {
      co_return Text(200, std::string(r.Header("x-probe")) + "|" + r.method() + "|" + r.query());
    });
  }

  void TearDown() override {
    if (server_) {
      (void)server_->Shutdown(std::chrono::steady_clock::now() + 2s);
      if (serve_.valid()) {
        serve_.wait_for(5s);
      }
      server_.reset();
    }
    log::SetDefaultSinkForTest(old_sink_);
  }

  void Start(Options o = {}) {
    o.address = "127.0.0.1:0";
    if (o.read_timeout == 30000ms) o.read_timeout = 2s;
    if (o.write_timeout == 30000ms) o.write_timeout = 2s;
    if (o.idle_timeout == 30000ms) o.idle_timeout = 2s;
    o.io_threads = 2;
    server_ = Server::New(o, router_.AsHandler());
    Error err = server_->Listen(certs_.cert, certs_.key);
    ASSERT_TRUE(err.ok()) << err.message();
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  std::string Url(const std::string& path) const {
    return "https://localhost:" + std::to_string(server_->Port()) + path;
  }

  // curl with our CA; `flags` go before the URL.
  testing::CommandResult Curl(const std::string& flags, const std::string& path) {
    return RunCommand("timeout 20 curl -sS --cacert " + ShellQuote(certs_.cert) + " " + flags +
                      " " + ShellQuote(Url(path)) + " 2>&1");
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  testing::TempDir dir_;
  testing::CertFiles certs_;
  Router router_;
  Activity activity_;
  std::unique_ptr<Server> server_;
  std::future<Error> serve_;
  std::mutex log_mu_;
  std::string log_;
  std::function<void(std::string_view)> old_sink_;
};

// A raw TLS connection for requests no ordinary client sends.
class RawClient {
 public:
  explicit RawClient(unsigned short port) : ctx_(net::ssl::context::tls_client), stream_(ioc_, ctx_) {
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
    stream_.next_layer().connect(ep);
    stream_.handshake(net::ssl::stream_base::client);
  }
  void Send(const std::string& data) { net::write(stream_, net::buffer(data)); }
  // Ends the sending half of the TCP connection, without a TLS close_notify.
  void HalfClose() { stream_.next_layer().shutdown(net::ip::tcp::socket::shutdown_send); }
  // While corked, sends are held back and leave together (one TCP segment) when uncorked.
  void Cork(bool on) {
    int v = on ? 1 : 0;
    ::setsockopt(stream_.next_layer().native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }
  // Everything until the server closes, or until `limit` passes (then `closed` is false).
  std::string ReadAll(std::chrono::milliseconds limit, bool* closed) {
    std::string out;
    *closed = false;
    auto deadline = std::chrono::steady_clock::now() + limit;
    stream_.next_layer().non_blocking(true);
    while (std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      boost::system::error_code ec;
      size_t n = stream_.read_some(net::buffer(buf), ec);
      if (ec == net::error::would_block) {
        std::this_thread::sleep_for(5ms);  // polling a socket, not synchronising with the server
        continue;
      }
      if (ec) {
        *closed = true;
        break;
      }
      out.append(buf, n);
    }
    return out;
  }

 private:
  net::io_context ioc_;
  net::ssl::context ctx_;
  net::ssl::stream<net::ip::tcp::socket> stream_;
};

TEST_F(ServerTest, AnswersOverHttp1AndHttp2WithDateAndLength) {
  Start();
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    auto r = Curl(std::string(proto) + " -i", "/ok");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(r.output.starts_with(proto == std::string("--http2") ? "HTTP/2 200" : "HTTP/1.1 200"))
        << r.output;
    EXPECT_TRUE(std::regex_search(r.output, std::regex("(?:^|\n)[Dd]ate: \\w{3}, \\d{2} \\w{3} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n")))
        << r.output;
    EXPECT_TRUE(std::regex_search(r.output, std::regex("(?:^|\n)[Cc]ontent-[Ll]ength: 2\r\n"))) << r.output;
    EXPECT_TRUE(std::regex_search(r.output, std::regex("(?:^|\n)[Cc]ontent-[Tt]ype: text/plain; charset=utf-8\r\n")))
        << r.output;
    EXPECT_TRUE(r.output.ends_with("\r\n\r\nok")) << r.output;
  }
}

// A HEAD answer carries the headers a GET would get, its Content-Length included, and no body.
TEST_F(ServerTest, HeadAnswersHaveHeadersAndNoBody) {
  Start();
  for (const char* proto : {"--http1.1", "--http2"}) {
    for (const char* path : {"/ok", "/missing"}) {
      SCOPED_TRACE(std::string(proto) + " " + path);
      auto get = Curl(std::string(proto) + " -s -o /dev/null -D -", path);
      auto head = Curl(std::string(proto) + " -I", path);
      ASSERT_EQ(head.status, 0) << head.output;
      std::smatch length;
      ASSERT_TRUE(std::regex_search(get.output, length,
                                    std::regex("[Cc]ontent-[Ll]ength: \\d+\r\n")));
      EXPECT_NE(head.output.find(length.str()), std::string::npos) << head.output;
      EXPECT_TRUE(head.output.ends_with("\r\n\r\n")) << head.output;
    }
  }
}

TEST_F(ServerTest, NotFoundAndRedirectForms) {
  Start();
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    auto nf = Curl(std::string(proto) + " -i", "/v1/nothing");
    EXPECT_NE(nf.output.find(" 404"), std::string::npos) << nf.output;
    EXPECT_NE(nf.output.find("nosniff"), std::string::npos);
    EXPECT_TRUE(nf.output.ends_with("\r\n\r\n404 page not found\n")) << nf.output;

    auto rd = Curl(std::string(proto) + " -i --path-as-is", "/a/..//ok?x=1");
    EXPECT_NE(rd.output.find(" 301"), std::string::npos) << rd.output;
    EXPECT_TRUE(std::regex_search(rd.output, std::regex("[Ll]ocation: /ok\\?x=1\r\n"))) << rd.output;
  }
}

TEST_F(ServerTest, PassesMethodQueryAndFirstHeader) {
  Start();
  // HTTP/1.1 trims blanks around values; HTTP/2 forbids them on the wire.
  EXPECT_EQ(Curl("--http1.1 -X PATCH -H 'X-Probe:   spaced  ' -H 'X-Probe: second'", "/headers?a=b")
                .output,
            "spaced|PATCH|a=b");
  EXPECT_EQ(Curl("--http2 -X PATCH -H 'X-Probe: spaced' -H 'X-Probe: second'", "/headers?a=b")
                .output,
            "spaced|PATCH|a=b");
}

TEST_F(ServerTest, BodyIsReadUpToTheHandlersLimit) {
  Start();
  std::string big = dir_.Write("big", std::string(5000, 'x'));
  std::string small = dir_.Write("small", std::string(10, 'y'));
  std::string huge = dir_.Write("huge", std::string(3 << 20, 'z'));  // curl asks 100-continue
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    EXPECT_EQ(Curl(std::string(proto) + " --data-binary @" + small, "/body").output, "read 10");
    EXPECT_EQ(Curl(std::string(proto) + " --data-binary @" + big, "/body").output, "read 1000");
  }
  // A body much larger than the limit: the answer still reaches the client while it is still
  // sending (over HTTP/1.1 after 100 Continue; over HTTP/2 the rest of the body is let in and
  // dropped). curl 7.88 stops reading HTTP/2 frames once it has the answer and then starves
  // of flow-control credit, so HTTP/2 is checked with nghttp.
  EXPECT_EQ(Curl("--http1.1 --data-binary @" + huge, "/body").output, "read 1000");
  auto h2 = RunCommand("timeout 20 nghttp -d " + huge + " " + ShellQuote(Url("/body")) + " 2>/dev/null");
  EXPECT_EQ(h2.status, 0);
  EXPECT_EQ(h2.output, "read 1000");
}

TEST_F(ServerTest, KeepsHttp1ConnectionsAlive) {
  Start();
  auto r = RunCommand("timeout 20 curl -sS --http1.1 -v --cacert " + ShellQuote(certs_.cert) +
                      " -o /dev/null -o /dev/null " + ShellQuote(Url("/ok")) + " " +
                      ShellQuote(Url("/ok")) + " 2>&1");
  EXPECT_NE(r.output.find("Re-using existing connection"), std::string::npos) << r.output;
}

TEST_F(ServerTest, Http2StreamsOfOneConnectionRunConcurrently) {
  Start();
  auto r = RunCommand("timeout 20 nghttp -n -s -m 8 " + ShellQuote(Url("/slow?300")) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  auto [started, max_running] = activity_.StartedAndMaxRunning();
  EXPECT_EQ(started, 8);
  EXPECT_GT(max_running, 1);
}

TEST_F(ServerTest, HeadersOverTheLimitGet431) {
  Options o;
  o.max_header_bytes = 8 * 1024;
  Start(o);
  std::string header = "X-Big: " + std::string(16 * 1024, 'a');
  auto h1 = Curl("--http1.1 -i -H " + ShellQuote(header), "/ok");
  EXPECT_TRUE(h1.output.starts_with("HTTP/1.1 431")) << h1.output.substr(0, 200);
  auto h2 = Curl("--http2 -i -H " + ShellQuote(header), "/ok");
  EXPECT_EQ(h2.output.find("HTTP/2 200"), std::string::npos) << h2.output.substr(0, 200);
}

// On a kept-alive HTTP/1.1 connection the answer after a HEAD answer starts right after its
// headers: nothing of the body a GET would get comes between them.
TEST_F(ServerTest, Http1HeadAnswerIsFollowedDirectlyByTheNextAnswer) {
  Start();
  RawClient c(server_->Port());
  c.Send("HEAD /ok HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  std::string got = c.ReadAll(10s, &closed);
  ASSERT_TRUE(closed) << got;
  const std::size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.substr(0, head_end + 2).find("Content-Length: 2\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.substr(head_end + 4).starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got;
}

TEST_F(ServerTest, MalformedRequestIsAnswered400ByTheServer) {
  Start();
  RawClient c(server_->Port());
  c.Send("THIS IS NOT HTTP\r\n\r\n");
  bool closed = false;
  std::string got = c.ReadAll(5s, &closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, PipelinedRequestsInSeparateRecordsAreAllAnswered) {
  // The second request may arrive in the same read as the first, as a record not yet
  // decrypted: the connection must answer it without waiting for more bytes.
  Start();
  RawClient c(server_->Port());
  c.Cork(true);
  c.Send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nfirst");
  c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  c.Send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  c.Cork(false);
  bool closed = false;
  std::string got = c.ReadAll(10s, &closed);
  std::size_t answers = 0;
  for (std::size_t at = got.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = got.find("HTTP/1.1 200 OK", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 3u) << got;
  EXPECT_NE(got.find("read 5"), std::string::npos) << got;
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, BodyShorterThanItsLengthIsAnErrorForTheHandler) {
  Start();
  RawClient c(server_->Port());
  c.Send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly this");
  c.HalfClose();
  bool closed = false;
  std::string got = c.ReadAll(10s, &closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
  EXPECT_NE(got.find("error reading body"), std::string::npos) << got;
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, SlowHeadersAreCutAtTheReadLimit) {
  Options o;
  o.read_timeout = 200ms;
  Start(o);
  RawClient c(server_->Port());
  c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n");  // the headers never end
  bool closed = false;
  std::string got = c.ReadAll(10s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
}

TEST_F(ServerTest, IdleConnectionsAreClosed) {
  Options o;
  o.idle_timeout = 200ms;
  Start(o);
  RawClient c(server_->Port());
  c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  std::string got = c.ReadAll(10s, &closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, AnswerAfterTheWriteLimitIsNotWritten) {
  Options o;
  o.write_timeout = 200ms;
  Start(o);
  auto h1 = Curl("--http1.1", "/slow?600");
  EXPECT_EQ(h1.status, 52) << h1.output;  // empty reply from server
  auto h2 = Curl("--http2", "/slow?600");
  EXPECT_NE(h2.status, 0) << h2.output;
  EXPECT_EQ(h2.output.find("slow"), std::string::npos);
  // A quick answer on the same server still goes out.
  EXPECT_EQ(Curl("--http2", "/ok").output, "ok");
}

TEST_F(ServerTest, TlsVersionsAndHandshakeFailures) {
  Start();
  std::string connect = "-connect 127.0.0.1:" + std::to_string(server_->Port());
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    auto r = RunCommand("timeout 10 openssl s_client " + connect + " " + version +
                        " -alpn h2 -CAfile " + ShellQuote(certs_.cert) + " </dev/null 2>&1");
    EXPECT_NE(r.output.find("ALPN protocol: h2"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(version == std::string("-tls1_2") ? "TLSv1.2" : "TLSv1.3"),
              std::string::npos);
  }
  auto old = RunCommand("timeout 10 openssl s_client " + connect +
                        " -tls1_1 -cipher DEFAULT@SECLEVEL=0 </dev/null 2>&1");
  EXPECT_NE(old.status, 0);
  // Plain HTTP on the TLS port is a failed handshake, logged, and the server goes on.
  auto plain = RunCommand("timeout 10 curl -sS http://127.0.0.1:" +
                          std::to_string(server_->Port()) + "/ok 2>&1");
  EXPECT_NE(plain.output, "ok");
  EXPECT_EQ(Curl("", "/ok").output, "ok");
  EXPECT_TRUE(std::regex_search(
      Log(), std::regex("http: TLS handshake error from 127\\.0\\.0\\.1:\\d+: .+\n")))
      << Log();
}

TEST_F(ServerTest, ShutdownWithoutActiveRequestsReturnsAtOnce) {
  Start();
  ASSERT_EQ(Curl("", "/ok").output, "ok");
  Error err = server_->Shutdown(std::chrono::steady_clock::now() + 10s);
  EXPECT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(serve_.wait_for(10s), std::future_status::ready);
  Error served = serve_.get();
  EXPECT_TRUE(served.Is(kServerClosed)) << served.message();
  EXPECT_EQ(served.message(), "http: Server closed");
}

// An HTTP/1.1 connection kept alive between requests is closed by a shutdown, which then has
// nothing to wait for.
TEST_F(ServerTest, ShutdownClosesIdleKeepAliveConnections) {
  Start();
  RawClient c(server_->Port());
  c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  std::string got = c.ReadAll(300ms, &closed);
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  ASSERT_FALSE(closed);
  Error err = server_->Shutdown(std::chrono::steady_clock::now() + 10s);
  EXPECT_TRUE(err.ok()) << err.message();
  c.ReadAll(10s, &closed);
  EXPECT_TRUE(closed);
}

class ShutdownTest : public ServerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ShutdownTest, ReturnsAtTheDeadlineWhileARequestIsActive) {
  Start();
  auto slow = std::async(std::launch::async, [&] { return Curl(GetParam(), "/slow?1000"); });
  ASSERT_TRUE(activity_.WaitStarted(1));
  Error err = server_->Shutdown(std::chrono::steady_clock::now() + 100ms);
  EXPECT_TRUE(err.Is(kDeadlineExceeded)) << err.message();
  // The active request is not cut off: it still gets its answer.
  EXPECT_EQ(slow.get().output, "slow");
}

TEST_P(ShutdownTest, WaitsForTheActiveRequestWhenTheDeadlineAllows) {
  Start();
  auto slow = std::async(std::launch::async, [&] { return Curl(GetParam(), "/slow?500"); });
  ASSERT_TRUE(activity_.WaitStarted(1));
  Error err = server_->Shutdown(std::chrono::steady_clock::now() + 10s);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(slow.get().output, "slow");
  ASSERT_EQ(serve_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(serve_.get().Is(kServerClosed));
  // Nothing is accepted any more.
  EXPECT_NE(Curl(GetParam(), "/ok").status, 0);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ShutdownTest, ::testing::Values("--http1.1", "--http2"),
                         [](const auto& info) {
                           return std::string(info.param) == "--http2" ? "Http2" : "Http1";
                         });

// Request work past the memory budget waits, with its limits standing still, and goes on
// once the work ahead of it gives memory back.
class BudgetTest : public ServerTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    router_.Handle("/read", [](Request& r) -> net::awaitable<Response> {
      auto body = co_await r.ReadBody(4 << 20);
      co_return Text(200, body.ok() ? "read " + std::to_string(body->size()) : "error");
    });
  }
};

TEST_P(BudgetTest, WorkPastTheBudgetWaitsWithItsLimitsStandingStill) {
  Options o;
  o.memory_budget = 1 << 20;
  o.read_timeout = 300ms;
  o.write_timeout = 300ms;
  Start(o);
  MemoryBudget& budget = *server_->memory_budget();
  // Work that came first holds most of the budget.
  auto ahead = std::make_unique<MemoryBudget::Account>(&budget);
  ASSERT_TRUE(ahead->TryReserve(900000));

  const std::string body = dir_.Write("body", std::string(700000, 'b'));
  auto reply = std::async(std::launch::async, [&] {
    return Curl(std::string(GetParam()) + " -H Expect: --data-binary @" + body, "/read");
  });
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (budget.waiting() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);  // polling a figure, not synchronising
  }
  ASSERT_EQ(budget.waiting(), 1u);
  // Well past the read and write limits: a waiting request must not be cut off by them.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
  ahead.reset();
  EXPECT_EQ(reply.get().output, "read 700000");
  EXPECT_EQ(budget.used(), 0u);
}

// The memory budget counts a body's memory, not just its length: the string it is read into
// must not have grown past what the request holds.
TEST_P(BudgetTest, ABodyTakesNoMoreRoomThanTheRequestCounts) {
  router_.Handle("/room", [](Request& r) -> net::awaitable<Response> {
    auto body = co_await r.ReadBody(4 << 20);
    if (!body.ok()) {
      co_return Text(200, "error");
    }
    const std::size_t room = body->capacity();
    const std::size_t counted = r.Reserved();
    co_return Text(200, "read " + std::to_string(body->size()) + ", " +
                            (room <= counted ? std::string("room counted")
                                             : "room " + std::to_string(room) + " > counted " +
                                                   std::to_string(counted)));
  });
  Options o;
  o.memory_budget = 64 << 20;
  Start(o);
  const std::string body = dir_.Write("body", std::string(1500000, 'b'));
  EXPECT_EQ(Curl(std::string(GetParam()) + " -H Expect: --data-binary @" + body, "/room").output,
            "read 1500000, room counted");
  EXPECT_EQ(server_->memory_budget()->used(), 0u);
}

// An HTTP/2 client may send a stream's body only as far as its window: the window opens again
// as the handler reads, and what waits unread counts against the memory budget.
TEST_F(ServerTest, Http2WindowOpensOnlyAsTheBodyIsRead) {
  std::atomic<bool> release{false};
  router_.Handle("/late", [&](Request& r) -> net::awaitable<Response> {
    activity_.Enter();
    net::steady_timer t(co_await net::this_coro::executor);
    for (int i = 0; i < 1000 && !release; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(net::as_tuple(net::use_awaitable));
    }
    activity_.Leave();
    auto body = co_await r.ReadBody(8 << 20);
    co_return Text(200, body.ok() ? "read " + std::to_string(body->size()) : "error");
  });
  Options o;
  o.memory_budget = 64 << 20;
  Start(o);
  const MemoryBudget& budget = *server_->memory_budget();
  const std::string body = dir_.Write("body", std::string(3 << 20, 'w'));
  auto reply = std::async(std::launch::async, [&] {
    return RunCommand("timeout 20 nghttp -d " + body + " " + ShellQuote(Url("/late")) +
                      " 2>/dev/null");
  });
  ASSERT_TRUE(activity_.WaitStarted(1));
  constexpr std::size_t kStreamWindow = 1 << 20;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (budget.used() < kStreamWindow && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);  // polling a figure, not synchronising
  }
  // Give the client time to send more, were it allowed to.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(budget.used(), kStreamWindow);
  release = true;
  auto r = reply.get();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "read " + std::to_string(3 << 20));
  EXPECT_EQ(budget.used(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, BudgetTest,
                         ::testing::Values("--http1.1", "--http2",
                                           "--http1.1 -H Transfer-Encoding:chunked"),
                         [](const auto& info) {
                           std::string p = info.param;
                           return p == "--http2" ? "Http2" : p == "--http1.1" ? "Http1"
                                                                              : "Http1Chunked";
                         });

// A thread that served requests and then went quiet gives memory back once, not before it
// has served anything and not again until it is busy again.
TEST_F(ServerTest, AQuietThreadGivesMemoryBackOncePerBusySpell) {
  std::atomic<int> quiet{0};
  Options o;
  o.quiet_after = 100ms;
  o.on_quiet = [&] { ++quiet; };
  Start(o);
  std::this_thread::sleep_for(400ms);  // several quiet spells of a fresh server
  EXPECT_EQ(quiet, 0);
  ASSERT_EQ(Curl("--http1.1", "/ok").output, "ok");
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (quiet == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);  // polling a figure, not synchronising
  }
  EXPECT_EQ(quiet, 1);  // only the thread that served the request
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(quiet, 1);
  ASSERT_EQ(Curl("--http2", "/ok").output, "ok");
  while (quiet == 1 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(quiet, 2);
}

// Records what the server reports about connections; the test waits for a count under the lock.
class RecordingObserver : public ConnectionObserver {
 public:
  void Opened(Protocol p) override { Bump(p == Protocol::kHttp1 ? h1_opened_ : h2_opened_); }
  void Closed(Protocol p) override { Bump(p == Protocol::kHttp1 ? h1_closed_ : h2_closed_); }
  void HandshakeFailed() override { Bump(handshake_failures_); }

  // Waits (bounded) until opened, closed and failed handshakes reach the given counts, and
  // returns them as "h1 opened/closed, h2 opened/closed, failures".
  std::string WaitFor(int h1, int h2, int failures) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] {
      return h1_closed_ >= h1 && h2_closed_ >= h2 && handshake_failures_ >= failures;
    });
    return std::to_string(h1_opened_) + "/" + std::to_string(h1_closed_) + " " +
           std::to_string(h2_opened_) + "/" + std::to_string(h2_closed_) + " " +
           std::to_string(handshake_failures_);
  }

 private:
  void Bump(int& n) {
    std::lock_guard lock(mu_);
    ++n;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int h1_opened_ = 0, h1_closed_ = 0, h2_opened_ = 0, h2_closed_ = 0, handshake_failures_ = 0;
};

TEST_F(ServerTest, ObserverSeesEachConnectionByProtocolAndEachFailedHandshake) {
  RecordingObserver observer;
  Options options;
  options.observer = &observer;
  Start(options);
  EXPECT_EQ(Curl("--http1.1", "/ok").output, "ok");
  EXPECT_EQ(Curl("--http1.1", "/ok").output, "ok");
  EXPECT_EQ(Curl("--http2", "/ok").output, "ok");
  auto plain = RunCommand("timeout 10 curl -sS http://127.0.0.1:" +
                          std::to_string(server_->Port()) + "/ok 2>&1");
  EXPECT_NE(plain.output, "ok");
  EXPECT_EQ(observer.WaitFor(2, 1, 1), "2/2 1/1 1");
  // The observer must outlive the server: end it here, before `observer` goes.
  TearDown();
  server_.reset();
}

TEST_F(ServerTest, PlainListenerServesHttp1WithoutTls) {
  Options options;
  options.address = "127.0.0.1:0";
  options.io_threads = 1;
  server_ = Server::New(options, router_.AsHandler());
  ASSERT_TRUE(server_->ListenPlain().ok());
  EXPECT_EQ(server_->CertificateNotAfter(), std::nullopt);
  serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(server_->Port());
  // Two requests on one kept-alive connection, one with a body, and the router's 404.
  auto r = RunCommand("timeout 20 curl -sS " + base + "/ok --next -sS --data-binary 12345 " + base +
                      "/body --next -sS -o /dev/null -w '%{http_code} %{num_connects}' " + base +
                      "/nothing 2>&1");
  EXPECT_EQ(r.output, "okread 5404 0") << r.output;
  // TLS is not spoken there.
  auto tls = RunCommand("timeout 10 curl -sS -k https://127.0.0.1:" +
                        std::to_string(server_->Port()) + "/ok 2>&1");
  EXPECT_NE(tls.status, 0) << tls.output;
}

TEST(ServerListen, CertificateNotAfterIsTheLeafsEndOfValidity) {
  testing::TempDir dir;
  auto cert = testing::MakeTestCert(dir.path());
  auto server = Server::New({.address = "127.0.0.1:0"},
                            [](Request&) -> net::awaitable<Response> { co_return Text(200, ""); });
  ASSERT_TRUE(server->Listen(cert.cert, cert.key).ok());
  auto expected = RunCommand("date -u -d \"$(openssl x509 -enddate -noout -in " +
                             ShellQuote(cert.cert) + " | cut -d= -f2)\" +%s");
  ASSERT_EQ(expected.status, 0) << expected.output;
  ASSERT_TRUE(server->CertificateNotAfter().has_value());
  EXPECT_EQ(std::to_string(*server->CertificateNotAfter()) + "\n", expected.output);
}

TEST(ServerListen, FailsAtOnceOnBadFilesOrAddress) {
  testing::TempDir dir;
  auto a = testing::MakeTestCert(dir.path(), "a");
  auto b = testing::MakeTestCert(dir.path(), "b");
  auto handler = [](Request&) -> net::awaitable<Response> { co_return Text(200, "ok"); };

  auto missing = Server::New({.address = "127.0.0.1:0"}, handler)->Listen(dir.File("none.crt"), a.key);
  EXPECT_NE(missing.message().find("none.crt"), std::string::npos) << missing.message();
  EXPECT_NE(missing.SystemCode(), 0);

  auto mismatch = Server::New({.address = "127.0.0.1:0"}, handler)->Listen(a.cert, b.key);
  EXPECT_EQ(mismatch.message(), "tls: private key does not match public key (certificate " +
                                    a.cert + ", key " + b.key + ")");

  auto swapped = Server::New({.address = "127.0.0.1:0"}, handler)->Listen(a.key, a.cert);
  EXPECT_EQ(swapped.message(), "tls: failed to find a certificate in " + a.key + " (certificate " +
                                   a.key + ", key " + a.cert +
                                   ": are the two files given the wrong way round?)");

  // An encrypted key is refused with a way out, and nothing is asked on a terminal.
  const std::string locked = dir.File("locked.key");
  auto enc = RunCommand("openssl pkey -in " + ShellQuote(a.key) + " -aes256 -passout pass:pw -out " +
                        ShellQuote(locked) + " 2>&1");
  ASSERT_EQ(enc.status, 0) << enc.output;
  auto encrypted = Server::New({.address = "127.0.0.1:0"}, handler)->Listen(a.cert, locked);
  EXPECT_EQ(encrypted.message(), "tls: the private key in " + locked +
                                     " is encrypted, which is not supported: decrypt it with "
                                     "\"openssl pkey -in " + locked + " -out <new key file>\"");

  auto garbage = Server::New({.address = "127.0.0.1:0"}, handler)
                     ->Listen(dir.Write("junk.crt", "not a certificate"), a.key);
  EXPECT_FALSE(garbage.ok());

  auto first = Server::New({.address = "127.0.0.1:0"}, handler);
  ASSERT_TRUE(first->Listen(a.cert, a.key).ok());
  std::string taken = "127.0.0.1:" + std::to_string(first->Port());
  auto busy = Server::New({.address = taken}, handler)->Listen(a.cert, a.key);
  EXPECT_TRUE(busy.message().starts_with("listen tcp " + taken + ": bind: ")) << busy.message();

  auto noport = Server::New({.address = "127.0.0.1"}, handler)->Listen(a.cert, a.key);
  EXPECT_FALSE(noport.ok());

  // Ports out of range are refused, never wrapped onto another port.
  for (const char* address : {":65536", "127.0.0.1:70000", "[::1]:99999999999999999999"}) {
    SCOPED_TRACE(address);
    auto wrapped = Server::New({.address = address}, handler)->Listen(a.cert, a.key);
    const std::string port = std::string(address).substr(std::string(address).rfind(':') + 1);
    EXPECT_EQ(wrapped.message(), "listen tcp " + std::string(address) + ": invalid port \"" + port +
                                     "\" (a port is a number from 0 to 65535)");
  }
}

}  // namespace
}  // namespace tp::http
