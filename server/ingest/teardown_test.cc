// The server taken down while a request still waits on storage: what the service does when
// its stop bound passes. Everything the request holds must go with the server (the sanitizer
// build checks for leaks), and nothing may run against the freed writers.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "server/ingest/api.h"
#include "server/ingest/testing/loopback_config.h"
#include "tests/support/command.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cert.h"

namespace tp::ingest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ServerTeardown, RequestWaitingOnStorageGoesWithTheServer) {
  tp::testing::TempDir dir;
  const tp::testing::CertFiles certs = tp::testing::MakeTestCert(dir.path());
  // OpenSearch sends the head of its answer and never the body.
  auto opensearch = tp::testing::LoopbackHttpServer::Start();
  opensearch->SetHandler([](const tp::testing::RecordedRequest&) {
    tp::testing::Answer a;
    a.body = std::string(1000, ' ');
    a.send_only = 10;
    return a;
  });
  const Config cfg = testing::LoopbackConfig(certs, opensearch->Url());
  auto built = BuildServer(cfg);
  ASSERT_TRUE(built.ok()) << built.error().message();
  http::Server& server = *(*built)->http;
  ASSERT_TRUE(server.Listen(cfg.tls_cert_path, cfg.tls_key_path).ok());
  std::thread serving([&server] { (void)server.Serve(); });

  const unsigned short port = server.Port();
  auto agent = std::async(std::launch::async, [&certs, port] {
    return tp::testing::RunCommand(
        "timeout 60 curl -sS -o /dev/null -w '%{http_code}' --cacert " +
        tp::testing::ShellQuote(certs.cert) +
        " -H 'Authorization: Bearer key1' --data '[{\"a\":1}]' https://127.0.0.1:" +
        std::to_string(port) + "/v1/events");
  });
  ASSERT_TRUE(opensearch->WaitForRequests(1, seconds(20)));
  const Error drained = server.Shutdown(std::chrono::steady_clock::now() + milliseconds(200));
  EXPECT_TRUE(drained.Is(http::kDeadlineExceeded)) << drained.message();
  serving.join();
  built->reset();
  // The agent's connection went with the server: it gets no answer, and is not left waiting
  // for one until its own limit ends it (timeout's status 124).
  ASSERT_EQ(agent.wait_for(seconds(90)), std::future_status::ready);
  const tp::testing::CommandResult got = agent.get();
  EXPECT_NE(got.output, "202");
  EXPECT_NE(got.status, 124) << "the agent's connection outlived the server";
}

}  // namespace
}  // namespace tp::ingest
