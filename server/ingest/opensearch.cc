/*
 * Builds the OpenSearch writer on a storage endpoint and sends three kinds of request. A bulk body
 * is either produced piece by piece from decoded events or handed over already encoded, and a
 * heartbeat document is sent with a PUT. Both bulk paths go through SendBulk, which sets the
 * method and the NDJSON type and turns the answer into an error when no answer arrives, the status
 * is 300 or more, items failed, or the body is not JSON.
 */
#include "server/ingest/opensearch.h"

#include "lib/text/text.h"

namespace tp::ingest {

Result<std::unique_ptr<OpenSearchClient>> OpenSearchClient::New(
    std::span<const boost::asio::any_io_executor> executors, std::string base_url,
    std::chrono::milliseconds timeout) {
  auto endpoint = StorageEndpoint::Open(executors, std::move(base_url), timeout);
  if (!endpoint.ok()) {
    return endpoint.error();
  }
  return std::unique_ptr<OpenSearchClient>(new OpenSearchClient(std::move(*endpoint)));
}

boost::asio::awaitable<Error> OpenSearchClient::BulkIndex(std::string_view prefix,
                                                          std::span<const json::Value> events,
                                                          const Stamp& stamp,
                                                          EventTimes* times) const {
  if (events.empty()) {
    co_return Error();
  }
  httpclient::Request req;
  // The producer fills `times` as it writes each event, so the times are complete only once the
  // body has been sent.
  req.producer = MakeBulkBodyProducer(prefix, events, stamp, WallClock::now(), times);
  co_return co_await SendBulk(std::move(req));
}

boost::asio::awaitable<Error> OpenSearchClient::BulkIndexEncoded(const EncodedBatch& batch) const {
  // Emptiness is judged by the encoded lines, not the body, so a batch with no event sends
  // nothing.
  if (batch.lines.empty()) {
    co_return Error();
  }
  httpclient::Request req;
  // The prebuilt body is handed to the request as its shared body rather than produced again.
  req.shared_body = batch.body;
  co_return co_await SendBulk(std::move(req));
}

boost::asio::awaitable<Error> OpenSearchClient::SendBulk(httpclient::Request req) const {
  req.method = "POST";
  req.headers = {{"Content-Type", "application/x-ndjson"}};
  auto res = co_await endpoint_.Send("/_bulk", std::move(req), "opensearch _bulk request");
  if (!res.ok()) {
    co_return res.error();
  }
  if (res->status >= 300) {
    co_return ReturnedError("opensearch _bulk", *res, 500);
  }
  // Only an answer under 300 reaches here; its body decides between stored, per-item errors
  // (reported with the body cut to 1000 bytes) and not JSON.
  switch (ReadBulkAnswer(res->body)) {
    case BulkAnswer::kStored:
      co_return Error();
    case BulkAnswer::kItemErrors:
      co_return Error::New("opensearch _bulk reported per-item errors: " +
                           Truncate(res->body, 1000));
    // Not-JSON leaves the switch and falls to the error below, which names the status text.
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
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(*body);
  auto res = co_await endpoint_.Send(
      "/agent-heartbeat/_doc/" + text::PercentEncodePathSegment(agent_id), std::move(req),
      "opensearch heartbeat upsert");
  if (!res.ok()) {
    co_return res.error();
  }
  if (res->status >= 300) {
    co_return ReturnedError("opensearch heartbeat upsert", *res, 500);
  }
  co_return Error();
}

}  // namespace tp::ingest
