// The child-process runner: what a run to the end gives back, the umask and PATH settings, and
// waiting for a line of output.
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tp::testing {
namespace {

// Upper bound for each run and each wait below; the scripts here end or print at once, so reaching
// it means the child hung.
constexpr std::chrono::milliseconds kLimit{20000};

// One run to the end: the command, its launch settings, and the exact exit status, standard output
// and standard error expected.
struct RunCase {
  const char* name;
  std::vector<std::string> argv;
  ChildProcess::Setup setup;
  int status;
  std::string out;
  std::string err;
};

// Lets GoogleTest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunTable : public ::testing::TestWithParam<RunCase> {};

INSTANTIATE_TEST_SUITE_P(
    Process, RunTable,
    ::testing::Values(
        RunCase{"StatusAndBothOutputs",
                {"/bin/sh", "-c", "printf 'one\\ntwo'; printf oops >&2; exit 3"},
                {},
                3,
                "one\ntwo",
                "oops"},
        RunCase{"Umask", {"/bin/sh", "-c", "umask"}, {.search_path = false, .umask = 027}, 0,
                "0027\n", ""},
        RunCase{"OtherUmask", {"/bin/sh", "-c", "umask"}, {.search_path = false, .umask = 077},
                0, "0077\n", ""},
        RunCase{"PathLookup", {"sh", "-c", "printf found"}, {.search_path = true, .umask = {}},
                0, "found", ""},
        RunCase{"NoPathLookup", {"sh", "-c", "printf found"}, {}, 127, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Each case must end by itself within kLimit, and all three results are compared exactly, with no
// trimming of line feeds.
TEST_P(RunTable, RunsToTheEnd) {
  const RunCase& c = GetParam();
  RunResult r = RunProgram({c.argv, "", "", ""}, c.setup, kLimit);
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

// `exec` makes sleep replace the shell, so there is one process and the limit ends it; what was
// printed before the 300 ms ran out still comes back, with `finished` false and status -1.
TEST(Process, RunIsKilledAtItsLimit) {
  RunResult r = RunProgram({{"/bin/sh", "-c", "printf started; exec sleep 600"}, "", "", ""}, {},
                           std::chrono::milliseconds(300));
  EXPECT_FALSE(r.finished);
  EXPECT_EQ(r.exit_status, -1);
  EXPECT_EQ(r.out, "started");
}

struct LineCase {
  const char* name;
  // Expected so that a child that waits is killed by the wait, not by its own end.
  std::string script;  // run by /bin/sh; it then waits or ends
  // The text after "ACCEPT " on the first line that starts with it and ends with a line feed;
  // nullopt when no such line reaches standard output.
  std::optional<std::string> rest;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineTable : public ::testing::TestWithParam<LineCase> {};

INSTANTIATE_TEST_SUITE_P(
    Process, LineTable,
    ::testing::Values(
        LineCase{"FoundWhileRunning", "printf 'noise\\nACCEPT 127.0.0.1:5\\n'; exec sleep 600",
                 "127.0.0.1:5"},
        LineCase{"FoundAfterTheEnd", "printf 'ACCEPT [::1]:7\\nmore\\n'", "[::1]:7"},
        LineCase{"FirstOfTwo", "printf 'ACCEPT a\\nACCEPT b\\n'", "a"},
        LineCase{"NotAtTheLineStart", "printf 'xACCEPT a\\n'", std::nullopt},
        LineCase{"UnfinishedLine", "printf 'ACCEPT a'", std::nullopt},
        LineCase{"OnlyOnStandardError", "printf 'ACCEPT a\\n' >&2", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A child that ends without the line gives up at once; one that runs on is waited for until
// the line comes.
TEST_P(LineTable, WaitsForALineByItsStart) {
  // The script is passed as one argument of `sh -c`, so its quotes and `\n` escapes are the
  // shell's and printf's to read.
  auto child = ChildProcess::Spawn({{"/bin/sh", "-c", GetParam().script}, "", "", ""});
  ASSERT_TRUE(child.ok()) << child.error().message();
  // In FoundWhileRunning the child still sleeps, so a match must return before the child ends; the
  // cases that expect nullopt must return as soon as the child ends rather than after the full
  // limit.
  EXPECT_EQ((*child)->WaitForLine("ACCEPT ", kLimit), GetParam().rest);
}

}  // namespace
}  // namespace tp::testing
