/*
 * Builds the Loki writer on a shared storage endpoint and sends one push per non-empty batch. When
 * lines are given, LokiPushBody builds the whole body first; otherwise a producer writes it piece
 * by piece while the request is sent. A status of 300 or more becomes an error.
 */
#include "server/ingest/loki.h"

#include "server/ingest/loki_body.h"

namespace tp::ingest {

Result<std::unique_ptr<LokiClient>> LokiClient::New(
    std::span<const boost::asio::any_io_executor> executors, std::string base_url,
    std::chrono::milliseconds timeout) {
  auto endpoint = StorageEndpoint::Open(executors, std::move(base_url), timeout);
  if (!endpoint.ok()) {
    return endpoint.error();
  }
  return std::unique_ptr<LokiClient>(new LokiClient(std::move(*endpoint)));
}

boost::asio::awaitable<Error> LokiClient::PushEvents(
    std::span<const json::Value> events, const Stamp& stamp,
    std::span<const std::string_view> lines, std::span<const int64_t> times) const {
  if (events.empty()) {
    co_return Error();
  }
  httpclient::Request req;
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}};
  if (lines.empty()) {
    req.producer = MakeLokiPushProducer(events, stamp, WallClock::now(), times);
  } else {
    req.body = LokiPushBody(events, stamp, lines, WallClock::now(), times);
  }
  // The answer's body is not read, because only its status decides the outcome below.
  req.read_body = false;
  auto res = co_await endpoint_.Send("/loki/api/v1/push", std::move(req), "loki push request");
  if (!res.ok()) {
    co_return res.error();
  }
  if (res->status >= 300) {
    co_return ReturnedError("loki push", *res, 0);
  }
  co_return Error();
}

}  // namespace tp::ingest
