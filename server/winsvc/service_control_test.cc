/*
 * Tests for the service commands, run through RunControl against FakeServiceManager, plus table
 * tests of the quoting and path helpers. Each command case seeds the fake, runs one subcommand and
 * then checks four things against the fake's records: the printed text, the error message with its
 * system code, the exact order of manager calls, and that no handle is left open. The remaining
 * tests cover what the table cannot show: the stored registration, an existing registration that
 * is left untouched, the rollback when setting the description fails, early exits from flag
 * parsing, and the manager on platforms other than Windows.
 */
#include "server/winsvc/service_control.h"

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/syserr/syserr.h"
#include "server/winsvc/testing/fake_service_manager.h"

namespace tp::winsvc {
namespace {

using testing::FakeServiceManager;

// Expected errors are built from the system's own message for a code, so the tables never hardcode
// platform text; a wrapped error reads as its context, then ": ", then this text.
std::string OsText(int code) { return syserr::SystemMessage(code); }

// The calls every command makes to reach the service.
const std::string kOpenManager = "OpenSCManagerW(0xf003f)";
// Both opens ask for full access; 0xf003f and 0xf01ff are kScManagerAllAccess and
// kServiceAllAccess as the fake records them.
const std::string kOpenService = "OpenServiceW(VantrelTallyport, 0xf01ff)";
// Every successful path ends with these two closes in this order, because the service's
// ScopedHandle is declared after the manager's and so is destroyed first.
const std::string kCloseService = "CloseServiceHandle(service)";
const std::string kCloseManager = "CloseServiceHandle(manager)";

// Creating the map entry registers the service in the fake, so the OpenServiceW probe finds it in
// the given state.
void AddService(FakeServiceManager& scm, uint32_t state) {
  scm.services["VantrelTallyport"].state = state;
}

// Worked case R"(a\"b)": the one backslash before the quote is counted, then 1+1 backslashes are
// added before the quote is written, giving a\\\"b. For "C:\dir with space\" the trailing run of
// one backslash is doubled before the closing quote, while "C:\dir\" has no blank and is left
// unchanged.
TEST(QuoteArg, WindowsQuotingRule) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"-config", "-config"},
      {R"(C:\tp\tallyport.exe)", R"(C:\tp\tallyport.exe)"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\Program Files\tp\tallyport.exe)", R"("C:\Program Files\tp\tallyport.exe")"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(say "hi" now)", R"("say \"hi\" now")"},
      {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
      {R"(C:\dir with space\\)", R"("C:\dir with space\\\\")"},
      {R"(\\host\share\x y)", R"("\\host\share\x y")"},
      {R"(x\y z\"q)", R"("x\y z\\\"q")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QuoteArg(c.in), c.want);
  }
}

// An empty path acts as ".". "C:rel.json" uses the cwd because it names the cwd's drive, while
// "D:rel.json" lands at D:'s root. A path rooted at a backslash takes the cwd's drive, and UNC and
// absolute paths pass through apart from cleaning.
TEST(FullPathFromCwd, ResolvesAndCleansLikeTheSystem) {
  const struct {
    std::string path;
    std::string cwd;
    std::string want;
  } cases[] = {
      {"config.json", R"(C:\srv)", R"(C:\srv\config.json)"},
      {"", R"(C:\srv)", R"(C:\srv)"},
      {".", R"(C:\srv\)", R"(C:\srv)"},
      {R"(..\x.json)", R"(C:\srv)", R"(C:\x.json)"},
      {R"(conf\\.\tp.json)", R"(C:\srv)", R"(C:\srv\conf\tp.json)"},
      {"C:/a/./b/../c.json", R"(C:\srv)", R"(C:\a\c.json)"},
      {R"(D:\pki\c.json)", R"(C:\srv)", R"(D:\pki\c.json)"},
      {R"(\etc\c.json)", R"(C:\srv)", R"(C:\etc\c.json)"},
      {"D:rel.json", R"(C:\srv)", R"(D:\rel.json)"},
      {"C:rel.json", R"(C:\srv)", R"(C:\srv\rel.json)"},
      {R"(\\host\share\c.json)", R"(C:\srv)", R"(\\host\share\c.json)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.cwd);
    EXPECT_EQ(FullPathFromCwd(c.path, c.cwd), c.want);
  }
}

// One command against the fake manager: what it prints, the error it returns and the calls
// it makes, in order.
struct CommandCase {
  std::string name;
  std::string word;
  std::vector<std::string> args;
  std::function<void(FakeServiceManager&)> setup;
  std::string want_out;
  std::string want_err;  // empty: no error
  // This is checked only when want_err is non-empty; it stays 0 for errors the code makes itself,
  // such as "already exists" and the unknown subcommand.
  int want_code;         // the system code in the error, or 0
  std::vector<std::string> want_calls;
};

// RunControl resolves the config path before install asks for the executable, connects and probes
// for an existing service. On the normal path the probe fails, so only the tail varies from case
// to case.
std::vector<std::string> InstallCalls(const std::string& config, std::vector<std::string> tail) {
  std::vector<std::string> calls = {"GetFullPathNameW(" + config + ")", "GetModuleFileNameW",
                                    kOpenManager, kOpenService};
  calls.insert(calls.end(), tail.begin(), tail.end());
  return calls;
}

// This is what install prints with the fake's default executable and a config resolved against
// C:\srv. text::Quote doubles each backslash here, unlike the unescaped command line that is
// stored.
const std::string kInstalledDefault =
    "Installed service \"VantrelTallyport\" (binPath: "
    "\"C:\\\\Program Files\\\\tp\\\\tallyport.exe\" -config \"C:\\\\srv\\\\config.json\")\n"
    "Start it with: tallyport.exe start   (or: net start VantrelTallyport)\n";

// The function-local static builds the table once, so the setup lambdas must capture their
// arguments by value; they run long after this function has returned.
const std::vector<CommandCase>& CommandCases() {
  auto none = [](FakeServiceManager&) {};
  auto running = [](FakeServiceManager& scm) { AddService(scm, kServiceRunning); };
  auto stopped = [](FakeServiceManager& scm) { AddService(scm, kServiceStopped); };
  // Each call returns a setup that makes the named fake function fail with the given code;
  // fail_with also registers the service in the given state first.
  auto fail = [](std::string function, int code) {
    return [function, code](FakeServiceManager& scm) { scm.failures[function] = code; };
  };
  auto fail_with = [](std::string function, int code, uint32_t state) {
    return [function, code, state](FakeServiceManager& scm) {
      AddService(scm, state);
      scm.failures[function] = code;
    };
  };
  const std::string created = "CreateServiceW(VantrelTallyport)";
  const std::string described = "ChangeServiceConfig2W(1)";
  // Remove and stop share this text, while start's not-found text adds the install hint.
  const std::string not_found = "service VantrelTallyport not found: " + OsText(1060);
  const std::string connect_failed =
      "connecting to the service manager (are you elevated?): " + OsText(5);

  // In InstallStopsParsingAtAWord, parsing ends at "now", so the default config is used. When the
  // probe finds a service, install closes that handle without creating anything. When create fails
  // there is no service handle, so only the manager is closed. The word match is case-sensitive,
  // so "Install" reaches no manager call.
  static const std::vector<CommandCase> cases = {
      {"InstallDefaultConfig", "install", {}, none, kInstalledDefault, "", 0,
       InstallCalls("config.json", {created, described, kCloseService, kCloseManager})},
      {"InstallStopsParsingAtAWord", "install", {"now", "-config", "x.json"}, none,
       kInstalledDefault, "", 0,
       InstallCalls("config.json", {created, described, kCloseService, kCloseManager})},
      {"InstallRelativeConfig", "install", {"--config=conf\\tp.json"}, none,
       "Installed service \"VantrelTallyport\" (binPath: "
       "\"C:\\\\Program Files\\\\tp\\\\tallyport.exe\" -config "
       "\"C:\\\\srv\\\\conf\\\\tp.json\")\n"
       "Start it with: tallyport.exe start   (or: net start VantrelTallyport)\n",
       "", 0,
       InstallCalls("conf\\tp.json", {created, described, kCloseService, kCloseManager})},
      {"InstallEmptyConfigIsTheCurrentDirectory", "install", {"-config", ""}, none,
       "Installed service \"VantrelTallyport\" (binPath: "
       "\"C:\\\\Program Files\\\\tp\\\\tallyport.exe\" -config \"C:\\\\srv\")\n"
       "Start it with: tallyport.exe start   (or: net start VantrelTallyport)\n",
       "", 0, InstallCalls("", {created, described, kCloseService, kCloseManager})},
      {"InstallWhenItExists", "install", {}, stopped, "",
       "service VantrelTallyport already exists -- run 'tallyport.exe remove' first", 0,
       InstallCalls("config.json", {kCloseService, kCloseManager})},
      {"InstallNotElevated", "install", {}, fail("OpenSCManagerW", 5), "", connect_failed, 5,
       {"GetFullPathNameW(config.json)", "GetModuleFileNameW", kOpenManager}},
      {"InstallOwnPathFails", "install", {}, fail("GetModuleFileNameW", 122), "", OsText(122),
       122, {"GetFullPathNameW(config.json)", "GetModuleFileNameW"}},
      {"InstallConfigPathFails", "install", {}, fail("GetFullPathNameW", 123), "", OsText(123),
       123, {"GetFullPathNameW(config.json)"}},
      {"InstallCreateFails", "install", {}, fail("CreateServiceW", 1078), "", OsText(1078), 1078,
       InstallCalls("config.json", {created, kCloseManager})},
      {"InstallDescriptionFailsDeletes", "install", {}, fail("ChangeServiceConfig2W", 87), "",
       OsText(87), 87,
       InstallCalls("config.json",
                    {created, described, "DeleteService", kCloseService, kCloseManager})},

      {"RemoveRunning", "remove", {}, running, "Removed service VantrelTallyport\n", "", 0,
       {kOpenManager, kOpenService, "ControlService(1)", "DeleteService", kCloseService,
        kCloseManager}},
      {"RemoveStoppedIgnoresTheRefusedStop", "remove", {}, stopped,
       "Removed service VantrelTallyport\n", "", 0,
       {kOpenManager, kOpenService, "ControlService(1)", "DeleteService", kCloseService,
        kCloseManager}},
      {"RemoveIgnoresArguments", "remove", {"-config", "x.json", "more"}, running,
       "Removed service VantrelTallyport\n", "", 0,
       {kOpenManager, kOpenService, "ControlService(1)", "DeleteService", kCloseService,
        kCloseManager}},
      {"RemoveNotFound", "remove", {}, none, "", not_found, 1060,
       {kOpenManager, kOpenService, kCloseManager}},
      {"RemoveDeleteFails", "remove", {}, fail_with("DeleteService", 1072, kServiceRunning), "",
       OsText(1072), 1072,
       {kOpenManager, kOpenService, "ControlService(1)", "DeleteService", kCloseService,
        kCloseManager}},
      {"RemoveNotElevated", "remove", {}, fail("OpenSCManagerW", 5), "", connect_failed, 5,
       {kOpenManager}},

      {"StartStopped", "start", {}, stopped, "Started VantrelTallyport\n", "", 0,
       {kOpenManager, kOpenService, "StartServiceW", kCloseService, kCloseManager}},
      {"StartIgnoresArguments", "start", {"a", "b"}, stopped, "Started VantrelTallyport\n", "", 0,
       {kOpenManager, kOpenService, "StartServiceW", kCloseService, kCloseManager}},
      {"StartRunning", "start", {}, running, "", OsText(1056), 1056,
       {kOpenManager, kOpenService, "StartServiceW", kCloseService, kCloseManager}},
      {"StartNotFound", "start", {}, none, "",
       "service VantrelTallyport not found -- run 'tallyport.exe install' first: " +
           OsText(1060),
       1060, {kOpenManager, kOpenService, kCloseManager}},
      {"StartNotElevated", "start", {}, fail("OpenSCManagerW", 5), "", connect_failed, 5,
       {kOpenManager}},

      {"StopRunning", "stop", {}, running, "Stop requested, state=3\n", "", 0,
       {kOpenManager, kOpenService, "ControlService(1)", kCloseService, kCloseManager}},
      {"StopIgnoresArguments", "stop", {"-config", "x"}, running, "Stop requested, state=3\n",
       "", 0, {kOpenManager, kOpenService, "ControlService(1)", kCloseService, kCloseManager}},
      {"StopStopped", "stop", {}, stopped, "", OsText(1062), 1062,
       {kOpenManager, kOpenService, "ControlService(1)", kCloseService, kCloseManager}},
      {"StopNotAccepted", "stop", {}, fail_with("ControlService", 1052, kServiceRunning), "",
       OsText(1052), 1052,
       {kOpenManager, kOpenService, "ControlService(1)", kCloseService, kCloseManager}},
      {"StopNotFound", "stop", {}, none, "", not_found, 1060,
       {kOpenManager, kOpenService, kCloseManager}},
      {"StopNotElevated", "stop", {}, fail("OpenSCManagerW", 5), "", connect_failed, 5,
       {kOpenManager}},

      {"UnknownWord", "Install", {}, none, "", "unknown subcommand \"Install\"", 0, {}},
  };
  return cases;
}

class CommandTest : public ::testing::TestWithParam<CommandCase> {};

// Each case gets a fresh fake and streams. None of the argument lists stops flag parsing, so there
// must be no exit status and no parser text.
TEST_P(CommandTest, PrintsReturnsAndCallsInOrder) {
  const CommandCase& c = GetParam();
  FakeServiceManager scm;
  c.setup(scm);
  std::ostringstream out;
  std::ostringstream flag_out;
  // Calling the dispatcher rather than each command means install cases also cover flag parsing
  // and path resolution.
  ControlOutcome got = RunControl(scm, c.word, c.args, out, flag_out);

  EXPECT_FALSE(got.exit_status.has_value());
  EXPECT_EQ(out.str(), c.want_out);
  EXPECT_EQ(flag_out.str(), "");
  if (c.want_err.empty()) {
    EXPECT_TRUE(got.err.ok()) << got.err.message();
  } else {
    EXPECT_EQ(got.err.message(), c.want_err);
    EXPECT_EQ(got.err.SystemCode(), c.want_code);
  }
  EXPECT_EQ(scm.calls, c.want_calls);
  EXPECT_EQ(scm.problems, std::vector<std::string>{});
  // This holds on every path, failures included, and shows that the scoped handles release
  // whatever was opened.
  EXPECT_EQ(scm.OpenHandles(), 0u);
}

// Case names become gtest parameter names, so each one must be unique and use only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Commands, CommandTest, ::testing::ValuesIn(CommandCases()),
                         [](const auto& info) { return info.param.name; });

// The second case shows that quoting is decided per argument: the executable has no blank and
// stays bare, while the config path has one and is wrapped. The printed line doubles the
// backslashes, but the stored command line does not.
TEST(InstallService, RegistersTheServiceAsSpecified) {
  const struct {
    std::string exe;
    std::string config_arg;
    std::string want_command_line;
    std::string want_first_line;
  } cases[] = {
      {R"(C:\Program Files\tp\tallyport.exe)", "config.json",
       R"("C:\Program Files\tp\tallyport.exe" -config C:\srv\config.json)",
       R"(Installed service "VantrelTallyport" (binPath: "C:\\Program Files\\tp\\tallyport.exe")"
       R"( -config "C:\\srv\\config.json"))"},
      {R"(C:\tp\tallyport.exe)", R"(C:\my configs\tp.json)",
       R"(C:\tp\tallyport.exe -config "C:\my configs\tp.json")",
       R"(Installed service "VantrelTallyport" (binPath: "C:\\tp\\tallyport.exe")"
       R"( -config "C:\\my configs\\tp.json"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    FakeServiceManager scm;
    scm.exe_path = c.exe;
    std::ostringstream out;
    std::ostringstream flag_out;
    // A relative "config.json" is resolved against the fake's C:\srv before install sees it, and
    // an absolute path is kept as given.
    ControlOutcome got = RunControl(scm, "install", {"-config", c.config_arg}, out, flag_out);
    ASSERT_TRUE(got.err.ok()) << got.err.message();

    ASSERT_EQ(scm.services.count("VantrelTallyport"), 1u);
    const FakeServiceManager::Service& s = scm.services["VantrelTallyport"];
    ServiceRegistration want;
    want.service_name = "VantrelTallyport";
    want.display_name = "Vantrel Tallyport";
    want.desired_access = 0xF01FF;
    want.service_type = 0x10;
    want.start_type = 2;
    want.error_control = 0;
    want.binary_path_name = c.want_command_line;
    EXPECT_EQ(s.reg, want) << s.reg.binary_path_name;
    EXPECT_EQ(s.description,
              "Receives agent events over HTTPS and indexes them into OpenSearch (Vantrel).");
    EXPECT_EQ(s.state, kServiceStopped);  // installing does not start it
    EXPECT_EQ(out.str().substr(0, out.str().find('\n')), c.want_first_line);
  }
}

// This calls InstallService directly, skipping flag parsing; the refusal must change neither the
// command line nor the description, and must not mark the service for deletion.
TEST(InstallService, ExistingRegistrationIsLeftAlone) {
  FakeServiceManager scm;
  scm.services["VantrelTallyport"].reg.binary_path_name = "old";
  scm.services["VantrelTallyport"].description = "old description";
  std::ostringstream out;
  EXPECT_FALSE(InstallService(scm, R"(C:\srv\config.json)", out).ok());
  EXPECT_EQ(scm.services["VantrelTallyport"].reg.binary_path_name, "old");
  EXPECT_EQ(scm.services["VantrelTallyport"].description, "old description");
  EXPECT_FALSE(scm.services["VantrelTallyport"].marked_for_delete);
}

// The fake keeps the entry and only marks it, matching a deletion that the manager carries out
// later. Nothing is printed because the success lines come only after the description is set.
TEST(InstallService, DescriptionFailureLeavesNoServiceBehind) {
  FakeServiceManager scm;
  scm.failures["ChangeServiceConfig2W"] = 87;
  std::ostringstream out;
  Error err = InstallService(scm, R"(C:\srv\config.json)", out);
  EXPECT_EQ(err.SystemCode(), 87);
  ASSERT_EQ(scm.services.count("VantrelTallyport"), 1u);
  EXPECT_TRUE(scm.services["VantrelTallyport"].marked_for_delete);
  EXPECT_EQ(out.str(), "");
}

// "-h" and "-help" end with status 0 and the other errors with 2; each still writes the usage
// text. Parsing comes before GetFullPathNameW, so the manager records no call.
TEST(RunControl, InstallFlagsEndTheCommandWithTheParsersStatus) {
  const std::string usage =
      "Usage of install:\n"
      "  -config string\n"
      "    \tpath to tallyport config JSON (default \"config.json\")\n";
  const struct {
    std::vector<std::string> args;
    int want_status;
    std::string want_first_line;  // of the flag output
  } cases[] = {
      {{"-h"}, 0, "Usage of install:"},
      {{"-help"}, 0, "Usage of install:"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-config"}, 2, "flag needs an argument: -config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    FakeServiceManager scm;
    std::ostringstream out;
    std::ostringstream flag_out;
    ControlOutcome got = RunControl(scm, "install", c.args, out, flag_out);
    ASSERT_TRUE(got.exit_status.has_value());
    EXPECT_EQ(*got.exit_status, c.want_status);
    EXPECT_TRUE(got.err.ok());
    const std::string text = flag_out.str();
    EXPECT_EQ(text.substr(0, text.find('\n')), c.want_first_line);
    // The usage block may follow an error line, so it is searched for anywhere in the text, not at
    // its start.
    EXPECT_NE(text.find(usage), std::string::npos) << text;
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(scm.calls, std::vector<std::string>{});  // nothing reaches the manager
  }
}

#ifndef _WIN32
// Each command fails at the connection and gets the connect wrapper's text. For install, the two
// path lookups that run before connecting must succeed for this text to be reached.
TEST(PlatformServiceManager, SaysThereIsNoManagerHere) {
  std::ostringstream out;
  std::ostringstream flag_out;
  for (const char* word : {"install", "remove", "start", "stop"}) {
    SCOPED_TRACE(word);
    ControlOutcome got = RunControl(PlatformServiceManager(), word, {}, out, flag_out);
    EXPECT_EQ(got.err.message(),
              "connecting to the service manager (are you elevated?): "
              "no Windows service control manager exists on this platform");
  }
  // The stream is shared across the loop, so an empty result shows that none of the four commands
  // printed anything.
  EXPECT_EQ(out.str(), "");
}
#endif

}  // namespace
}  // namespace tp::winsvc
