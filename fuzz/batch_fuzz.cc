// Any body through the events route's data path: whatever is accepted as a batch is written as
// the bulk body and as the Loki body, whole and piece by piece, and every one of them is held
// to the byte against the plain way (the stamp set into the document, the bodies written from
// the stamped events). What is written reads back: every bulk line is JSON that writes again
// to the same bytes and carries the stamped identity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/json/json.h"
#include "server/ingest/batch.h"
#include "server/ingest/loki.h"
#include "server/ingest/opensearch.h"
#include "server/ingest/testing/reference_bodies.h"

namespace {

using namespace tp;

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// Every piece of a producer, joined.
std::string Drain(httpclient::BodyProducer& producer) {
  std::string all;
  for (;;) {
    auto piece = producer.Next();
    Check(piece.ok());
    if (piece->empty()) {
      return all;
    }
    all.append(*piece);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<json::Document> doc = ingest::DecodeBatch(body);
  if (!doc) {
    return 0;
  }
  std::optional<json::Document> plain = ingest::DecodeBatch(body);
  Check(plain.has_value());
  const ingest::AgentKey id{"agent-\x01<&>", "windows"};
  const auto now = ingest::WallClock::time_point(std::chrono::seconds(1709287200));

  // The plain way: stamped in the document, then written whole.
  const ingest::Stamp plain_stamp =
      ingest::StampFor(*plain, id, plain->String("2024-03-01T10:00:00.5Z"));
  ingest::reference::StampBatch(*plain, plain_stamp);
  std::span<const json::Value> stamped = ingest::BatchEvents(*plain);
  const ingest::EncodedBatch want = ingest::reference::EncodeStamped("events", stamped, now);
  const std::string want_loki = ingest::reference::LokiPushStamped(stamped, want.lines, now);

  // The writers' ways, the events left as read.
  const ingest::Stamp stamp = ingest::StampFor(*doc, id, doc->String("2024-03-01T10:00:00.5Z"));
  std::span<const json::Value> events = ingest::BatchEvents(*doc);
  const ingest::EncodedBatch batch = ingest::EncodeBatch("events", events, stamp, now);
  Check(*batch.body == *want.body);
  Check(batch.lines.size() == events.size());
  for (std::size_t i = 0; i < batch.lines.size(); ++i) {
    Check(batch.lines[i] == want.lines[i]);
  }
  Check(Drain(*ingest::MakeBulkBodyProducer("events", events, stamp, now)) == *batch.body);
  Check(ingest::LokiPushBody(events, stamp, batch.lines, now) == want_loki);
  Check(Drain(*ingest::MakeLokiPushProducer(events, stamp, now)) == want_loki);

  std::size_t written = 0;
  for (std::string_view line : batch.lines) {
    if (line.empty()) {
      continue;
    }
    ++written;
    auto again = json::Document::Parse(line);
    Check(again.ok());
    auto text = json::Encode(again->root());
    Check(text.ok() && *text == line);
    const json::Value* agent = again->root().Find("agent.id");
    Check(agent != nullptr && agent->AsString() == id.agent_id);
    Check(again->root().Find("@timestamp") != nullptr);
  }
  // Two lines per written event, each ended by a line feed.
  std::size_t feeds = 0;
  for (char c : *batch.body) {
    feeds += c == '\n';
  }
  Check(feeds == 2 * written);
  // One Loki value per written event.
  auto pushed = json::Document::Parse(want_loki);
  Check(pushed.ok());
  std::size_t values = 0;
  if (const json::Value* streams = pushed->root().Find("streams")) {
    for (const json::Value& s : streams->AsArray()) {
      values += s.Find("values")->AsArray().size();
    }
  }
  Check(values == written);
  return 0;
}
