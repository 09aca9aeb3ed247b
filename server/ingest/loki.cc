#include "server/ingest/loki.h"

namespace tp::ingest {

Result<std::unique_ptr<LokiClient>> LokiClient::New(
    std::span<const boost::asio::any_io_executor> executors, std::string base_url,
    std::chrono::milliseconds timeout) {
  auto http = httpclient::Client::New(executors, timeout);
  if (!http.ok()) {
    return http.error();
  }
  return std::unique_ptr<LokiClient>(new LokiClient(std::move(base_url), std::move(*http)));
}

boost::asio::awaitable<Error> LokiClient::PushEvents(std::span<const json::Value> events,
                                                     const Stamp& stamp,
                                                     std::span<const std::string_view> lines) const {
  if (events.empty()) {
    co_return Error();
  }
  httpclient::Request req;
  req.method = "POST";
  req.url = base_url_ + "/loki/api/v1/push";
  req.headers = {{"Content-Type", "application/json"}};
  if (lines.empty()) {
    req.producer = MakeLokiPushProducer(events, stamp, WallClock::now());
  } else {
    req.body = LokiPushBody(events, stamp, lines, WallClock::now());
  }
  req.read_body = false;
  auto res = co_await http_->Do(std::move(req));
  if (!res.ok()) {
    if (res.error().Is(httpclient::kInvalidRequest)) {
      co_return res.error();
    }
    co_return Error::Wrap("loki push request", res.error());
  }
  if (res->status >= 300) {
    co_return Error::New("loki push returned " + res->status_text);
  }
  co_return Error();
}

}  // namespace tp::ingest
