// A large batch is decoded off the I/O thread that serves its connection: while it is being
// decoded, that thread still answers other connections.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "server/ingest/api.h"
#include "server/ingest/testing/loopback_config.h"
#include "tests/support/command.h"
#include "tests/support/event_gen.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cert.h"

namespace tp::ingest {
namespace {

using std::chrono::seconds;

// Holds the decoding of a batch until the test lets it go (or a bound passes).
struct DecodeGate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;

  void Hold() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, seconds(30), [&] { return open; });
  }
  bool WaitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, seconds(20), [&] { return entered; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(LargeBatch, HealthIsAnsweredOnTheSameIoThreadWhileABatchIsDecoded) {
  tp::testing::TempDir dir;
  const tp::testing::CertFiles certs = tp::testing::MakeTestCert(dir.path());
  auto opensearch = tp::testing::LoopbackHttpServer::Start();
  opensearch->SetHandler([](const tp::testing::RecordedRequest&) {
    tp::testing::Answer a;
    a.body = R"({"errors":false,"items":[]})";
    return a;
  });
  const Config cfg = testing::LoopbackConfig(certs, opensearch->Url());
  ServerLimits limits;
  limits.io_threads = 1;  // the batch and the health check share the one I/O thread
  auto built = BuildServer(cfg, limits);
  ASSERT_TRUE(built.ok()) << built.error().message();
  DecodeGate gate;
  (*built)->api->before_large_decode = [&gate] { gate.Hold(); };
  http::Server& server = *(*built)->http;
  ASSERT_TRUE(server.Listen(cfg.tls_cert_path, cfg.tls_key_path).ok());
  std::thread serving([&server] { (void)server.Serve(); });
  const std::string base = "https://127.0.0.1:" + std::to_string(server.Port());
  const std::string curl = "timeout 60 curl -sS --cacert " + tp::testing::ShellQuote(certs.cert);

  const std::string batch = dir.Write("batch.json", tp::testsupport::MakeEventBatch(200, 1));
  ASSERT_GE(testsupport::MakeEventBatch(200, 1).size(), kWorkerBatchBytes);
  auto agent = std::async(std::launch::async, [&] {
    return tp::testing::RunCommand(curl + " -o /dev/null -w '%{http_code}' -H 'Authorization: "
                                          "Bearer key1' --data-binary @" + batch + " " +
                                   base + "/v1/events");
  });
  ASSERT_TRUE(gate.WaitEntered());
  // The batch is held in decoding; the health check must not wait for it.
  const tp::testing::CommandResult health =
      tp::testing::RunCommand(curl + " -m 10 " + base + "/v1/health");
  gate.Open();
  EXPECT_EQ(health.output, "ok");
  EXPECT_EQ(agent.get().output, "202");
  (void)server.Shutdown(std::chrono::steady_clock::now() + seconds(5));
  serving.join();
}

}  // namespace
}  // namespace tp::ingest
