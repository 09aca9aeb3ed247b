// Routing of the platform's HTTP server: exact paths, and a redirect to the clean form of others.
#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/http/server.h"
#include "lib/text/text.h"

namespace tp::http {

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return "/";
  }
  // Resolve elements on a stack of kept element boundaries, by text alone.
  std::string out = "/";
  std::size_t i = 0;
  const std::size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      j = n;
    }
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem == ".") {
      continue;
    }
    if (elem == "..") {
      if (out.size() > 1) {
        out.pop_back();  // the separator after the last element
        out.resize(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(elem).push_back('/');
  }
  if (out.size() > 1) {
    out.pop_back();
  }
  // A trailing slash of the request stays, as it names a different resource.
  if (path.back() == '/' && out != "/") {
    out.push_back('/');
  }
  return out;
}

void Router::Handle(std::string path, Handler handler) {
  routes_.emplace_back(std::move(path), std::move(handler));
}

boost::asio::awaitable<Response> Router::Serve(Request& request) const {
  const std::string& path = request.path();
  std::string clean = CleanPath(path);
  if (clean != path) {
    std::string location = clean;
    if (!request.query().empty()) {
      location.append("?").append(request.query());
    }
    Response r;
    r.status = 301;
    r.headers.emplace_back("Location", std::move(location));
    co_return r;
  }
  for (const auto& [route, handler] : routes_) {
    if (route == path) {
      co_return co_await handler(request);
    }
  }
  co_return PlainTextError(404, "404 page not found");
}

Handler Router::AsHandler() const {
  return [this](Request& request) { return Serve(request); };
}

}  // namespace tp::http
