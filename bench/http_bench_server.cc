// A server of the HTTP layer alone, for load tests: "/ok" answers 200 "ok" and "/body" reads
// up to 16 MiB of body and answers 202, as the events route does before any JSON work.
//
//   http_bench_server <addr> <cert.pem> <key.pem>
#include <cstdio>
#include <string>

#include "lib/http/server.h"

namespace http = tp::http;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <addr> <cert.pem> <key.pem>\n", argv[0]);
    return 2;
  }
  http::Router router;
  router.Handle("/ok", [](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return http::Text(200, "ok");
  });
  router.Handle("/body", [](http::Request& r) -> boost::asio::awaitable<http::Response> {
    auto body = co_await r.ReadBody(16 << 20);
    http::Response res;
    res.status = body.ok() ? 202 : 400;
    co_return res;
  });
  http::Options options;
  options.address = argv[1];
  auto server = http::Server::New(options, router.AsHandler());
  tp::Error err = server->Listen(argv[2], argv[3]);
  if (!err.ok()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", argv[1]);
  std::fflush(stdout);
  err = server->Serve();
  std::fprintf(stderr, "%s\n", err.message().c_str());
  return 1;
}
