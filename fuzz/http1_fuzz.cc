// The server's HTTP/1.1 request path with the agent API's real handlers, fed an input as the
// bytes one client connection sends (see http_harness.h for the first byte). Besides the
// sanitizers and the harness's checks: everything the server wrote reads as a sequence of
// whole HTTP/1.x responses (answers to HEAD without a body), each final one with Date and,
// unless its status has no body, Content-Length.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz/http_harness.h"

namespace {

namespace bhttp = boost::beast::http;
using tp::fuzz::Check;

// The methods of the requests the client sent, as far as they read, in order.
std::vector<std::string> RequestMethods(std::string_view bytes) {
  std::vector<std::string> methods;
  while (!bytes.empty()) {
    // Bodies are read into scratch and dropped: a declared length costs nothing here.
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(true);
    char scratch[4096];
    boost::system::error_code ec;
    std::size_t used = 0;
    for (;;) {
      parser.get().body().data = scratch;
      parser.get().body().size = sizeof scratch;
      ec = {};
      used += parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      if (ec != bhttp::error::need_buffer) {
        break;
      }
    }
    if (parser.is_header_done()) {
      methods.emplace_back(parser.get().method_string());
    }
    if (ec || !parser.is_done()) {
      return methods;
    }
    bytes.remove_prefix(used);
  }
  return methods;
}

void CheckResponses(std::string_view written, const std::vector<std::string>& methods) {
  std::size_t answered = 0;  // final answers so far
  while (!written.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(true);
    const bool head = answered < methods.size() && methods[answered] == "HEAD";
    parser.skip(head);
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(written.data(), written.size()), ec);
    Check(!ec && parser.is_done());
    written.remove_prefix(used);
    const auto& res = parser.get();
    Check(res.version() == 11 || res.version() == 10);
    const unsigned status = res.result_int();
    Check(status >= 100 && status <= 599);
    if (status < 200) {
      continue;  // an interim answer (100 Continue)
    }
    ++answered;
    const bool bodyless = status == 204 || status == 304;
    Check(res.find(bhttp::field::date) != res.end() || status == 400 || status == 431);
    Check(bodyless || res.find(bhttp::field::content_length) != res.end());
    if (!res.keep_alive()) {
      // The last answer: the client reads nothing after it. The server's own answers to
      // requests it could not take (400, 431) carry their text even for HEAD, as they close
      // the connection anyway.
      Check(written.empty() || head);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tp::http::testing::Exchange out =
      tp::fuzz::ServeInput(tp::http::testing::Protocol::kHttp1, data, size);
  std::string_view sent(reinterpret_cast<const char*>(data), size);
  if (!sent.empty()) {
    sent.remove_prefix(1);
  }
  CheckResponses(out.written, RequestMethods(sent));
  return 0;
}
