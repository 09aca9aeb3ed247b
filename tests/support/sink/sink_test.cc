// The stand-in itself: its rules, its records, and the tp-sink program's files. Requests are
// made with curl, as a client that knows nothing of the stand-in.
#include <signal.h>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/sink/process.h"
#include "tests/support/sink/sink.h"
#include "tests/support/temp_dir.h"

namespace tp::testing {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kWait{20000};

struct CurlAnswer {
  int status = -1;
  std::string head;  // status line and headers as received
  std::string body;
};

// One request with curl; `body` empty sends none, `chunked` sends it in chunks.
CurlAnswer curl(const TempDir& dir, const std::string& method, const std::string& url,
                const std::string& body = "", bool chunked = false) {
  std::string cmd = "timeout 20 curl -sS --path-as-is -X " + method + " -D " +
                    ShellQuote(dir.File("head")) + " -o " + ShellQuote(dir.File("body")) +
                    " -w '%{http_code}'";
  if (!body.empty()) {
    dir.Write("request", body);
    cmd += " -H 'Content-Type: application/json' --data-binary @" +
           ShellQuote(dir.File("request"));
    if (chunked) {
      cmd += " -H 'Transfer-Encoding: chunked'";
    }
  }
  cmd += " " + ShellQuote(url) + " 2>/dev/null";
  CommandResult r = RunCommand(cmd);
  CurlAnswer a;
  a.status = std::atoi(r.output.c_str());
  a.head = ReadWholeFile(dir.File("head"));
  a.body = ReadWholeFile(dir.File("body"));
  return a;
}

std::unique_ptr<Sink> startSink(Sink::Options options = {}) {
  auto sink = Sink::Start(options);
  EXPECT_TRUE(sink.ok()) << sink.error().message();
  return sink.ok() ? std::move(*sink) : nullptr;
}

TEST(Sink, AnswersByLongestPathPrefix) {
  TempDir dir;
  auto sink = startSink();
  ASSERT_NE(sink, nullptr);
  SinkReply teapot;
  teapot.status = 418;
  teapot.reason = "Short And Stout";
  teapot.body = "tea";
  teapot.content_type = "text/plain";
  sink->SetReply("/agent-heartbeat/_doc/special", teapot);

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* status_line;
    const char* body;
  } cases[] = {
      {"POST", "/_bulk", 200, "HTTP/1.1 200 OK", R"({"took":1,"errors":false,"items":[]})"},
      {"POST", "//_bulk", 200, "HTTP/1.1 200 OK", R"({"took":1,"errors":false,"items":[]})"},
      {"POST", "/_bulk?refresh=true", 200, "HTTP/1.1 200 OK",
       R"({"took":1,"errors":false,"items":[]})"},
      {"PUT", "/agent-heartbeat/_doc/pc-1", 201, "HTTP/1.1 201 Created", R"({"result":"created"})"},
      {"PUT", "/agent-heartbeat/_doc/special-1", 418, "HTTP/1.1 418 Short And Stout", "tea"},
      {"POST", "/loki/api/v1/push", 204, "HTTP/1.1 204 No Content", ""},
      {"GET", "/", 404, "HTTP/1.1 404 Not Found", R"({"error":"no such path in the stand-in"})"},
      {"POST", "/_bul", 404, "HTTP/1.1 404 Not Found",
       R"({"error":"no such path in the stand-in"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    CurlAnswer a = curl(dir, c.method, sink->Url() + c.path, "{}");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.head.substr(0, a.head.find("\r\n")), c.status_line);
    EXPECT_EQ(a.body, c.body);
  }

  std::vector<SinkRequest> got = sink->Requests();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, cases[i].method);
    EXPECT_EQ(got[i].target, cases[i].path);
    EXPECT_EQ(got[i].body, "{}");
    EXPECT_EQ(got[i].Header("content-type"), "application/json");
  }
  EXPECT_EQ(got[1].Path(), "/_bulk");
  EXPECT_EQ(got[2].Path(), "/_bulk");
}

// The server streams large bulk and push bodies: chunked, of no declared length.
TEST(Sink, TakesChunkedBodies) {
  TempDir dir;
  auto sink = startSink();
  ASSERT_NE(sink, nullptr);
  std::string body;
  for (int i = 0; body.size() < (3 << 20); ++i) {
    body += "{\"index\":{\"_index\":\"events-2024.03.01\"}}\n{\"n\":" + std::to_string(i) + "}\n";
  }
  EXPECT_EQ(curl(dir, "POST", sink->Url() + "/_bulk", body, /*chunked=*/true).status, 200);
  EXPECT_EQ(curl(dir, "POST", sink->Url() + "/loki/api/v1/push", "{}", /*chunked=*/true).status,
            204);
  std::vector<SinkRequest> got = sink->Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Header("transfer-encoding"), "chunked");
  EXPECT_EQ(got[0].Header("content-length"), std::nullopt);
  EXPECT_TRUE(got[0].body == body) << got[0].body.size() << " bytes arrived";
  EXPECT_EQ(got[1].body, "{}");
}

TEST(Sink, DelaysHangsUpAndForgets) {
  TempDir dir;
  auto sink = startSink();
  ASSERT_NE(sink, nullptr);
  SinkReply slow = BulkOk();
  slow.delay = milliseconds(50);
  sink->SetReply("/_bulk", slow);
  SinkReply gone;
  gone.close_without_answer = true;
  sink->SetReply(std::string(kPushPath), gone);

  EXPECT_EQ(curl(dir, "POST", sink->Url() + "/_bulk", "[]").status, 200);
  // curl reports a connection closed without an answer as status 000.
  EXPECT_EQ(curl(dir, "POST", sink->Url() + "/loki/api/v1/push", "{}").status, 0);
  EXPECT_TRUE(sink->WaitForRequests(2, kWait));
  EXPECT_EQ(sink->Requests().size(), 2u);

  sink->Clear();
  EXPECT_EQ(sink->Count(), 0u);
  EXPECT_TRUE(sink->Requests().empty());
  EXPECT_FALSE(sink->WaitForRequests(1, milliseconds(1)));

  sink->Stop();
  EXPECT_EQ(curl(dir, "POST", sink->Url() + "/_bulk", "[]").status, 0);
  EXPECT_EQ(sink->Count(), 0u);
}

TEST(Sink, NotListeningRefusesConnections) {
  TempDir dir;
  Sink::Options options;
  options.listen = false;
  auto sink = startSink(options);
  ASSERT_NE(sink, nullptr);
  EXPECT_NE(sink->Port(), 0);
  CommandResult r = RunCommand("timeout 20 curl -sS -o /dev/null " + ShellQuote(sink->Url()) +
                               "/_bulk 2>&1");
  // curl's exit code 7: it could not connect.
  EXPECT_NE(r.output.find("curl: (7)"), std::string::npos) << r.output;
}

TEST(Sink, StartFailsOnBadAddresses) {
  for (const char* address : {"127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000", "nohost:0"}) {
    SCOPED_TRACE(address);
    Sink::Options options;
    options.address = address;
    EXPECT_FALSE(Sink::Start(options).ok());
  }
}

TEST(SinkProgram, AppendsWhatArrivesToItsFiles) {
  TempDir dir;
  TempDir data;
  auto child = ChildProcess::Spawn({{TP_SINK_BIN, "-addr", "127.0.0.1:0", "-dir", data.path()},
                                    "", dir.File("out"), dir.File("err")});
  ASSERT_TRUE(child.ok()) << child.error().message();
  ChildProcess& sink = **child;
  ASSERT_TRUE(sink.WaitForStdout("\n", kWait)) << sink.Stderr();
  const std::string out = sink.Stdout();
  const std::string prefix = "tp-sink listening on ";
  ASSERT_EQ(out.substr(0, prefix.size() + 10), prefix + "127.0.0.1:") << out;
  ASSERT_EQ(out.back(), '\n');
  const std::string url = "http://" + out.substr(prefix.size(), out.size() - prefix.size() - 1);

  const std::string bulk1 = "{\"index\":{\"_index\":\"events-2024.03.01\"}}\n{\"a\":1}\n";
  const std::string bulk2 = "{\"index\":{\"_index\":\"events-2024.03.02\"}}\n{\"b\":2}\n";
  EXPECT_EQ(curl(dir, "POST", url + "/_bulk", bulk1).status, 200);
  EXPECT_EQ(curl(dir, "PUT", url + "/agent-heartbeat/_doc/pc-1", R"({"agent.id":"pc-1"})").status,
            201);
  EXPECT_EQ(curl(dir, "POST", url + "/loki/api/v1/push", "{\"streams\":\n[]}").status, 204);
  EXPECT_EQ(curl(dir, "POST", url + "//_bulk", bulk2).status, 200);
  EXPECT_EQ(curl(dir, "PUT", url + "/agent-heartbeat/_doc/pc-2", R"({"x":1})").status, 201);
  EXPECT_EQ(curl(dir, "GET", url + "/elsewhere").status, 404);

  EXPECT_EQ(ReadWholeFile(data.File("bulk.ndjson")), bulk1 + bulk2);
  EXPECT_EQ(ReadWholeFile(data.File("heartbeats.jsonl")),
            "{\"id\":\"pc-1\",\"doc\":{\"agent.id\":\"pc-1\"}}\n"
            "{\"id\":\"pc-2\",\"doc\":{\"x\":1}}\n");
  EXPECT_EQ(ReadWholeFile(data.File("loki.jsonl")), "{\"streams\": []}\n");

  kill(sink.pid(), SIGTERM);
  EXPECT_EQ(sink.WaitExit(kWait), 0);
  EXPECT_EQ(sink.Stderr(), "");
}

TEST(SinkProgram, FlagErrorsExitTwo) {
  TempDir dir;
  auto child =
      ChildProcess::Spawn({{TP_SINK_BIN, "-port", "1"}, "", dir.File("out"), dir.File("err")});
  ASSERT_TRUE(child.ok());
  EXPECT_EQ((*child)->WaitExit(kWait), 2);
  EXPECT_NE((*child)->Stderr().find("flag provided but not defined: -port"), std::string::npos);
}

}  // namespace
}  // namespace tp::testing
