// Any body through the events route's data path: whatever is accepted as a batch is stamped,
// written as the bulk body and as the Loki body, and what is written reads back: every bulk
// line is JSON that writes again to the same bytes, every event line carries the stamped
// identity, and the Loki body is JSON with one value per written event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/json/json.h"
#include "server/ingest/batch.h"
#include "server/ingest/loki.h"
#include "server/ingest/opensearch.h"

namespace {

using namespace tp;

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<json::Document> doc = ingest::decodeBatch(body);
  if (!doc) {
    return 0;
  }
  const ingest::AgentKey id{"agent-\x01<&>", "windows"};
  const json::Value ingest_time = doc->String("2024-03-01T10:00:00.5Z");
  ingest::stampBatch(*doc, id, ingest_time);
  std::span<const json::Value> events = ingest::batchEvents(*doc);
  const auto now = ingest::Clock::time_point(std::chrono::seconds(1709287200));

  ingest::EncodedBatch batch = ingest::encodeBatch("events", events, now);
  check(batch.lines.size() == events.size());
  std::size_t written = 0;
  for (std::string_view line : batch.lines) {
    if (line.empty()) {
      continue;
    }
    ++written;
    auto again = json::Document::Parse(line);
    check(again.ok());
    auto text = json::Encode(again->root());
    check(text.ok() && *text == line);
    const json::Value* agent = again->root().Find("agent.id");
    check(agent != nullptr && agent->AsString() == id.AgentID);
    check(again->root().Find("@timestamp") != nullptr);
  }
  // Two lines per written event, each ended by a line feed.
  std::size_t feeds = 0;
  for (char c : *batch.body) {
    feeds += c == '\n';
  }
  check(feeds == 2 * written);

  std::string loki = ingest::lokiPushBody(events, batch.lines, now);
  auto pushed = json::Document::Parse(loki);
  check(pushed.ok());
  std::size_t values = 0;
  if (const json::Value* streams = pushed->root().Find("streams")) {
    for (const json::Value& s : streams->AsArray()) {
      values += s.Find("values")->AsArray().size();
    }
  }
  check(values == written);
  return 0;
}
