/*
 * Builds a StorageEndpoint around a newly made HTTP client, sends requests to its base URL
 * followed by a path while prefixing transport failures with a context, and formats the error text
 * for answers a storage writer does not accept.
 */
#include "server/ingest/storage_request.h"

namespace tp::ingest {

Result<StorageEndpoint> StorageEndpoint::Open(
    std::span<const boost::asio::any_io_executor> executors, std::string base_url,
    std::chrono::milliseconds timeout) {
  auto http = httpclient::Client::New(executors, timeout);
  if (!http.ok()) {
    return http.error();
  }
  return StorageEndpoint(std::move(base_url), std::move(*http));
}

boost::asio::awaitable<Result<httpclient::Response>> StorageEndpoint::Send(
    std::string_view path, httpclient::Request req, std::string_view context) const {
  req.url = base_url_;
  req.url.append(path);
  auto res = co_await http_->Do(std::move(req));
  // A request the client refused as malformed passes through unwrapped, so its own text about the
  // URL is the whole error; every other failure gains the "<context>: " prefix.
  if (!res.ok() && !res.error().Is(httpclient::kInvalidRequest)) {
    co_return Error::Wrap(context, res.error());
  }
  co_return res;
}

std::string Truncate(std::string_view b, std::size_t n) {
  if (b.size() <= n) {
    return std::string(b);
  }
  std::string out(b.substr(0, n));
  out.append("...(truncated)");
  return out;
}

Error ReturnedError(std::string_view what, const httpclient::Response& res,
                    std::size_t body_limit) {
  std::string message(what);
  message.append(" returned ").append(res.status_text);
  if (body_limit != 0) {
    message.append(": ").append(Truncate(res.body, body_limit));
  }
  return Error::New(message);
}

}  // namespace tp::ingest
