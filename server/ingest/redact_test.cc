#include "server/ingest/redact.h"

#include <gtest/gtest.h>

namespace tp::ingest {
namespace {

TEST(Redact, PasswordsNeverShow) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://localhost:9200", "http://localhost:9200"},
      {"https://user:s3cret@os.example:9200/", "https://user:xxxxx@os.example:9200/"},
      {"https://user@os.example", "https://user@os.example"},
      {"https://user:p@ss@os.example/x", "https://user:xxxxx@os.example/x"},
      {"https://host/path?x=a:b@c", "https://host/path?x=a:b@c"},
      {"not a url", "not a url"},
      // Whatever the shape, a password never shows.
      {"admin:S3cretPw@127.0.0.1:9200", "admin:xxxxx@127.0.0.1:9200"},
      {"//admin:S3cretPw@127.0.0.1:9200", "//admin:xxxxx@127.0.0.1:9200"},
      {"http://admin:pa/ss@host:9200/", "http://admin:xxxxx@host:9200/"},
      {"https://u:p?w#d@host", "https://u:xxxxx@host"},
      {"127.0.0.1:9200", "127.0.0.1:9200"},
      {"https://[::1]:9200/x", "https://[::1]:9200/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedactURL(c.url), c.want);
  }
  EXPECT_EQ(RedactSecret("failed for https://u:hunter2@h: hunter2", "https://u:hunter2@h"),
            "failed for https://u:xxxxx@h: xxxxx");
  EXPECT_EQ(RedactSecret("no secret here", "https://h"), "no secret here");
  EXPECT_EQ(RedactSecret("dial admin:S3cretPw@h failed", "admin:S3cretPw@h"),
            "dial admin:xxxxx@h failed");
}

}  // namespace
}  // namespace tp::ingest
