/*
 * Checks the ok default, how wrapping composes messages and keeps causes, kind and code lookups
 * through the chain, and Result holding values, errors and move-only values.
 */
#include "lib/error/error.h"

#include <gtest/gtest.h>

namespace tp {
namespace {

constexpr ErrorKind kTestKind{"test kind"};
constexpr ErrorKind kOtherKind{"other kind"};

TEST(Error, OkByDefault) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_TRUE(e.cause().ok());
  EXPECT_FALSE(e.Is(kTestKind));
  EXPECT_EQ(e.SystemCode(), 0);
}

TEST(Error, WrapPrintsContextThenCauseAndKeepsIt) {
  Error root = Error::System(2, "open x.json: no such file or directory");
  Error mid = Error::Wrap("reading config x.json", root);
  Error top = Error::Wrap("config error", mid);
  EXPECT_EQ(top.message(), "config error: reading config x.json: open x.json: no such file or directory");
  EXPECT_EQ(top.cause().message(), mid.message());
  EXPECT_EQ(top.cause().cause().message(), root.message());
  // The code comes from root, two wraps down, since neither wrap carries a code of its own.
  EXPECT_EQ(top.SystemCode(), 2);
}

TEST(Error, IsFindsKindAnywhereInChain) {
  // WithCause keeps the kind of its cause findable even though the message is rewritten entirely.
  Error e = Error::WithCause("opensearch _bulk request: deadline", Error::Of(kTestKind, "deadline"));
  e = Error::Wrap("outer", e);
  EXPECT_TRUE(e.Is(kTestKind));
  EXPECT_FALSE(e.Is(kOtherKind));
}

TEST(Error, WrappingOkStaysOk) { EXPECT_TRUE(Error::Wrap("context", Error()).ok()); }

TEST(Result, HoldsValueOrError) {
  // Both assignments rely on Result's implicit constructors from T and from Error.
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().ok());

  Result<int> bad = Error::New("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
}

TEST(Result, MovesOutValue) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(3);
  // The rvalue value() moves the value out, which a move-only type like unique_ptr needs.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 3);
}

}  // namespace
}  // namespace tp
