// HTTP client throughput against a loopback server: small POSTs with many requests in flight,
// as the writers send them under load, and one large bulk body.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/httpclient/httpclient.h"
#include "tests/support/loopback_http.h"

namespace {

namespace asio = boost::asio;
using tp::httpclient::Client;
using tp::httpclient::Request;
using tp::testing::Answer;
using tp::testing::LoopbackHttpServer;
using tp::testing::RecordedRequest;

// Sends `count` requests one after another; the last worker to finish stops the context.
asio::awaitable<void> Worker(Client& client, Request request, int count, std::atomic<int>& left,
                             std::atomic<int>& failures, asio::io_context& io) {
  for (int i = 0; i < count; ++i) {
    auto result = co_await client.Do(request);
    if (!result.ok() || result->status != 200) {
      failures.fetch_add(1);
    }
  }
  if (left.fetch_sub(1) == 1) {
    io.stop();
  }
}

void RunBatch(benchmark::State& state, Client& client, asio::io_context& io,
              const Request& request, int in_flight, int per_worker) {
  std::atomic<int> left{in_flight};
  std::atomic<int> failures{0};
  for (int w = 0; w < in_flight; ++w) {
    asio::co_spawn(io, Worker(client, request, per_worker, left, failures, io), asio::detached);
  }
  // Idle kept-alive connections keep the context busy, so the last worker stops it instead.
  io.restart();
  io.run();
  if (failures.load() != 0) {
    state.SkipWithError("a request failed");
  }
}

void BM_SmallPosts(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  const int per_worker = 2000 / in_flight + 1;
  auto server = LoopbackHttpServer::Start();
  server->SetHandler([](const RecordedRequest&) {
    Answer a;
    a.body = R"({"took":1,"errors":false,"items":[]})";
    return a;
  });
  asio::io_context io;
  auto client = Client::New(io.get_executor(), std::chrono::seconds(30));
  if (!client.ok()) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  Request request{"POST", server->Url() + "/_bulk", {{"Content-Type", "application/x-ndjson"}},
                  std::string(512, 'e') + "\n"};
  for (auto _ : state) {
    RunBatch(state, **client, io, request, in_flight, per_worker);
    server->ClearRequests();
  }
  state.SetItemsProcessed(state.iterations() * in_flight * per_worker);
}
BENCHMARK(BM_SmallPosts)->Arg(1)->Arg(64)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LargePost(benchmark::State& state) {
  auto server = LoopbackHttpServer::Start();
  asio::io_context io;
  auto client = Client::New(io.get_executor(), std::chrono::seconds(30));
  if (!client.ok()) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  Request request{"POST", server->Url() + "/_bulk", {}, std::string(10 * 1024 * 1024, 'x')};
  request.read_body = false;
  for (auto _ : state) {
    RunBatch(state, **client, io, request, 1, 1);
    server->ClearRequests();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(request.body.size()));
}
BENCHMARK(BM_LargePost)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
