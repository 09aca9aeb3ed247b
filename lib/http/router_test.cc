/*
 * Table-driven tests of the HTTP library's path cleaning, request-target splitting, canned
 * response forms and case-insensitive header lookup, each table row traced with SCOPED_TRACE so a
 * failure names its input.
 */
#include <gtest/gtest.h>

#include "lib/http/internal.h"
#include "lib/http/server.h"

namespace tp::http {
namespace {

// "/a/b/../../.." keeps a and b, each ".." drops one, and the third finds only the root left and
// is ignored, giving "/"; "/.hidden/..x" shows that only whole "." or ".." elements are resolved.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/v1/events", "/v1/events"},
      {"/v1/events/", "/v1/events/"},
      {"//v1//events", "/v1/events"},
      {"/v1/./events", "/v1/events"},
      {"/v1/x/../events", "/v1/events"},
      {"/../v1/events", "/v1/events"},
      {"/v1/events/.", "/v1/events"},
      {"/v1/events/..", "/v1"},
      {"/a/b/../../..", "/"},
      {"/a/b/../../../", "/"},
      {"/.hidden/..x", "/.hidden/..x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

// Percent escapes are decoded in the path, so "%2F" becomes a real slash; an absolute-form target
// keeps only its path and query, and a bare host gets "/".
TEST(SplitTarget, Table) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/v1/events", true, "/v1/events", ""},
      {"/v1/events?x=1&y=2", true, "/v1/events", "x=1&y=2"},
      {"/v1/%65vents", true, "/v1/events", ""},
      {"/a%2Fb", true, "/a/b", ""},
      {"/a%2", false, "", ""},
      {"/a%zz", false, "", ""},
      {"https://example.com/v1/health?q", true, "/v1/health", "q"},
      {"https://example.com", true, "/", ""},
      {"v1/events", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string path;
    std::string query;
    // ASSERT ends the whole test on a wrong verdict, since path and query are compared only on
    // success.
    ASSERT_EQ(detail::SplitTarget(c.target, &path, &query), c.ok);
    if (c.ok) {
      EXPECT_EQ(path, c.path);
      EXPECT_EQ(query, c.query);
    }
  }
}

TEST(Responses, PlainTextErrorForm) {
  Response r = PlainTextError(404, "404 page not found");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                {"X-Content-Type-Options", "nosniff"}}));
}

TEST(Responses, TextSniffsPlainText) {
  Response r = Text(200, "ok");
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"}}));
  // An empty body gets no Content-Type at all.
  EXPECT_TRUE(Text(202, "").headers.empty());
}

TEST(Request, HeaderIsFirstValueWithoutLetterCase) {
  Request r("GET", "/", "", {{"Authorization", "Bearer a"}, {"authorization", "Bearer b"}}, "",
            nullptr);
  // The first of the two differently cased headers wins.
  EXPECT_EQ(r.Header("AUTHORIZATION"), "Bearer a");
  EXPECT_EQ(r.Header("X-Missing"), "");
}

}  // namespace
}  // namespace tp::http
