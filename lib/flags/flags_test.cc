/*
 * Checks FlagSet and ParseInt64 through the values behind the returned pointers, the leftover
 * arguments and the exact text printed. A fixture defines the flags of a certificate tool.
 * ParseOkTest and ParseFailTest run one case per argument list on a fresh fixture: the first
 * checks values and leftovers, the second the outcome, its exit status, and the printed line
 * followed by the usage. Separate tests cover switches, a defined help flag, usage formatting, and
 * the integer reader's bases, underscores and limits.
 */
#include "lib/flags/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tp::flags {
namespace {

// Flags appear sorted by name although hosts was defined first; note and retries carry no default
// because theirs are empty and zero, and the hosts default is quoted.
constexpr char kUsage[] =
    "Usage of ./tlsmint:\n"
    "  -days int\n"
    "    \tvalidity period in days (default 825)\n"
    "  -hosts string\n"
    "    \tcomma-separated hostnames/IPs the cert should cover (default \"localhost,127.0.0.1\")\n"
    "  -note string\n"
    "    \tfree text\n"
    "  -retries int\n"
    "    \thow often to retry\n";

// The flag set of the certificate tool plus two flags whose defaults are empty and zero.
class FlagSetTest : public ::testing::Test {
 protected:
  // set_ is declared before the pointers, and members are initialized in declaration order, so the
  // set exists when each definer is called; every test gets a new fixture, so all values start at
  // their defaults.
  FlagSetTest()
      : set_("./tlsmint"),
        hosts_(set_.String("hosts", "localhost,127.0.0.1",
                           "comma-separated hostnames/IPs the cert should cover")),
        days_(set_.Int64("days", 825, "validity period in days")),
        note_(set_.String("note", "", "free text")),
        retries_(set_.Int64("retries", 0, "how often to retry")) {}

  FlagSet set_;
  std::string* hosts_;
  int64_t* days_;
  std::string* note_;
  int64_t* retries_;
};

TEST_F(FlagSetTest, CommandLineSkipsTheProgramNameOnly) {
  std::ostringstream out;
  // "-days" as the program name would be taken for the flag if it were not skipped.
  const std::vector<std::string> argv = {"-days", "-days", "7", "left"};
  EXPECT_EQ(set_.ParseCommandLine(argv, out), Outcome::kOk);
  EXPECT_EQ(*days_, 7);
  EXPECT_EQ(set_.Args(), std::vector<std::string>{"left"});
  // An empty argv is accepted too: it parses nothing, and neither call prints anything.
  EXPECT_EQ(set_.ParseCommandLine({}, out), Outcome::kOk);
  EXPECT_EQ(out.str(), "");
}

TEST_F(FlagSetTest, UsageListsFlagsByNameWithNonZeroDefaults) {
  std::ostringstream out;
  set_.PrintUsage(out);
  EXPECT_EQ(out.str(), kUsage);
}

// Expected results default to the fixture's defaults, so a case lists only what it changes; `name`
// becomes the test name and must be unique.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  std::string hosts = "localhost,127.0.0.1";
  int64_t days = 825;
  std::vector<std::string> rest = {};
};

class ParseOkTest : public FlagSetTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseOkTest, SetsValuesAndLeavesTheRest) {
  const ParseCase& c = GetParam();
  std::ostringstream out;
  EXPECT_EQ(set_.Parse(c.args, out), Outcome::kOk);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(*hosts_, c.hosts);
  EXPECT_EQ(*days_, c.days);
  EXPECT_EQ(set_.Args(), c.rest);
}

// "NextArgumentMayStartWithDash" and "NextArgumentMayBeDoubleDash" show that a flag that is not a
// switch takes the next argument whatever it is, and "OnlyFirstDoubleDashDropped" shows that a
// second "--" is left for the caller.
INSTANTIATE_TEST_SUITE_P(
    Flags, ParseOkTest,
    ::testing::Values(
        ParseCase{"NoArguments", {}},
        ParseCase{"NextArgument", {"-days", "30"}, "localhost,127.0.0.1", 30},
        ParseCase{"Equals", {"-days=30"}, "localhost,127.0.0.1", 30},
        ParseCase{"TwoDashes", {"--days", "30", "--hosts=a,b"}, "a,b", 30},
        ParseCase{"LastValueWins", {"-days=30", "--days", "40"}, "localhost,127.0.0.1", 40},
        ParseCase{"NextArgumentMayStartWithDash", {"-hosts", "-days"}, "-days"},
        ParseCase{"NextArgumentMayBeDoubleDash", {"-hosts", "--"}, "--"},
        ParseCase{"EmptyValueAfterEquals", {"-hosts="}, ""},
        ParseCase{"ValueKeepsLaterEquals", {"-hosts=a=b"}, "a=b"},
        ParseCase{"StopsAtNonFlag", {"x", "-days", "5"}, "localhost,127.0.0.1", 825,
                  {"x", "-days", "5"}},
        ParseCase{"StopsAfterFlags",
                  {"-days", "5", "install", "-hosts", "h"},
                  "localhost,127.0.0.1",
                  5,
                  {"install", "-hosts", "h"}},
        ParseCase{"LoneDashIsNoFlag", {"-", "-days", "5"}, "localhost,127.0.0.1", 825,
                  {"-", "-days", "5"}},
        ParseCase{"EmptyArgumentIsNoFlag", {"", "-days=5"}, "localhost,127.0.0.1", 825,
                  {"", "-days=5"}},
        ParseCase{"DoubleDashStopsAndIsDropped", {"--", "-days", "5"}, "localhost,127.0.0.1",
                  825, {"-days", "5"}},
        ParseCase{"DoubleDashAtTheEnd", {"-days", "5", "--"}, "localhost,127.0.0.1", 5},
        ParseCase{"OnlyFirstDoubleDashDropped", {"--", "--"}, "localhost,127.0.0.1", 825,
                  {"--"}},
        ParseCase{"HexValue", {"-days", "0x10"}, "localhost,127.0.0.1", 16},
        ParseCase{"NegativeValue", {"-days=-3"}, "localhost,127.0.0.1", -3}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

struct FailCase {
  const char* name;
  std::vector<std::string> args;
  std::string line;  // the error line; empty for help
};

class ParseFailTest : public FlagSetTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ParseFailTest, PrintsTheLineThenTheUsage) {
  const FailCase& c = GetParam();
  std::ostringstream out;
  const Outcome outcome = set_.Parse(c.args, out);
  // An empty expected line means help: only the usage is printed and the exit status is 0;
  // otherwise the line comes first, then the usage, and the status is 2.
  if (c.line.empty()) {
    EXPECT_EQ(outcome, Outcome::kHelp);
    EXPECT_EQ(ExitStatus(outcome), 0);
    EXPECT_EQ(out.str(), kUsage);
  } else {
    EXPECT_EQ(outcome, Outcome::kError);
    EXPECT_EQ(ExitStatus(outcome), 2);
    EXPECT_EQ(out.str(), c.line + "\n" + kUsage);
  }
}

// "ValueIsQuoted" expects the value escaped by text::Quote, tab and quotes included; "TooLarge" is
// 2^63, one past INT64_MAX; "StopsAtFirstError" shows that "-days=x" is never read once "-nope"
// fails.
INSTANTIATE_TEST_SUITE_P(
    Flags, ParseFailTest,
    ::testing::Values(
        FailCase{"Help", {"-h"}, ""},
        FailCase{"HelpLong", {"-help"}, ""},
        FailCase{"HelpTwoDashes", {"--help"}, ""},
        FailCase{"HelpWithValue", {"-h=1"}, ""},
        FailCase{"HelpAfterFlags", {"-days", "3", "-h"}, ""},
        FailCase{"Undefined", {"-nope"}, "flag provided but not defined: -nope"},
        FailCase{"UndefinedWithValue", {"--nope=1"}, "flag provided but not defined: -nope"},
        FailCase{"UndefinedIsCaseSensitive", {"-Days=1"}, "flag provided but not defined: -Days"},
        FailCase{"MissingValue", {"-days"}, "flag needs an argument: -days"},
        FailCase{"MissingValueTwoDashes", {"--hosts"}, "flag needs an argument: -hosts"},
        FailCase{"ThreeDashes", {"---days=1"}, "bad flag syntax: ---days=1"},
        FailCase{"EqualsFirst", {"-=x"}, "bad flag syntax: -=x"},
        FailCase{"EqualsFirstTwoDashes", {"--=x"}, "bad flag syntax: --=x"},
        FailCase{"NotANumber", {"-days", "ten"},
                 "invalid value \"ten\" for flag -days: parse error"},
        FailCase{"EmptyNumber", {"-days="}, "invalid value \"\" for flag -days: parse error"},
        FailCase{"ValueIsQuoted", {"-days=1\t\"x\""},
                 "invalid value \"1\\t\\\"x\\\"\" for flag -days: parse error"},
        FailCase{"TooLarge", {"-days=9223372036854775808"},
                 "invalid value \"9223372036854775808\" for flag -days: value out of range"},
        FailCase{"StopsAtFirstError", {"-nope", "-days=x"},
                 "flag provided but not defined: -nope"}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return info.param.name; });

// A switch never takes the next argument, so "-connect config.json" leaves the file name for
// the caller to refuse instead of swallowing it.
TEST(FlagSetBoolTest, SwitchesTakeNoNextArgument) {
  // `out` is only the expected start of the printed text, since the usage follows an error line.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Outcome outcome;
    bool connect;
    std::vector<std::string> rest;
    std::string out;
  };
  const Case cases[] = {
      {"Absent", {}, Outcome::kOk, false, {}, ""},
      {"Alone", {"-connect"}, Outcome::kOk, true, {}, ""},
      {"TwoDashes", {"--connect", "-config", "c.json"}, Outcome::kOk, true, {}, ""},
      {"NextArgumentStays", {"-connect", "c.json"}, Outcome::kOk, true, {"c.json"}, ""},
      {"EqualsFalse", {"-connect", "-connect=false"}, Outcome::kOk, false, {}, ""},
      {"EqualsOne", {"-connect=1"}, Outcome::kOk, true, {}, ""},
      {"EqualsWord", {"-connect=yes"}, Outcome::kError, false, {},
       "invalid boolean value \"yes\" for -connect: parse error\n"},
  };
  // A fresh set per case, since defining "connect" twice in one set would abort.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlagSet set("./check");
    bool* connect = set.Bool("connect", false, "ask the servers");
    std::string* config = set.String("config", "", "file");
    std::ostringstream out;
    EXPECT_EQ(set.Parse(c.args, out), c.outcome);
    EXPECT_EQ(*connect, c.connect);
    EXPECT_EQ(set.Args(), c.rest);
    if (c.outcome == Outcome::kOk) {
      EXPECT_EQ(out.str(), "");
      // Only the "TwoDashes" case has three arguments, and only there is "-config c.json" parsed;
      // elsewhere config keeps its empty default.
      EXPECT_EQ(*config, c.args.size() == 3 ? "c.json" : "");
    } else {
      EXPECT_EQ(out.str().substr(0, c.out.size()), c.out);
    }
  }
  // For switches, "connect" has no type word but a long name, so its text goes on the next line;
  // the one-letter "v" keeps its text after a tab, and only its true default is shown.
  FlagSet set("./check");
  (void)set.Bool("connect", false, "ask the servers");
  (void)set.Bool("v", true, "verbose");
  std::ostringstream usage;
  set.PrintUsage(usage);
  EXPECT_EQ(usage.str(),
            "Usage of ./check:\n"
            "  -connect\n"
            "    \task the servers\n"
            "  -v\tverbose (default true)\n");
}

// Once "help" is defined, "-help" is an ordinary string flag and takes "install" as its value
// instead of printing the usage.
TEST(FlagSetDefinedHelpTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet set("prog");
  std::string* help = set.String("help", "", "topic");
  std::ostringstream out;
  const std::vector<std::string> args = {"-help", "install"};
  EXPECT_EQ(set.Parse(args, out), Outcome::kOk);
  EXPECT_EQ(*help, "install");
  EXPECT_EQ(out.str(), "");
}

// The back-quoted "file" becomes the type word and stays in the text without quotes; the newline
// gets the usage indentation, and the default follows the last line.
TEST(FlagSetUsageTest, BackQuotedNameAndLineBreaksInUsage) {
  FlagSet set("install");
  set.String("config", "config.json", "path to the `file`\nread at start");
  std::ostringstream out;
  set.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of install:\n"
            "  -config file\n"
            "    \tpath to the file\n"
            "    \tread at start (default \"config.json\")\n");
}

struct IntCase {
  const char* text;
  int64_t want;
  const char* why;  // nullptr when the text parses
};

TEST(ParseInt64Test, ReadsIntegerLiterals) {
  // Cases run from valid literals in every base, with signs and underscores, through the exact
  // int64 limits, to range and syntax failures; "017" and "0_17" read as octal, and "08" fails
  // because 8 is no octal digit.
  const IntCase cases[] = {
      {"0", 0, nullptr},
      {"825", 825, nullptr},
      {"+825", 825, nullptr},
      {"-825", -825, nullptr},
      {"-0", 0, nullptr},
      {"0x10", 16, nullptr},
      {"0X1f", 31, nullptr},
      {"-0x10", -16, nullptr},
      {"0o17", 15, nullptr},
      {"0O17", 15, nullptr},
      {"017", 15, nullptr},
      {"0b101", 5, nullptr},
      {"0B101", 5, nullptr},
      {"0x_1F", 31, nullptr},
      {"1_000", 1000, nullptr},
      {"0_17", 15, nullptr},
      {"0b1_0_1", 5, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"0x7fffffffffffffff", INT64_MAX, nullptr},
      {"-0x8000000000000000", INT64_MIN, nullptr},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"18446744073709551615", 0, "value out of range"},
      {"18446744073709551616", 0, "value out of range"},
      {"99999999999999999999999", 0, "value out of range"},
      {"0x8000000000000000", 0, "value out of range"},
      // Overflow is found before the bad character that follows.
      {"99999999999999999999x", 0, "value out of range"},
      {"", 0, "parse error"},
      {"+", 0, "parse error"},
      {"-", 0, "parse error"},
      {"ten", 0, "parse error"},
      {"--5", 0, "parse error"},
      {"+-5", 0, "parse error"},
      {" 5", 0, "parse error"},
      {"5 ", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {"1e3", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b", 0, "parse error"},
      {"0b102", 0, "parse error"},
      {"0o8", 0, "parse error"},
      {"0xg", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"0x__1", 0, "parse error"},
      {"0x1_", 0, "parse error"},
      {"-_1", 0, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // got starts at a value no case expects, so a success that left *out unwritten would show, as
    // in the "0" case.
    int64_t got = 12345;
    std::string why;
    const bool ok = ParseInt64(c.text, &got, &why);
    if (c.why == nullptr) {
      EXPECT_TRUE(ok) << why;
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(why, c.why);
    }
  }
}

}  // namespace
}  // namespace tp::flags
