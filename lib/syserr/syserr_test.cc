/*
 * Checks the syserr functions against fixed POSIX errno values: the exact system text, the code
 * kept in the error, how SystemErrorf and a further Error::Wrap nest their messages while the code
 * stays readable, that LastSystemError reads errno, and that odd codes still give one non-empty
 * line.
 */
#include "lib/syserr/syserr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tp::syserr {
namespace {

TEST(SystemErrorTest, CarriesTheSystemTextAndCode) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},
      {EADDRINUSE, "Address already in use"},
      {ECONNREFUSED, "Connection refused"},
  };
  // Each case pins the text through both SystemMessage and the error built from it, so the two
  // paths cannot drift apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(SystemMessage(c.code), c.text);
    const Error err = SystemError(c.code);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(err.message(), c.text);
    EXPECT_EQ(err.SystemCode(), c.code);
  }
}

TEST(SystemErrorTest, ContextWrapsAndKeepsTheCause) {
  const Error err = SystemErrorf("open x.json", ENOENT);
  EXPECT_EQ(err.message(), "open x.json: No such file or directory");
  EXPECT_EQ(err.SystemCode(), ENOENT);
  EXPECT_EQ(err.cause().message(), "No such file or directory");
  // The test expects a second wrap to still report ENOENT, so callers can read the code however
  // deep the error was wrapped.
  const Error outer = Error::Wrap("reading config x.json", err);
  EXPECT_EQ(outer.message(), "reading config x.json: open x.json: No such file or directory");
  EXPECT_EQ(outer.SystemCode(), ENOENT);
}

TEST(SystemErrorTest, LastSystemErrorReadsErrno) {
  // errno is set right before the call, as the header asks, so nothing in between can overwrite
  // it.
  errno = EACCES;
  const Error err = LastSystemError();
  EXPECT_EQ(err.SystemCode(), EACCES);
  EXPECT_EQ(err.message(), "Permission denied");
}

TEST(SystemErrorTest, EveryCodeHasOneLineOfText) {
  // Zero, negative and out-of-range codes have no real message; the fallback text must still be a
  // single non-empty line.
  for (int code : {0, 1, 2, 22, 110, 133, 200, 4096, 99999, -1}) {
    SCOPED_TRACE(code);
    const std::string text = SystemMessage(code);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
  }
}

}  // namespace
}  // namespace tp::syserr
