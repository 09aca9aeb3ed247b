// The JSON path of one events request: decode a 200-event batch, then encode every event into
// one reused buffer as the bulk writer does. Bytes per second count the batch text.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/json/json.h"
#include "tests/support/event_gen.h"

namespace {

constexpr int kEvents = 200;

const std::string& Batch() {
  static const std::string text = tp::testsupport::MakeEventBatch(kEvents, 1);
  return text;
}

void EncodeEach(const tp::json::Document& doc, std::string& out, benchmark::State& state) {
  for (const tp::json::Value& event : doc.root().AsArray()) {
    out.clear();
    if (tp::Error e = tp::json::Append(out, event); !e.ok()) {
      state.SkipWithError(e.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_DecodeEncode(benchmark::State& state) {
  const std::string& text = Batch();
  std::string out;
  for (auto _ : state) {
    auto doc = tp::json::Document::Parse(text);
    if (!doc.ok()) {
      state.SkipWithError(doc.error().message().c_str());
      return;
    }
    EncodeEach(*doc, out, state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeEncode);

void BM_Decode(benchmark::State& state) {
  const std::string& text = Batch();
  for (auto _ : state) {
    auto doc = tp::json::Document::Parse(text);
    if (!doc.ok()) {
      state.SkipWithError(doc.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(doc->root());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Decode);

void BM_Encode(benchmark::State& state) {
  const std::string& text = Batch();
  auto doc = tp::json::Document::Parse(text);
  if (!doc.ok()) {
    state.SkipWithError(doc.error().message().c_str());
    return;
  }
  std::string out;
  for (auto _ : state) {
    EncodeEach(*doc, out, state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Encode);

// The stamp the events handler gives every event: the agent's identity, and the ingest time
// where an event has no "@timestamp" (these events all have one).
std::vector<tp::json::MemberOverride> StampIn(tp::json::Document& doc) {
  return {{"@timestamp", doc.String("2024-03-01T10:00:00.5Z"), true},
          {"agent.id", doc.String("ws-0042")},
          {"agent.os", doc.String("windows")}};
}

// Stamping by setting the members in the document, then encoding each event.
void BM_DecodeSetEncode(benchmark::State& state) {
  const std::string& text = Batch();
  std::string out;
  for (auto _ : state) {
    auto doc = tp::json::Document::Parse(text);
    if (!doc.ok()) {
      state.SkipWithError(doc.error().message().c_str());
      return;
    }
    const std::vector<tp::json::MemberOverride> stamp = StampIn(*doc);
    for (tp::json::Value& event : doc->MutableArray(doc->root())) {
      for (const tp::json::MemberOverride& m : stamp) {
        if (!m.only_if_absent || event.Find(m.key) == nullptr) {
          doc->Set(event, m.key, m.value);
        }
      }
    }
    EncodeEach(*doc, out, state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeSetEncode);

// Stamping as the events are written, the document left as read.
void BM_DecodeEncodeWithMembers(benchmark::State& state) {
  const std::string& text = Batch();
  std::string out;
  for (auto _ : state) {
    auto doc = tp::json::Document::Parse(text);
    if (!doc.ok()) {
      state.SkipWithError(doc.error().message().c_str());
      return;
    }
    const std::vector<tp::json::MemberOverride> stamp = StampIn(*doc);
    for (const tp::json::Value& event : doc->root().AsArray()) {
      out.clear();
      if (tp::Error e = tp::json::AppendWithMembers(out, event, stamp); !e.ok()) {
        state.SkipWithError(e.message().c_str());
        return;
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeEncodeWithMembers);

}  // namespace

BENCHMARK_MAIN();

// Quoting the encoded events as Loki line strings: full escaping against the fast path for
// writer output. Bytes per second count the encoded events.
template <bool kFast>
void BM_QuoteLines(benchmark::State& state) {
  auto doc = tp::json::Document::Parse(Batch());
  if (!doc.ok()) {
    state.SkipWithError(doc.error().message().c_str());
    return;
  }
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  for (const tp::json::Value& event : doc->root().AsArray()) {
    lines.emplace_back();
    (void)tp::json::Append(lines.back(), event);
    bytes += lines.back().size();
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const std::string& line : lines) {
      if constexpr (kFast) {
        tp::json::AppendEncodedAsString(out, line);
      } else {
        tp::json::AppendString(out, line);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes));
}
BENCHMARK(BM_QuoteLines<false>)->Name("BM_QuoteLines/escape");
BENCHMARK(BM_QuoteLines<true>)->Name("BM_QuoteLines/encoded");
