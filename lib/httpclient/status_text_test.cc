/*
 * Table-driven checks of the three status-text functions: joining code and phrase, registry
 * lookups at the ends, in gaps and out of range, and phrase extraction from raw lines. EXPECT_EQ
 * keeps going after a failure, and SCOPED_TRACE names each failing row.
 */
#include "lib/httpclient/status_text.h"

#include <gtest/gtest.h>

namespace tp::httpclient {
namespace {

TEST(StatusTextTest, JoinsCodeAndPhrase) {
  struct Case {
    int code;
    std::string_view reason;
    std::string_view want;
  };
  const Case cases[] = {
      {418, "Teapot Here", "418 Teapot Here"},   // the server's phrase wins over the registry
      {400, "Bad Request", "400 Bad Request"},
      {500, "Oops: it's broken ", "500 Oops: it's broken "},  // kept byte for byte
      {404, "", "404 Not Found"},                // no phrase sent: the registered one
      {200, " ", "200 OK"},                      // HTTP/2's blank phrase counts as none
      {100, "", "100 Continue"},
      {226, "", "226 IM Used"},
      {511, "", "511 Network Authentication Required"},
      {299, "", "299"},                          // unregistered, no phrase: the code alone
      {600, "Custom", "600 Custom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " \"" + std::string(c.reason) + "\"");
    EXPECT_EQ(StatusText(c.code, c.reason), c.want);
  }
}

TEST(StatusTextTest, RegistryLookupFindsEveryEndOfTheTable) {
  struct Case {
    int code;
    std::string_view want;
  };
  // 306 and 419 fall in gaps between registered codes, and 512 is just past the last entry. A
  // lookup that returned lower_bound's neighbour without checking it for equality would fail on
  // these rows. 0, -1 and 1000 lie outside the table.
  const Case cases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {308, "Permanent Redirect"},
      {413, "Content Too Large"}, {429, "Too Many Requests"},
      {511, "Network Authentication Required"}, {99, ""}, {306, ""}, {419, ""},
      {512, ""}, {0, ""}, {-1, ""}, {1000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(StandardReason(c.code), c.want);
  }
}

TEST(StatusTextTest, ReasonFromStatusLine) {
  struct Case {
    std::string_view line;
    std::string_view want;
  };
  // The rows with a blank after the code and nothing more, in HTTP/1.1 and HTTP/2, must yield an
  // empty phrase rather than a space.
  const Case cases[] = {
      {"HTTP/1.1 418 Teapot Here\r\n", "Teapot Here"},
      {"HTTP/1.1 200 OK\n", "OK"},
      {"HTTP/1.0 503 Service  Unavailable\r\n", "Service  Unavailable"},
      {"HTTP/1.1 204\r\n", ""},
      {"HTTP/1.1 204 \r\n", ""},
      {"HTTP/2 200 \r\n", ""},
      {"HTTP/1.1 200 a b c", "a b c"},
      {"Content-Type: text/plain\r\n", ""},
      {"HTTP/1.1\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ReasonFromStatusLine(c.line), c.want);
  }
}

}  // namespace
}  // namespace tp::httpclient
