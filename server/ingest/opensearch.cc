#include "server/ingest/opensearch.h"

#include "lib/timefmt/timefmt.h"

namespace tp::ingest {

namespace {

void appendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void appendIndexName(std::string& out, std::string_view prefix, const timefmt::CivilDate& d) {
  out.append(prefix).push_back('-');
  int y = d.year;
  out.push_back(static_cast<char>('0' + (y / 1000) % 10));
  out.push_back(static_cast<char>('0' + (y / 100) % 10));
  appendTwoDigits(out, y % 100);
  out.push_back('.');
  appendTwoDigits(out, d.month);
  out.push_back('.');
  appendTwoDigits(out, d.day);
}

timefmt::CivilDate eventDate(const json::Value& event, Clock::time_point now) {
  const json::Value* ts = event.Find("@timestamp");
  if (ts != nullptr && ts->type() == json::Type::kString) {
    if (auto t = timefmt::ParseRFC3339(ts->AsString())) {
      return {t->year, t->month, t->day};
    }
  }
  return timefmt::UtcDate(now);
}

}  // namespace

std::string indexNameFor(std::string_view prefix, const json::Value& event, Clock::time_point now) {
  std::string out;
  appendIndexName(out, prefix, eventDate(event, now));
  return out;
}

EncodedBatch encodeBatch(std::string_view prefix, std::span<const json::Value> events,
                         Clock::time_point now) {
  EncodedBatch batch;
  std::string& body = batch.body;
  body.reserve(events.size() * 1024);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  spans.reserve(events.size());
  // Most batches span a day or two: keep the last action line instead of building it anew.
  timefmt::CivilDate last{-1, 0, 0};
  std::string action;
  for (const json::Value& event : events) {
    timefmt::CivilDate day = eventDate(event, now);
    if (!(day == last)) {
      std::string index;
      appendIndexName(index, prefix, day);
      action.clear();
      action.append("{\"index\":{\"_index\":");
      json::AppendString(action, index);
      action.append("}}\n");
      last = day;
    }
    const std::size_t mark = body.size();
    body.append(action);
    const std::size_t start = body.size();
    if (Error err = json::Append(body, event); !err.ok()) {
      body.resize(mark);  // the event cannot be written: leave it out with its action
      spans.emplace_back(0, 0);
      continue;
    }
    spans.emplace_back(start, body.size() - start);
    body.push_back('\n');
  }
  batch.lines.reserve(spans.size());
  for (auto [start, len] : spans) {
    batch.lines.emplace_back(body.data() + start, len);
  }
  return batch;
}

std::string truncate(std::string_view b, std::size_t n) {
  if (b.size() <= n) {
    return std::string(b);
  }
  std::string out(b.substr(0, n));
  out.append("...(truncated)");
  return out;
}

bool bulkAnswerHasErrors(std::string_view body) {
  auto doc = json::Document::Parse(body, json::ObjectMode::kAsWritten);
  if (!doc.ok() || doc->root().type() != json::Type::kObject) {
    return false;
  }
  bool errors = false;
  for (const json::Member& m : doc->root().AsObject()) {
    if (!json::KeyMatches(m.key, "errors")) {
      continue;
    }
    if (m.value.type() == json::Type::kBool) {
      errors = m.value.AsBool();
    } else if (!m.value.IsNull()) {
      return false;  // not a record of the expected shape: no errors can be read from it
    }
  }
  return errors;
}

Result<std::unique_ptr<OpenSearchClient>> OpenSearchClient::NewOpenSearchClient(
    boost::asio::any_io_executor executor, std::string baseURL, std::chrono::milliseconds timeout) {
  auto http = httpclient::Client::New(std::move(executor), timeout);
  if (!http.ok()) {
    return http.error();
  }
  return std::unique_ptr<OpenSearchClient>(
      new OpenSearchClient(std::move(baseURL), std::move(*http)));
}

boost::asio::awaitable<Error> OpenSearchClient::BulkIndex(std::string_view prefix,
                                                          std::span<const json::Value> events) const {
  if (events.empty()) {
    co_return Error();
  }
  co_return co_await BulkIndexEncoded(encodeBatch(prefix, events, Clock::now()));
}

boost::asio::awaitable<Error> OpenSearchClient::BulkIndexEncoded(const EncodedBatch& batch) const {
  if (batch.lines.empty()) {
    co_return Error();
  }
  httpclient::Request req;
  req.method = "POST";
  req.url = baseURL_ + "/_bulk";
  req.headers = {{"Content-Type", "application/x-ndjson"}};
  req.body = batch.body;
  auto res = co_await http_->Do(std::move(req));
  if (!res.ok()) {
    if (res.error().Is(httpclient::kInvalidRequest)) {
      co_return res.error();
    }
    co_return Error::Wrap("opensearch _bulk request", res.error());
  }
  if (res->status >= 300) {
    co_return Error::New("opensearch _bulk returned " + res->status_text + ": " +
                         truncate(res->body, 500));
  }
  if (bulkAnswerHasErrors(res->body)) {
    co_return Error::New("opensearch _bulk reported per-item errors: " + truncate(res->body, 1000));
  }
  co_return Error();
}

boost::asio::awaitable<Error> OpenSearchClient::UpsertHeartbeat(std::string_view agentID,
                                                                const json::Value& doc) const {
  auto body = json::Encode(doc);
  if (!body.ok()) {
    co_return body.error();
  }
  httpclient::Request req;
  req.method = "PUT";
  req.url = baseURL_ + "/agent-heartbeat/_doc/" + std::string(agentID);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(*body);
  auto res = co_await http_->Do(std::move(req));
  if (!res.ok()) {
    if (res.error().Is(httpclient::kInvalidRequest)) {
      co_return res.error();
    }
    co_return Error::Wrap("opensearch heartbeat upsert", res.error());
  }
  if (res->status < 300) {
    co_return Error();
  }
  co_return Error::New("opensearch heartbeat upsert returned " + res->status_text + ": " +
                       truncate(res->body, 500));
}

}  // namespace tp::ingest
