// What the metrics add to one events request that was stored: the handler wrapper (route,
// clock reads, in-flight gauge, status counter, duration histogram) and the figures the
// handler reports (body bytes, batch received and stored, the bulk and heartbeat calls).
// The wrapper is timed as the difference between a handler run bare and run wrapped, both
// through the same coroutine machinery. The ->Threads(2) runs show that two threads updating
// at once do not slow each other down (counts are per thread).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/http/server.h"
#include "server/ingest/metrics.h"

namespace {

namespace net = boost::asio;
using tp::ingest::IngestMetrics;

IngestMetrics& Shared() {
  static IngestMetrics* const metrics = new IngestMetrics;
  return *metrics;
}

net::awaitable<tp::http::Response> Accept(tp::http::Request&) {
  co_return tp::http::Response{202, {}, {}};
}

void RunHandler(benchmark::State& state, const tp::http::Handler& handler) {
  net::io_context ioc;
  tp::http::Request request("POST", "/v1/events", "", {}, "127.0.0.1", nullptr);
  for (auto _ : state) {
    net::co_spawn(ioc, handler(request), net::detached);
    ioc.run();
    ioc.restart();
  }
}

void BM_HandlerBare(benchmark::State& state) { RunHandler(state, Accept); }

void BM_HandlerWrapped(benchmark::State& state) {
  static const tp::http::Handler wrapped = Shared().Wrap(Accept);
  RunHandler(state, wrapped);
}

// The calls HandleEvents makes for a 200-event batch of 60 KB that was stored.
void BM_EventsRequestFigures(benchmark::State& state) {
  IngestMetrics& m = Shared();
  for (auto _ : state) {
    const IngestMetrics::Clock::time_point start = IngestMetrics::Clock::now();
    m.BodyRead(60'000);
    m.BatchReceived(200);
    m.StorageCall(IngestMetrics::Target::kBulk, true, start);
    m.BatchStored(200);
    m.StorageCall(IngestMetrics::Target::kHeartbeat, true, IngestMetrics::Clock::now());
  }
}

BENCHMARK(BM_HandlerBare);
BENCHMARK(BM_HandlerBare)->Threads(2);
BENCHMARK(BM_HandlerWrapped);
BENCHMARK(BM_HandlerWrapped)->Threads(2);
BENCHMARK(BM_EventsRequestFigures);
BENCHMARK(BM_EventsRequestFigures)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
