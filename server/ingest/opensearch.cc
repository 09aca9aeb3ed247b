#include "server/ingest/opensearch.h"

#include "lib/text/text.h"

namespace tp::ingest {

Result<std::unique_ptr<OpenSearchClient>> OpenSearchClient::New(
    std::span<const boost::asio::any_io_executor> executors, std::string base_url,
    std::chrono::milliseconds timeout) {
  auto http = httpclient::Client::New(executors, timeout);
  if (!http.ok()) {
    return http.error();
  }
  return std::unique_ptr<OpenSearchClient>(
      new OpenSearchClient(std::move(base_url), std::move(*http)));
}

boost::asio::awaitable<Error> OpenSearchClient::BulkIndex(std::string_view prefix,
                                                          std::span<const json::Value> events,
                                                          const Stamp& stamp) const {
  if (events.empty()) {
    co_return Error();
  }
  httpclient::Request req;
  req.producer = MakeBulkBodyProducer(prefix, events, stamp, WallClock::now());
  co_return co_await SendBulk(std::move(req));
}

boost::asio::awaitable<Error> OpenSearchClient::BulkIndexEncoded(const EncodedBatch& batch) const {
  if (batch.lines.empty()) {
    co_return Error();
  }
  httpclient::Request req;
  req.shared_body = batch.body;
  co_return co_await SendBulk(std::move(req));
}

boost::asio::awaitable<Error> OpenSearchClient::SendBulk(httpclient::Request req) const {
  req.method = "POST";
  req.url = base_url_ + "/_bulk";
  req.headers = {{"Content-Type", "application/x-ndjson"}};
  auto res = co_await http_->Do(std::move(req));
  if (!res.ok()) {
    if (res.error().Is(httpclient::kInvalidRequest)) {
      co_return res.error();
    }
    co_return Error::Wrap("opensearch _bulk request", res.error());
  }
  if (res->status >= 300) {
    co_return Error::New("opensearch _bulk returned " + res->status_text + ": " +
                         Truncate(res->body, 500));
  }
  switch (ReadBulkAnswer(res->body)) {
    case BulkAnswer::kStored:
      co_return Error();
    case BulkAnswer::kItemErrors:
      co_return Error::New("opensearch _bulk reported per-item errors: " +
                           Truncate(res->body, 1000));
    case BulkAnswer::kNotJson:
      break;
  }
  co_return Error::New("opensearch _bulk returned " + res->status_text +
                       " with an answer that is not JSON: " + Truncate(res->body, 500));
}

boost::asio::awaitable<Error> OpenSearchClient::UpsertHeartbeat(std::string_view agent_id,
                                                                const json::Value& doc) const {
  auto body = json::Encode(doc);
  if (!body.ok()) {
    co_return body.error();
  }
  httpclient::Request req;
  req.method = "PUT";
  req.url = base_url_ + "/agent-heartbeat/_doc/" + text::PercentEncodePathSegment(agent_id);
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
                       Truncate(res->body, 500));
}

}  // namespace tp::ingest
