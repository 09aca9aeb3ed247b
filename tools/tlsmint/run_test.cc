#include "tools/tlsmint/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/fileio/fileio.h"
#include "tools/tlsmint/test_util.h"

namespace tp::tlsmint {
namespace {

namespace fs = std::filesystem;

const char kUsage[] =
    "Usage of tlsmint:\n"
    "  -days int\n"
    "    \tvalidity period in days (default 825)\n"
    "  -hosts string\n"
    "    \tcomma-separated hostnames/IPs the cert should cover (default "
    "\"localhost,127.0.0.1\")\n"
    "  -out-cert string\n"
    "    \toutput path for the PEM certificate (default \"server.crt\")\n"
    "  -out-key string\n"
    "    \toutput path for the PEM private key (default \"server.key\")\n";

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  flags::Outcome outcome;
  Settings want;           // checked when outcome is kOk
  std::string first_line;  // checked when outcome is kError
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseCommandLineTest : public ::testing::TestWithParam<ParseCase> {};

Settings With(std::string out_cert, std::string out_key, std::string hosts, int64_t days) {
  return Settings{std::move(out_cert), std::move(out_key), std::move(hosts), days};
}

TEST_P(ParseCommandLineTest, Parses) {
  const ParseCase& c = GetParam();
  std::ostringstream err;
  Settings got;
  got.days = -999;  // shows whether a rejected line leaves the settings alone
  flags::Outcome outcome = ParseCommandLine("tlsmint", c.args, err, &got);
  ASSERT_EQ(outcome, c.outcome) << err.str();
  switch (c.outcome) {
    case flags::Outcome::kOk:
      EXPECT_EQ(err.str(), "");
      EXPECT_EQ(got.out_cert, c.want.out_cert);
      EXPECT_EQ(got.out_key, c.want.out_key);
      EXPECT_EQ(got.hosts, c.want.hosts);
      EXPECT_EQ(got.days, c.want.days);
      break;
    case flags::Outcome::kHelp:
      EXPECT_EQ(err.str(), kUsage);
      break;
    case flags::Outcome::kError:
      EXPECT_EQ(err.str(), c.first_line + "\n" + kUsage);
      EXPECT_EQ(got.days, -999);
      break;
  }
}

const Settings kDefaults = With("server.crt", "server.key", "localhost,127.0.0.1", 825);

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseCommandLineTest,
    ::testing::Values(
        ParseCase{"none", {}, flags::Outcome::kOk, kDefaults, ""},
        ParseCase{"all_four",
                  {"-out-cert", "a.crt", "--out-key=b.key", "-hosts=h1, h2", "--days", "30"},
                  flags::Outcome::kOk,
                  With("a.crt", "b.key", "h1, h2", 30),
                  ""},
        ParseCase{"hex_days",
                  {"-days", "0x10"},
                  flags::Outcome::kOk,
                  With("server.crt", "server.key", "localhost,127.0.0.1", 16),
                  ""},
        ParseCase{"octal_and_binary_days",
                  {"-days=0o17", "-days", "0b101"},
                  flags::Outcome::kOk,
                  With("server.crt", "server.key", "localhost,127.0.0.1", 5),
                  ""},
        ParseCase{"zero_and_negative_days",
                  {"-days=-3"},
                  flags::Outcome::kOk,
                  With("server.crt", "server.key", "localhost,127.0.0.1", -3),
                  ""},
        ParseCase{"largest_days",
                  {"-days", "106751"},
                  flags::Outcome::kOk,
                  With("server.crt", "server.key", "localhost,127.0.0.1", 106751),
                  ""},
        ParseCase{"smallest_days",
                  {"-days", "-106751"},
                  flags::Outcome::kOk,
                  With("server.crt", "server.key", "localhost,127.0.0.1", -106751),
                  ""},
        ParseCase{"stops_at_first_non_flag",
                  {"-hosts", "x", "stop", "-days", "ten"},
                  flags::Outcome::kOk,
                  With("server.crt", "server.key", "x", 825),
                  ""},
        ParseCase{"empty_hosts",
                  {"-hosts", ""},
                  flags::Outcome::kOk,
                  With("server.crt", "server.key", "", 825),
                  ""},
        ParseCase{"help", {"-h"}, flags::Outcome::kHelp, {}, ""},
        ParseCase{"long_help", {"--help"}, flags::Outcome::kHelp, {}, ""},
        ParseCase{"word_days",
                  {"-days", "ten"},
                  flags::Outcome::kError,
                  {},
                  "invalid value \"ten\" for flag -days: parse error"},
        ParseCase{"undefined",
                  {"-nope"},
                  flags::Outcome::kError,
                  {},
                  "flag provided but not defined: -nope"},
        ParseCase{"missing_value",
                  {"-days"},
                  flags::Outcome::kError,
                  {},
                  "flag needs an argument: -days"},
        ParseCase{"days_beyond_int64",
                  {"-days=99999999999999999999"},
                  flags::Outcome::kError,
                  {},
                  "invalid value \"99999999999999999999\" for flag -days: value out of range"},
        // Beyond the nanosecond range: quoted as written, whichever way it was written.
        ParseCase{"days_too_large",
                  {"-days", "106752"},
                  flags::Outcome::kError,
                  {},
                  "invalid value \"106752\" for flag -days: value out of range"},
        ParseCase{"days_too_small_hex",
                  {"--days=-0x1A100"},
                  flags::Outcome::kError,
                  {},
                  "invalid value \"-0x1A100\" for flag -days: value out of range"},
        ParseCase{"last_days_counts",
                  {"-days", "200000", "-days", "5"},
                  flags::Outcome::kOk,
                  With("server.crt", "server.key", "localhost,127.0.0.1", 5),
                  ""},
        ParseCase{"last_days_quoted",
                  {"-days", "5", "-days=300000"},
                  flags::Outcome::kError,
                  {},
                  "invalid value \"300000\" for flag -days: value out of range"},
        // A value that looks like a flag belongs to the flag before it.
        ParseCase{"days_text_as_hosts_value",
                  {"-hosts", "-days=5", "-days", "300000"},
                  flags::Outcome::kError,
                  {},
                  "invalid value \"300000\" for flag -days: value out of range"},
        ParseCase{"days_then_hosts_value",
                  {"-days", "300000", "-hosts", "-days=5"},
                  flags::Outcome::kError,
                  {},
                  "invalid value \"300000\" for flag -days: value out of range"},
        ParseCase{"after_double_dash",
                  {"-days", "300000", "--", "-days", "5"},
                  flags::Outcome::kError,
                  {},
                  "invalid value \"300000\" for flag -days: value out of range"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("tlsmint_run_test_" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  Settings settings() const { return With(path("c.crt"), path("c.key"), "localhost", 1); }

  // The label of the one PEM block in the file at `p`, or what was wrong with it.
  static std::string BlockLabel(const std::string& p) {
    auto text = fileio::ReadFile(p);
    if (!text.ok()) {
      return text.error().message();
    }
    std::string label;
    std::string der;
    std::string why = testing::ParseStrictPem(*text, &label, &der);
    return why.empty() ? label : why;
  }

  fs::path dir_;
};

TEST_F(RunTest, WritesBothFilesAndTheTwoLines) {
  Settings s = settings();
  s.hosts = " a , ,10.0.0.1";
  std::ostringstream out;
  Error e = tlsmint::Run(s, out);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(out.str(), "Wrote " + s.out_cert + " and " + s.out_key +
                           ", valid 1 days, covering:  a , ,10.0.0.1\n"
                           "Copy " +
                           s.out_cert +
                           " to each agent as ca_cert_path in agent.json so they can verify "
                           "this server.\n");
  EXPECT_EQ(BlockLabel(s.out_cert), "CERTIFICATE");
  EXPECT_EQ(BlockLabel(s.out_key), "EC PRIVATE KEY");
}

TEST_F(RunTest, FailuresNameTheStepAndLeaveWhatWasWritten) {
  struct Case {
    const char* name;
    std::string out_cert;
    std::string out_key;
    std::string hosts;
    std::string want;
    bool cert_written;
  };
  const std::string cert = path("c.crt");
  const std::string missing_key = path("nokeys/c.key");
  const std::string missing_cert = path("nocerts/c.crt");
  const Case cases[] = {
      {"non-ASCII host", cert, path("c.key"), "ok,b\u00fccher",
       "creating certificate: x509: \"b\u00fccher\" cannot be encoded as an IA5String", false},
      {"missing key folder", cert, missing_key, "localhost",
       "opening " + missing_key + ": open " + missing_key + ": No such file or directory", true},
      {"missing certificate folder", missing_cert, path("c.key"), "localhost",
       "opening " + missing_cert + ": open " + missing_cert + ": No such file or directory", false},
      {"certificate write fails", "/dev/full", path("c.key"), "localhost",
       "writing /dev/full: write /dev/full: No space left on device", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cert);
    fs::remove(path("c.key"));
    std::ostringstream out;
    Error e = tlsmint::Run(With(c.out_cert, c.out_key, c.hosts, 825), out);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(out.str(), "");
    if (c.cert_written) {
      EXPECT_EQ(BlockLabel(cert), "CERTIFICATE");
    } else {
      EXPECT_FALSE(fs::exists(cert));
    }
    EXPECT_FALSE(fs::exists(path("c.key")));
  }
}

TEST_F(RunTest, SamePathForBothKeepsOnlyTheKey) {
  Settings s = settings();
  s.out_key = s.out_cert;
  std::ostringstream out;
  ASSERT_TRUE(tlsmint::Run(s, out).ok());
  EXPECT_EQ(BlockLabel(s.out_cert), "EC PRIVATE KEY");
}

TEST_F(RunTest, OverwritesExistingFiles) {
  Settings s = settings();
  std::string junk(5000, 'x');
  std::ofstream(s.out_cert) << junk;
  std::ofstream(s.out_key) << junk;
  std::ostringstream out;
  ASSERT_TRUE(tlsmint::Run(s, out).ok());
  EXPECT_EQ(BlockLabel(s.out_cert), "CERTIFICATE");
  EXPECT_EQ(BlockLabel(s.out_key), "EC PRIVATE KEY");
}

}  // namespace
}  // namespace tp::tlsmint
