/*
 * Tests the logger through its public calls: the line layout through a capturing sink, the stamp
 * under fixed time zones, the process-wide logger's swappable sink, whole lines from concurrent
 * writers on one descriptor, the copy hook, and the fatal path in child processes. Stamps are
 * matched by a regular expression because they hold the current time.
 */
#include "lib/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tp::log {
namespace {

// Fixed-width digit fields and the trailing blank, so a match ends exactly where the message
// begins.
const char kStamp[] = R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )";

// Collects what a Logger hands to its sink, one entry per write.
class CapturedLogger : public ::testing::Test {
 protected:
  // Returned as a prvalue, so the Logger is built in place at the caller; it holds a std::mutex
  // and so can be neither copied nor moved. One entry per sink call shows whether a line came in
  // one write.
  Logger NewLogger(std::string prefix) {
    return Logger([this](std::string_view line) { writes_.emplace_back(line); },
                  std::move(prefix));
  }
  std::vector<std::string> writes_;
};

struct LineCase {
  const char* name;
  std::string prefix;
  std::string message;
  // A regular expression, with brackets escaped, matched before the stamp; want_after_stamp is
  // compared exactly with what follows it.
  std::string want_before_stamp;
  std::string want_after_stamp;
};

TEST_F(CapturedLogger, WritesPrefixStampMessageAndOneLineFeed) {
  const LineCase cases[] = {
      {"plain", "", "listening", "", "listening\n"},
      {"prefix", "[tallyport] ", "listening on :8443", "\\[tallyport\\] ",
       "listening on :8443\n"},
      {"newline not doubled", "", "done\n", "", "done\n"},
      {"empty message", "", "", "", "\n"},
      {"inner newline kept", "", "a\nb", "", "a\nb\n"},
      {"only a newline", "p ", "\n", "p ", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writes_.clear();
    Logger logger = NewLogger(c.prefix);
    logger.Print(c.message);
    ASSERT_EQ(writes_.size(), 1u);
    const std::string& line = writes_[0];
    const std::string pattern = c.want_before_stamp + kStamp;
    std::smatch m;
    // The match is anchored at the start, and everything after its length must equal
    // want_after_stamp, so for "done\n" a doubled line feed would show as "done\n\n".
    ASSERT_TRUE(std::regex_search(line, m, std::regex("^" + pattern))) << line;
    EXPECT_EQ(line.substr(static_cast<size_t>(m.length(0))), c.want_after_stamp);
  }
}

class TimeZone : public ::testing::Test {
 protected:
  // tzset makes the C library read TZ again; without it localtime could keep the zone it loaded
  // first.
  void Set(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_.has_value()) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Read once as the fixture is built, before any Set call, so TearDown can put back the caller's
  // TZ or remove it when none was set.
  std::optional<std::string> saved_ = [] {
    const char* v = std::getenv("TZ");
    return v ? std::optional<std::string>(v) : std::nullopt;
  }();
};

struct StampCase {
  const char* tz;
  std::time_t t;
  const char* want;
};

TEST_F(TimeZone, StampIsLocalTimeWithFixedWidthFields) {
  // POSIX TZ offsets count west of UTC as positive: "XST-14" is fourteen hours ahead, so instant 0
  // reads 14:00:00, while "XST+10" is ten hours behind and reads 14:00:00 on the previous day;
  // "XST-5:30" turns 10:00:05 into 15:30:05.
  const StampCase cases[] = {
      {"UTC0", 0, "1970/01/01 00:00:00 "},
      {"XST-14", 0, "1970/01/01 14:00:00 "},
      {"XST+10", 0, "1969/12/31 14:00:00 "},
      {"UTC0", 1709287205, "2024/03/01 10:00:05 "},
      {"UTC0", 1709164799, "2024/02/28 23:59:59 "},
      {"XST-5:30", 1709287205, "2024/03/01 15:30:05 "},
      {"UTC0", 253402300799, "9999/12/31 23:59:59 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.t));
    Set(c.tz);
    EXPECT_EQ(StampAt(c.t), c.want);
  }
}

TEST(DefaultLoggerTest, WritesThroughTheSwappedSinkWithoutPrefix) {
  std::vector<std::string> lines;
  // The lambda holds lines by reference, so it is swapped back out before lines leaves scope.
  auto previous = SetDefaultSinkForTest([&](std::string_view line) { lines.emplace_back(line); });
  Print("http: TLS handshake error from 127.0.0.1:5000: EOF");
  Default().Print("second");
  // Restoring hands back the capturing sink, and the logger no longer uses it.
  auto mine = SetDefaultSinkForTest(std::move(previous));
  ASSERT_TRUE(mine);
  // Calling the returned sink by hand adds a third entry, which shows it is the capturing one; a
  // count of three then shows the logger wrote only two lines.
  mine("direct\n");

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "direct\n");
  const std::string want = "http: TLS handshake error from 127.0.0.1:5000: EOF\n";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string("^") + kStamp + want + "$")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string("^") + kStamp + "second\n$")));
}

// Many threads write long lines straight to a file descriptor; every line must come out
// whole and exactly once.
TEST(FdLoggerTest, ConcurrentWritersProduceWholeLines) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // With long lines, a line split by another thread's output fails the regular expression.
  const std::string filler(3000, 'x');
  {
    Logger logger(::fileno(file), "[t] ");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          logger.Print(std::to_string(t) + "-" + std::to_string(i) + " " + filler);
        }
      });
    }
    for (auto& th : threads) {
      th.join();
    }
  }
  std::string content;
  // The logger wrote through the descriptor, not through this FILE; rewind moves the stream back
  // to the start to read it all.
  std::rewind(file);
  char buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) {
    content.append(buf, n);
  }
  std::fclose(file);

  const std::regex line_re(std::string("^\\[t\\] ") + kStamp + "([0-9]+-[0-9]+) x{3000}$");
  std::set<std::string> seen;
  std::istringstream in(content);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line.substr(0, 80);
    EXPECT_TRUE(seen.insert(m[1]).second) << m[1];
  }
  // 8 threads times 200 lines is 1600; fewer means lines were lost or merged.
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(content.back(), '\n');
}

// The copy gets exactly the lines the descriptors got, from loggers on any descriptor, and
// nothing once it is switched off; loggers on a sink are not copied.
TEST(CopyLinesTest, CopiesWhatFdLoggersWrite) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::vector<std::string> copied;
  // The copy hook is process-wide, so it is switched off with nullptr before copied leaves scope.
  CopyLinesTo([&copied](std::string_view line) { copied.emplace_back(line); });
  Logger to_file(::fileno(file), "[f] ");
  Logger to_sink([](std::string_view) {}, "[s] ");
  to_file.Print("first");
  to_sink.Print("not copied");
  to_file.Print("second\n");
  CopyLinesTo(nullptr);
  // Written after the copy is switched off, so it reaches the file but copied stays at two
  // entries.
  to_file.Print("after");

  std::string content;
  std::rewind(file);
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) {
    content.append(buf, n);
  }
  std::fclose(file);
  ASSERT_EQ(copied.size(), 2u);
  const std::string prefix = std::string("\\[f\\] ") + kStamp;
  EXPECT_TRUE(std::regex_match(copied[0], std::regex(prefix + "first\n"))) << copied[0];
  EXPECT_TRUE(std::regex_match(copied[1], std::regex(prefix + "second\n"))) << copied[1];
  // The file's first bytes equal both copies joined, so the copy received exactly what the
  // descriptor received.
  EXPECT_EQ(content.substr(0, copied[0].size() + copied[1].size()), copied[0] + copied[1]);
  EXPECT_NE(content.find("after"), std::string::npos);
}

TEST(FatalTest, WritesTheLineAndExitsWithStatusOne) {
  // EXPECT_EXIT runs the block in a child process and matches the regular expression against its
  // standard error, where descriptor 2 goes.
  EXPECT_EXIT(
      {
        Logger logger(2, "[x] ");
        logger.Fatal("server exited: boom");
      },
      ::testing::ExitedWithCode(1), "\\[x\\] [0-9/]+ [0-9:]+ server exited: boom");
  EXPECT_EXIT(Fatal("config error: missing"), ::testing::ExitedWithCode(1),
              "config error: missing");
}

// The text waits in a fully buffered stream on a copy of descriptor 2 and reaches standard error
// only if Fatal flushes the C stdio streams before exiting.
TEST(FatalTest, FlushesBufferedStdout) {
  // The fatal path must not lose what the program already wrote to standard output.
  EXPECT_EXIT(
      {
        std::FILE* out = ::fdopen(::dup(2), "w");
        std::setvbuf(out, nullptr, _IOFBF, 4096);
        std::fputs("pending output", out);
        Fatal("bye");
      },
      ::testing::ExitedWithCode(1), "pending output");
}

}  // namespace
}  // namespace tp::log
