// The stand-in itself: its rules, its records, and the tp-sink program's files. Requests are
// made with curl, as a client that knows nothing of the stand-in.
#include <signal.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/sink/process.h"
#include "tests/support/sink/sink.h"
#include "tests/support/temp_dir.h"

namespace tp::testing {
namespace {

using std::chrono::milliseconds;

// Bounds every wait in these tests, matching the 20 seconds the Curl helper gives `timeout`.
constexpr milliseconds kWait{20000};

struct CurlAnswer {
  int status = -1;
  std::string head;  // status line and headers as received
  std::string body;
  int exit_code = -1;  // curl's: 0, 28 when its time limit passed, others for broken answers
};

// One request with curl; `body` empty sends none. `extra` is added to curl's arguments as
// written (already quoted for the shell).
CurlAnswer Curl(const TempDir& dir, const std::string& method, const std::string& url,
                const std::string& body = "", const std::string& extra = "") {
  // --path-as-is keeps "//_bulk" as written. -D and -o write head and body to files in `dir`, and
  // -w prints only the status code to stdout.
  std::string cmd = "timeout 20 curl -sS --path-as-is -X " + method + " -D " +
                    ShellQuote(dir.File("head")) + " -o " + ShellQuote(dir.File("body")) +
                    " -w '%{http_code}' " + extra;
  // The body goes through a file with --data-binary so its bytes, newlines included, are sent
  // unchanged.
  if (!body.empty()) {
    dir.Write("request", body);
    cmd += " -H 'Content-Type: application/json' --data-binary @" +
           ShellQuote(dir.File("request"));
  }
  // stderr is dropped so stdout holds only the code; curl's "000" for no answer parses to 0.
  cmd += " " + ShellQuote(url) + " 2>/dev/null";
  CommandResult r = RunCommand(cmd);
  CurlAnswer a;
  a.status = std::atoi(r.output.c_str());
  a.head = ReadWholeFile(dir.File("head"));
  a.body = ReadWholeFile(dir.File("body"));
  a.exit_code = r.status;
  return a;
}

// Waits at most kWait until the file at `path` holds `text`; true when it did.
bool WaitForFileText(const std::string& path, const std::string& text) {
  // Polls every 10 ms, rereading the whole file each time.
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (ReadWholeFile(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// Starts tp-sink with `flags` on a port of its choosing; its base URL lands in `url`.
std::unique_ptr<ChildProcess> StartSinkProgram(const TempDir& dir, const TempDir& data,
                                               std::vector<std::string> flags, std::string* url) {
  std::vector<std::string> argv = {TP_SINK_BIN, "-addr", "127.0.0.1:0", "-dir", data.path()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  auto child = ChildProcess::Spawn({argv, "", dir.File("out"), dir.File("err")});
  EXPECT_TRUE(child.ok()) << child.error().message();
  if (!child.ok()) {
    return nullptr;
  }
  ChildProcess& sink = **child;
  // The first stdout line announces the chosen address; its newline means the program is serving.
  EXPECT_TRUE(sink.WaitForStdout("\n", kWait)) << sink.Stderr();
  const std::string out = sink.Stdout();
  const std::string prefix = "tp-sink listening on ";
  EXPECT_EQ(out.substr(0, prefix.size() + 10), prefix + "127.0.0.1:") << out;
  if (out.size() <= prefix.size() || out.back() != '\n') {
    return nullptr;
  }
  *url = "http://" + out.substr(prefix.size(), out.size() - prefix.size() - 1);
  return std::move(*child);
}

std::unique_ptr<Sink> StartSink(Sink::Options options = {}) {
  auto sink = Sink::Start(options);
  EXPECT_TRUE(sink.ok()) << sink.error().message();
  return sink.ok() ? std::move(*sink) : nullptr;
}

TEST(Sink, AnswersByLongestPathPrefix) {
  TempDir dir;
  auto sink = StartSink();
  ASSERT_NE(sink, nullptr);
  SinkReply teapot;
  teapot.status = 418;
  teapot.reason = "Short And Stout";
  teapot.body = "tea";
  teapot.content_type = "text/plain";
  // Longer than kDocPath, so this rule wins only for targets that extend it.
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
    // Every case sends "{}", the GET included, so each record below has a 2-byte body.
    CurlAnswer a = Curl(dir, c.method, sink->Url() + c.path, "{}");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.head.substr(0, a.head.find("\r\n")), c.status_line);
    EXPECT_EQ(a.body, c.body);
  }

  std::vector<SinkRequest> got = sink->Requests();
  // One connection per curl run keeps the arrival order equal to the case order.
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, cases[i].method);
    EXPECT_EQ(got[i].target, cases[i].path);
    EXPECT_EQ(got[i].body, "{}");
    EXPECT_EQ(got[i].body_size, 2u);
    EXPECT_EQ(got[i].Header("content-type"), "application/json");
  }
  // Targets stay as sent; only Path() collapses the slash and drops the query.
  EXPECT_EQ(got[1].Path(), "/_bulk");
  EXPECT_EQ(got[2].Path(), "/_bulk");
}

// The server streams large bulk and push bodies: chunked, of no declared length.
TEST(Sink, TakesChunkedBodies) {
  TempDir dir;
  auto sink = StartSink();
  ASSERT_NE(sink, nullptr);
  std::string body;
  // Grows past 3 MiB (3,145,728 bytes), so the body crosses the 64 KiB read piece many times.
  for (int i = 0; body.size() < (3 << 20); ++i) {
    body += "{\"index\":{\"_index\":\"events-2024.03.01\"}}\n{\"n\":" + std::to_string(i) + "}\n";
  }
  const std::string chunked = "-H 'Transfer-Encoding: chunked'";
  // The header passed in `extra` makes curl stream the file as chunks with no Content-Length.
  EXPECT_EQ(Curl(dir, "POST", sink->Url() + "/_bulk", body, chunked).status, 200);
  EXPECT_EQ(Curl(dir, "POST", sink->Url() + "/loki/api/v1/push", "{}", chunked).status,
            204);
  std::vector<SinkRequest> got = sink->Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Header("transfer-encoding"), "chunked");
  EXPECT_EQ(got[0].Header("content-length"), std::nullopt);
  // Compared with == so that a failure reports only the size instead of printing megabytes.
  EXPECT_TRUE(got[0].body == body) << got[0].body.size() << " bytes arrived";
  EXPECT_EQ(got[1].body, "{}");
}

TEST(Sink, DelaysHangsUpAndForgets) {
  TempDir dir;
  auto sink = StartSink();
  ASSERT_NE(sink, nullptr);
  SinkReply slow = BulkOk();
  slow.delay = milliseconds(50);
  sink->SetReply("/_bulk", slow);
  SinkReply gone;
  gone.close_without_answer = true;
  sink->SetReply(std::string(kPushPath), gone);

  EXPECT_EQ(Curl(dir, "POST", sink->Url() + "/_bulk", "[]").status, 200);
  // curl reports a connection closed without an answer as status 000.
  EXPECT_EQ(Curl(dir, "POST", sink->Url() + "/loki/api/v1/push", "{}").status, 0);
  // Both curl runs have returned; the wait shows both requests were counted, the hung-up one
  // included.
  EXPECT_TRUE(sink->WaitForRequests(2, kWait));
  EXPECT_EQ(sink->Requests().size(), 2u);

  sink->Clear();
  EXPECT_EQ(sink->Count(), 0u);
  EXPECT_TRUE(sink->Requests().empty());
  // After Clear the count is 0, so waiting for one request times out.
  EXPECT_FALSE(sink->WaitForRequests(1, milliseconds(1)));

  sink->Stop();
  // After Stop the connection is refused, and Count stays 0 because nothing arrived.
  EXPECT_EQ(Curl(dir, "POST", sink->Url() + "/_bulk", "[]").status, 0);
  EXPECT_EQ(sink->Count(), 0u);
}

// Each mode as a client sees it, set while the sink runs; only ok and slow store.
TEST(SinkModes, AnswerBulkRequestsAsSet) {
  TempDir dir;
  auto sink = StartSink();
  ASSERT_NE(sink, nullptr);
  // The cases hold pointers into ok_body, which outlives them.
  const std::string ok_body = BulkOk().body;
  struct Case {
    const char* mode;
    int status;  // 0: no answer
    int exit_code;
    const char* head;  // what the head starts with
    const char* body_holds;
    bool stored;
  } cases[] = {
      {"ok", 200, 0, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", ok_body.c_str(), true},
      {"slow:20", 200, 0, "HTTP/1.1 200 OK\r\n", ok_body.c_str(), true},
      {"status:429", 429, 0, "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\n",
       R"("type":"es_rejected_execution_exception")", false},
      {"status:500", 500, 0, "HTTP/1.1 500 Internal Server Error\r\n", R"("status":500})", false},
      {"errors", 200, 0, "HTTP/1.1 200 OK\r\n", R"({"took":1,"errors":true,"items":[{"index":)",
       false},
      {"html", 200, 0, "HTTP/1.1 200 OK\r\nContent-Type: text/html", "<html>", false},
      // The head is cut inside its second line: curl keeps the status line and no header.
      {"close", 200, 0, "HTTP/1.1 200 OK\r\n", "", false},
      {"close:0", 0, 52, "", "", false},  // curl: empty reply from server
      {"hang", 0, 28, "", "", false},     // curl: its time limit passed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The control request must be accepted before the bulk request tests the mode.
    ASSERT_EQ(Curl(dir, "POST", sink->Url() + std::string(kModePath), c.mode).status, 200);
    // Clear drops the previous case's bulk request, leaving only this case's in Requests().
    sink->Clear();
    // --max-time 2 bounds the hang case: curl gives up after 2 s with exit code 28.
    CurlAnswer a = Curl(dir, "POST", sink->Url() + "/_bulk", "{}", "--max-time 2");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.exit_code, c.exit_code);
    EXPECT_EQ(a.head.substr(0, std::strlen(c.head)), c.head) << a.head;
    if (a.status == 200) {
      // Among the 200 answers only close lacks Content-Type, because its cut falls inside that
      // header line.
      EXPECT_EQ(a.head.find("Content-Type") == std::string::npos, c.mode == std::string("close"));
    }
    EXPECT_NE(a.body.find(c.body_holds), std::string::npos) << a.body;
    std::vector<SinkRequest> got = sink->Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].stored, c.stored);
    // The body is kept whatever the mode, failing ones included.
    EXPECT_EQ(got[0].body, "{}");
  }
}

TEST(SinkModes, ControlRequestsSetOneRuleAndAreNotRecorded) {
  TempDir dir;
  auto sink = StartSink();
  ASSERT_NE(sink, nullptr);
  const std::string control = sink->Url() + std::string(kModePath);
  // Rejected modes: "slow" lacks its number, "-1" is not unsigned, 200 and 600 fall outside 300 to
  // 599, "x" is no number and an empty body names no mode. "/elsewhere" and a GET get the 404
  // guidance.
  struct Case {
    const char* method;
    const char* suffix;
    const char* mode;
    int status;
    const char* answer_holds;
  } cases[] = {
      {"POST", "/heartbeat", "status:503\n", 200, "ok"},
      {"POST", "", "slow", 400, "unknown mode \"slow\""},
      {"POST", "", "slow:-1", 400, "unknown mode"},
      {"POST", "", "status:200", 400, "unknown mode"},
      {"POST", "", "status:600", 400, "unknown mode"},
      {"POST", "", "close:x", 400, "unknown mode"},
      {"POST", "", "", 400, "unknown mode"},
      {"POST", "/elsewhere", "hang", 404, "POST a mode to /_tp/mode"},
      {"GET", "", "hang", 404, "POST a mode to /_tp/mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.suffix + " " + c.mode);
    CurlAnswer a = Curl(dir, c.method, control + c.suffix, c.mode);
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.body.find(c.answer_holds), std::string::npos) << a.body;
  }
  // No control request was counted, accepted or rejected.
  EXPECT_EQ(sink->Count(), 0u);
  // Only the heartbeat rule changed: bulk and push requests are answered as before.
  EXPECT_EQ(Curl(dir, "PUT", sink->Url() + "/agent-heartbeat/_doc/pc-1", "{}").status, 503);
  EXPECT_EQ(Curl(dir, "POST", sink->Url() + "/_bulk", "{}").status, 200);
  EXPECT_EQ(Curl(dir, "POST", sink->Url() + "/loki/api/v1/push", "{}").status, 204);
  ASSERT_EQ(Curl(dir, "POST", control + "/push", "status:500").status, 200);
  EXPECT_EQ(Curl(dir, "POST", sink->Url() + "/loki/api/v1/push", "{}").status, 500);
  std::vector<SinkRequest> got = sink->Requests();
  // The heartbeat, the bulk and two push requests; only the 503 and 500 answers are not stored.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(got[0].stored);
  EXPECT_TRUE(got[1].stored);
  EXPECT_TRUE(got[2].stored);
  EXPECT_FALSE(got[3].stored);
}

TEST(Sink, KeepsOrOnlyCountsBodiesOfDeclaredLengthOrChunked) {
  TempDir dir;
  // 300,000 bytes spans more than four 64 KiB pieces.
  const std::string big(300 * 1000, 'x');  // several reads' worth
  const std::string chunked = "[{\"chunked\":true}]";
  // A fresh sink for each setting, so records from the other run never mix in.
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keep" : "count");
    Sink::Options options;
    options.keep_bodies = keep;
    auto sink = StartSink(options);
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(Curl(dir, "POST", sink->Url() + "/_bulk", big).status, 200);
    EXPECT_EQ(Curl(dir, "POST", sink->Url() + "/_bulk", chunked,
                   "-H 'Transfer-Encoding: chunked'")
                  .status,
              200);
    // The GET sends no body; the /_bulk rule answers any method.
    EXPECT_EQ(Curl(dir, "GET", sink->Url() + "/_bulk").status, 200);
    std::vector<SinkRequest> got = sink->Requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].body_size, big.size());
    // In count mode the body is empty, while body_size above is still exact.
    EXPECT_EQ(got[0].body, keep ? big : "");
    EXPECT_EQ(got[1].Header("transfer-encoding"), "chunked");
    EXPECT_EQ(got[1].body_size, chunked.size());
    EXPECT_EQ(got[1].body, keep ? chunked : "");
    EXPECT_EQ(got[2].body_size, 0u);
  }
}

TEST(Sink, NotListeningRefusesConnections) {
  TempDir dir;
  Sink::Options options;
  options.listen = false;
  auto sink = StartSink(options);
  ASSERT_NE(sink, nullptr);
  // A port was bound and released, so it is non-zero though nothing listens.
  EXPECT_NE(sink->Port(), 0);
  CommandResult r = RunCommand("timeout 20 curl -sS -o /dev/null " + ShellQuote(sink->Url()) +
                               "/_bulk 2>&1");
  // curl's exit code 7: it could not connect.
  EXPECT_NE(r.output.find("curl: (7)"), std::string::npos) << r.output;
}

TEST(Sink, StartFailsOnBadAddresses) {
  // Each fails in ParseAddress: no colon, a non-digit port, a port above 65535, and a host that is
  // no IP literal.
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
  std::string url;
  auto child = StartSinkProgram(dir, data, {}, &url);
  ASSERT_NE(child, nullptr);
  ChildProcess& sink = *child;

  const std::string bulk1 = "{\"index\":{\"_index\":\"events-2024.03.01\"}}\n{\"a\":1}\n";
  const std::string bulk2 = "{\"index\":{\"_index\":\"events-2024.03.02\"}}\n{\"b\":2}\n";
  EXPECT_EQ(Curl(dir, "POST", url + "/_bulk", bulk1).status, 200);
  EXPECT_EQ(Curl(dir, "PUT", url + "/agent-heartbeat/_doc/pc-1", R"({"agent.id":"pc-1"})").status,
            201);
  EXPECT_EQ(Curl(dir, "POST", url + "/loki/api/v1/push", "{\"streams\":\n[]}").status, 204);
  // The doubled slash still reaches bulk.ndjson, while requests.log keeps the target as sent.
  EXPECT_EQ(Curl(dir, "POST", url + "//_bulk", bulk2).status, 200);
  EXPECT_EQ(Curl(dir, "PUT", url + "/agent-heartbeat/_doc/pc-2", R"({"x":1})").status, 201);
  EXPECT_EQ(Curl(dir, "GET", url + "/elsewhere").status, 404);

  EXPECT_EQ(ReadWholeFile(data.File("bulk.ndjson")), bulk1 + bulk2);
  // Each heartbeat line carries the id from the target path and the request body as doc.
  EXPECT_EQ(ReadWholeFile(data.File("heartbeats.jsonl")),
            "{\"id\":\"pc-1\",\"doc\":{\"agent.id\":\"pc-1\"}}\n"
            "{\"id\":\"pc-2\",\"doc\":{\"x\":1}}\n");
  // The newline inside the push body is expected as a space, keeping one line per push.
  EXPECT_EQ(ReadWholeFile(data.File("loki.jsonl")), "{\"streams\": []}\n");
  // Each line gives method, target and body size: 19, 15 and 7 are the byte lengths of the
  // heartbeat, push and second heartbeat bodies above; the GET has 0.
  const std::string requests = "POST /_bulk " + std::to_string(bulk1.size()) + "\n" +
                               "PUT /agent-heartbeat/_doc/pc-1 19\n" +
                               "POST /loki/api/v1/push 15\n" +
                               "POST //_bulk " + std::to_string(bulk2.size()) + "\n" +
                               "PUT /agent-heartbeat/_doc/pc-2 7\n" +
                               "GET /elsewhere 0\n";
  EXPECT_EQ(ReadWholeFile(data.File("requests.log")), requests);

  // On SIGTERM the program is expected to exit 0 with nothing on stderr.
  kill(sink.pid(), SIGTERM);
  EXPECT_EQ(sink.WaitExit(kWait), 0);
  EXPECT_EQ(sink.Stderr(), "");
}

// A slow OpenSearch that takes no memory for bodies: the bulk answer is held back while
// other requests are answered, and only requests.log is written.
TEST(SinkProgram, CountsBodiesAndHoldsBulkAnswersBack) {
  TempDir dir;
  TempDir data;
  std::string url;
  // 600,000 ms holds the bulk answer far past the test's end; counting bodies keeps them out of
  // the data files.
  auto sink = StartSinkProgram(dir, data, {"-bodies", "count", "-bulk-delay-ms", "600000"}, &url);
  ASSERT_NE(sink, nullptr);

  dir.Write("bulk", "{\"index\":{}}\n{\"a\":1}\n");
  // curl runs as a child so the test goes on while the answer is held; --max-time 60 outlasts
  // kWait.
  auto bulk = ChildProcess::Spawn(
      {{"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60",
        "--data-binary", "@" + dir.File("bulk"), url + "/_bulk"},
       "", dir.File("bulk-out"), dir.File("bulk-err")});
  ASSERT_TRUE(bulk.ok()) << bulk.error().message();
  // 21 is the byte size of the bulk file. Seeing its line shows the bulk request was read before
  // the next request is sent.
  ASSERT_TRUE(WaitForFileText(data.File("requests.log"), "POST /_bulk 21\n"))
      << ReadWholeFile(data.File("requests.log"));

  // Another connection is served while the bulk answer waits.
  EXPECT_EQ(Curl(dir, "PUT", url + "/agent-heartbeat/_doc/pc-1", R"({"x":1})").status, 201);
  EXPECT_TRUE((*bulk)->Running());
  EXPECT_EQ((*bulk)->Stdout(), "");

  kill(sink->pid(), SIGTERM);
  EXPECT_EQ(sink->WaitExit(kWait), 0);
  // The held answer never came: the connection closed with the sink.
  EXPECT_NE((*bulk)->WaitExit(kWait), 0);
  EXPECT_EQ((*bulk)->Stdout(), "000") << (*bulk)->Stderr();
  EXPECT_EQ(ReadWholeFile(data.File("requests.log")),
            "POST /_bulk 21\nPUT /agent-heartbeat/_doc/pc-1 7\n");
  // With bodies only counted, neither data file receives anything.
  EXPECT_EQ(ReadWholeFile(data.File("bulk.ndjson")), "");
  EXPECT_EQ(ReadWholeFile(data.File("heartbeats.jsonl")), "");
}

// What a failing mode answered is not in the files that count what was stored, even when
// bodies are only counted (a control request's body is read all the same).
TEST(SinkProgram, FilesHoldOnlyWhatItTook) {
  TempDir dir;
  TempDir data;
  std::string url;
  auto sink = StartSinkProgram(dir, data, {"-bodies", "count"}, &url);
  ASSERT_NE(sink, nullptr);
  const std::string bulk = "{\"index\":{}}\n{\"a\":1}\n";
  const std::string control = url + std::string(kModePath);
  EXPECT_EQ(Curl(dir, "POST", url + "/_bulk", bulk).status, 200);
  ASSERT_EQ(Curl(dir, "POST", control, "status:500").status, 200);
  EXPECT_EQ(Curl(dir, "POST", url + "/_bulk", bulk).status, 500);
  ASSERT_EQ(Curl(dir, "POST", control, "errors").status, 200);
  EXPECT_EQ(Curl(dir, "POST", url + "/_bulk", bulk).status, 200);
  ASSERT_EQ(Curl(dir, "POST", control, "ok").status, 200);
  EXPECT_EQ(Curl(dir, "POST", url + "/_bulk?x=1", bulk).status, 200);

  // requests.log lists only requests taken: the first bulk and the one after "ok", its query kept.
  // refused.log lists the 500 and errors ones; control requests appear in neither.
  EXPECT_EQ(ReadWholeFile(data.File("requests.log")), "POST /_bulk 21\nPOST /_bulk?x=1 21\n");
  EXPECT_EQ(ReadWholeFile(data.File("refused.log")), "POST /_bulk 21\nPOST /_bulk 21\n");
  kill(sink->pid(), SIGTERM);
  EXPECT_EQ(sink->WaitExit(kWait), 0);
}

TEST(SinkProgram, FlagErrorsExitTwo) {
  struct Case {
    std::vector<std::string> flags;
    const char* message;
  } cases[] = {
      {{"-port", "1"}, "flag provided but not defined: -port"},
      {{"-bodies", "some"}, "invalid value \"some\" for flag -bodies: keep or count"},
      {{"-bulk-delay-ms", "-1"}, "invalid value -1 for flag -bulk-delay-ms: negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags[0]);
    TempDir dir;
    std::vector<std::string> argv = {TP_SINK_BIN, "-dir", dir.path()};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    auto child = ChildProcess::Spawn({argv, "", dir.File("out"), dir.File("err")});
    ASSERT_TRUE(child.ok());
    // Each bad flag stops the program with exit code 2 and a message naming the flag.
    EXPECT_EQ((*child)->WaitExit(kWait), 2);
    EXPECT_NE((*child)->Stderr().find(c.message), std::string::npos) << (*child)->Stderr();
  }
}

}  // namespace
}  // namespace tp::testing
