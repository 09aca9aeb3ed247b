/*
 * Tests the command side of the service code: quoteArg's command-line quoting, fullPathFromCwd's
 * path resolution, and runControl's install, remove, start and stop run against a
 * FakeServiceManager. Each command case checks what runControl prints, the error message and
 * system code it returns, and the exact ordered list of calls the fake records. It also checks
 * that no handle is left open on any path, failures included. Further tests check the registration
 * install writes, that a failed install cleans up after itself, and that flag parsing ends a
 * command before any manager call.
 */
#include "server/ingest/service_control.h"

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/syserr/syserr.h"
#include "server/ingest/svc_fake_scm.h"

namespace tp::ingest {
namespace {

using testing::FakeServiceManager;

// Expected messages are built from syserr::SystemMessage, so they match whatever text this
// platform gives each code instead of a fixed wording.
std::string osText(int code) { return syserr::SystemMessage(code); }

// The calls every command makes to reach the service.
const std::string kOpenManager = "OpenSCManagerW(0xf003f)";
const std::string kOpenService = "OpenServiceW(VantrelTallyport, 0xf01ff)";
const std::string kCloseService = "CloseServiceHandle(service)";
const std::string kCloseManager = "CloseServiceHandle(manager)";

// operator[] creates the entry when it is absent, so this both registers the service with the fake
// and sets its state; cases that expect "not found" never call it.
void addService(FakeServiceManager& scm, uint32_t state) {
  scm.services["VantrelTallyport"].state = state;
}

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
    // Adds the input to any failure message so the failing row can be found.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quoteArg(c.in), c.want);
  }
}

// The working directory is passed in, so results do not depend on the process. Empty and "." give
// the directory without a trailing backslash, slashes become backslashes, and "." segments and
// doubled separators collapse. A rooted path such as \etc\c.json takes the drive of the cwd.
// "D:rel.json" on a drive other than the cwd's resolves from that drive's root, while "C:rel.json"
// on the cwd's drive resolves from the cwd.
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
    EXPECT_EQ(fullPathFromCwd(c.path, c.cwd), c.want);
  }
}

// One command against the fake manager: what it prints, the error it returns and the calls
// it makes, in order.
struct CommandCase {
  // Becomes the test's name, so it must be unique and a valid identifier.
  std::string name;
  std::string word;
  std::vector<std::string> args;
  // Prepares the fake before the command runs: adds the service in some state, or makes a named
  // function fail.
  std::function<void(FakeServiceManager&)> setup;
  std::string wantOut;
  std::string wantErr;  // empty: no error
  int wantCode;         // the system code in the error, or 0
  // The exact sequence the fake records; any extra, missing or reordered call fails the case.
  std::vector<std::string> wantCalls;
};

// Every install that gets past reading its own path begins with these four calls. GetFullPathNameW
// is shown with the config argument as given, before resolution, and the tail varies with the
// outcome.
std::vector<std::string> installCalls(const std::string& config, std::vector<std::string> tail) {
  std::vector<std::string> calls = {"GetFullPathNameW(" + config + ")", "GetModuleFileNameW",
                                    kOpenManager, kOpenService};
  calls.insert(calls.end(), tail.begin(), tail.end());
  return calls;
}

// The printed binPath quotes each part and doubles its backslashes, even for a config path without
// spaces. The command line actually registered (see RegistersTheServiceAsSpecified) quotes only
// where quoteArg needs it.
const std::string kInstalledDefault =
    "Installed service \"VantrelTallyport\" (binPath: "
    "\"C:\\\\Program Files\\\\tp\\\\tallyport.exe\" -config \"C:\\\\srv\\\\config.json\")\n"
    "Start it with: tallyport.exe start   (or: net start VantrelTallyport)\n";

const std::vector<CommandCase>& commandCases() {
  auto none = [](FakeServiceManager&) {};
  auto running = [](FakeServiceManager& scm) { addService(scm, kServiceRunning); };
  auto stopped = [](FakeServiceManager& scm) { addService(scm, kServiceStopped); };
  // Returns a setup that makes the named fake function fail with that system code, without adding
  // the service.
  auto fail = [](std::string function, int code) {
    return [function, code](FakeServiceManager& scm) { scm.failures[function] = code; };
  };
  // Like fail, but first registers the service in the given state, so the failure happens after
  // OpenServiceW succeeds.
  auto failWith = [](std::string function, int code, uint32_t state) {
    return [function, code, state](FakeServiceManager& scm) {
      addService(scm, state);
      scm.failures[function] = code;
    };
  };
  const std::string created = "CreateServiceW(VantrelTallyport)";
  const std::string described = "ChangeServiceConfig2W(1)";
  // The message remove and stop give when OpenServiceW reports 1060; start uses its own wording
  // with an install hint.
  const std::string notFound = "service VantrelTallyport not found: " + osText(1060);
  const std::string connectFailed =
      "connecting to the service manager (are you elevated?): " + osText(5);

  // Built once and kept in a static, so the setup lambdas live as long as the suite. Parsing stops
  // at the first non-flag word, so "now -config x.json" keeps the default config. Cases where
  // OpenServiceW fails close only the manager, since they hold no service handle. An existing
  // service or an unknown word gives an error with code 0, and subcommand words are
  // case-sensitive. Remove always sends a stop first and ignores its refusal. A failed description
  // deletes the new service before closing it. Stop prints the state it gets back; 3 is
  // kServiceStopPending.
  static const std::vector<CommandCase> cases = {
      {"InstallDefaultConfig", "install", {}, none, kInstalledDefault, "", 0,
       installCalls("config.json", {created, described, kCloseService, kCloseManager})},
      {"InstallStopsParsingAtAWord", "install", {"now", "-config", "x.json"}, none,
       kInstalledDefault, "", 0,
       installCalls("config.json", {created, described, kCloseService, kCloseManager})},
      {"InstallRelativeConfig", "install", {"--config=conf\\tp.json"}, none,
       "Installed service \"VantrelTallyport\" (binPath: "
       "\"C:\\\\Program Files\\\\tp\\\\tallyport.exe\" -config "
       "\"C:\\\\srv\\\\conf\\\\tp.json\")\n"
       "Start it with: tallyport.exe start   (or: net start VantrelTallyport)\n",
       "", 0,
       installCalls("conf\\tp.json", {created, described, kCloseService, kCloseManager})},
      {"InstallEmptyConfigIsTheCurrentDirectory", "install", {"-config", ""}, none,
       "Installed service \"VantrelTallyport\" (binPath: "
       "\"C:\\\\Program Files\\\\tp\\\\tallyport.exe\" -config \"C:\\\\srv\")\n"
       "Start it with: tallyport.exe start   (or: net start VantrelTallyport)\n",
       "", 0, installCalls("", {created, described, kCloseService, kCloseManager})},
      {"InstallWhenItExists", "install", {}, stopped, "",
       "service VantrelTallyport already exists -- run 'tallyport.exe remove' first", 0,
       installCalls("config.json", {kCloseService, kCloseManager})},
      {"InstallNotElevated", "install", {}, fail("OpenSCManagerW", 5), "", connectFailed, 5,
       {"GetFullPathNameW(config.json)", "GetModuleFileNameW", kOpenManager}},
      {"InstallOwnPathFails", "install", {}, fail("GetModuleFileNameW", 122), "", osText(122),
       122, {"GetFullPathNameW(config.json)", "GetModuleFileNameW"}},
      {"InstallConfigPathFails", "install", {}, fail("GetFullPathNameW", 123), "", osText(123),
       123, {"GetFullPathNameW(config.json)"}},
      {"InstallCreateFails", "install", {}, fail("CreateServiceW", 1078), "", osText(1078), 1078,
       installCalls("config.json", {created, kCloseManager})},
      {"InstallDescriptionFailsDeletes", "install", {}, fail("ChangeServiceConfig2W", 87), "",
       osText(87), 87,
       installCalls("config.json",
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
      {"RemoveNotFound", "remove", {}, none, "", notFound, 1060,
       {kOpenManager, kOpenService, kCloseManager}},
      {"RemoveDeleteFails", "remove", {}, failWith("DeleteService", 1072, kServiceRunning), "",
       osText(1072), 1072,
       {kOpenManager, kOpenService, "ControlService(1)", "DeleteService", kCloseService,
        kCloseManager}},
      {"RemoveNotElevated", "remove", {}, fail("OpenSCManagerW", 5), "", connectFailed, 5,
       {kOpenManager}},

      {"StartStopped", "start", {}, stopped, "Started VantrelTallyport\n", "", 0,
       {kOpenManager, kOpenService, "StartServiceW", kCloseService, kCloseManager}},
      {"StartIgnoresArguments", "start", {"a", "b"}, stopped, "Started VantrelTallyport\n", "", 0,
       {kOpenManager, kOpenService, "StartServiceW", kCloseService, kCloseManager}},
      {"StartRunning", "start", {}, running, "", osText(1056), 1056,
       {kOpenManager, kOpenService, "StartServiceW", kCloseService, kCloseManager}},
      {"StartNotFound", "start", {}, none, "",
       "service VantrelTallyport not found -- run 'tallyport.exe install' first: " +
           osText(1060),
       1060, {kOpenManager, kOpenService, kCloseManager}},
      {"StartNotElevated", "start", {}, fail("OpenSCManagerW", 5), "", connectFailed, 5,
       {kOpenManager}},

      {"StopRunning", "stop", {}, running, "Stop requested, state=3\n", "", 0,
       {kOpenManager, kOpenService, "ControlService(1)", kCloseService, kCloseManager}},
      {"StopIgnoresArguments", "stop", {"-config", "x"}, running, "Stop requested, state=3\n",
       "", 0, {kOpenManager, kOpenService, "ControlService(1)", kCloseService, kCloseManager}},
      {"StopStopped", "stop", {}, stopped, "", osText(1062), 1062,
       {kOpenManager, kOpenService, "ControlService(1)", kCloseService, kCloseManager}},
      {"StopNotAccepted", "stop", {}, failWith("ControlService", 1052, kServiceRunning), "",
       osText(1052), 1052,
       {kOpenManager, kOpenService, "ControlService(1)", kCloseService, kCloseManager}},
      {"StopNotFound", "stop", {}, none, "", notFound, 1060,
       {kOpenManager, kOpenService, kCloseManager}},
      {"StopNotElevated", "stop", {}, fail("OpenSCManagerW", 5), "", connectFailed, 5,
       {kOpenManager}},

      {"UnknownWord", "Install", {}, none, "", "unknown subcommand \"Install\"", 0, {}},
  };
  return cases;
}

class CommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandTest, PrintsReturnsAndCallsInOrder) {
  const CommandCase& c = GetParam();
  FakeServiceManager scm;
  // A fresh fake for each case, set up before the command so it sees the prepared state.
  c.setup(scm);
  std::ostringstream out;
  std::ostringstream flagOut;
  // Command output goes to out and flag-parser output to flagOut, so the two can be checked on
  // their own.
  ControlOutcome got = runControl(scm, c.word, c.args, out, flagOut);

  // exitStatus is set only when flag parsing itself ends the command; none of these cases does
  // that.
  EXPECT_FALSE(got.exitStatus.has_value());
  EXPECT_EQ(out.str(), c.wantOut);
  EXPECT_EQ(flagOut.str(), "");
  if (c.wantErr.empty()) {
    EXPECT_TRUE(got.err.ok()) << got.err.message();
  } else {
    EXPECT_EQ(got.err.message(), c.wantErr);
    // Errors that do not come from a system call, such as the already-exists one, carry code 0.
    EXPECT_EQ(got.err.SystemCode(), c.wantCode);
  }
  EXPECT_EQ(scm.calls, c.wantCalls);
  EXPECT_EQ(scm.problems, std::vector<std::string>{});
  // Every handle opened must be closed on every path, failing ones included.
  EXPECT_EQ(scm.OpenHandles(), 0u);
}

// Names each instantiated test after its case's name field.
INSTANTIATE_TEST_SUITE_P(Commands, CommandTest, ::testing::ValuesIn(commandCases()),
                         [](const auto& info) { return info.param.name; });

TEST(InstallService, RegistersTheServiceAsSpecified) {
  const struct {
    std::string exe;
    std::string configArg;
    std::string wantCommandLine;
    std::string wantFirstLine;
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
    scm.exePath = c.exe;
    std::ostringstream out;
    std::ostringstream flagOut;
    ControlOutcome got = runControl(scm, "install", {"-config", c.configArg}, out, flagOut);
    ASSERT_TRUE(got.err.ok()) << got.err.message();

    // Checks the count before using operator[], which would otherwise create an empty entry and
    // hide a missing registration.
    ASSERT_EQ(scm.services.count("VantrelTallyport"), 1u);
    const FakeServiceManager::Service& s = scm.services["VantrelTallyport"];
    ServiceRegistration want;
    want.serviceName = "VantrelTallyport";
    want.displayName = "Vantrel Tallyport";
    want.desiredAccess = 0xF01FF;
    // The same value as kServiceWin32OwnProcess in the runner header.
    want.serviceType = 0x10;
    want.startType = 2;
    want.errorControl = 0;
    want.binaryPathName = c.wantCommandLine;
    EXPECT_EQ(s.reg, want) << s.reg.binaryPathName;
    EXPECT_EQ(s.description,
              "Receives agent events over HTTPS and indexes them into OpenSearch (Vantrel).");
    EXPECT_EQ(s.state, kServiceStopped);  // installing does not start it
    // Only the first line is compared; the second is the start hint.
    EXPECT_EQ(out.str().substr(0, out.str().find('\n')), c.wantFirstLine);
  }
}

// Calls installService directly with an already-resolved path. An existing registration must fail
// the install without being overwritten, and without being marked for deletion, which only applies
// to a service this call created.
TEST(InstallService, ExistingRegistrationIsLeftAlone) {
  FakeServiceManager scm;
  scm.services["VantrelTallyport"].reg.binaryPathName = "old";
  scm.services["VantrelTallyport"].description = "old description";
  std::ostringstream out;
  EXPECT_FALSE(installService(scm, R"(C:\srv\config.json)", out).ok());
  EXPECT_EQ(scm.services["VantrelTallyport"].reg.binaryPathName, "old");
  EXPECT_EQ(scm.services["VantrelTallyport"].description, "old description");
  EXPECT_FALSE(scm.services["VantrelTallyport"].markedForDelete);
}

// The service is created, then the description call fails, so it is marked for deletion; the fake
// keeps the entry so the mark can be checked, and nothing is printed.
TEST(InstallService, DescriptionFailureLeavesNoServiceBehind) {
  FakeServiceManager scm;
  scm.failures["ChangeServiceConfig2W"] = 87;
  std::ostringstream out;
  Error err = installService(scm, R"(C:\srv\config.json)", out);
  EXPECT_EQ(err.SystemCode(), 87);
  ASSERT_EQ(scm.services.count("VantrelTallyport"), 1u);
  EXPECT_TRUE(scm.services["VantrelTallyport"].markedForDelete);
  EXPECT_EQ(out.str(), "");
}

// -h and -help end with status 0, parse errors with status 2. In every case the parser writes a
// first message line and the usage text to flagOut, returns no error, and makes no manager call.
TEST(RunControl, InstallFlagsEndTheCommandWithTheParsersStatus) {
  const std::string usage =
      "Usage of install:\n"
      "  -config string\n"
      "    \tpath to tallyport config JSON (default \"config.json\")\n";
  const struct {
    std::vector<std::string> args;
    int wantStatus;
    std::string wantFirstLine;  // of the flag output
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
    std::ostringstream flagOut;
    ControlOutcome got = runControl(scm, "install", c.args, out, flagOut);
    // The parser's status comes back in exitStatus, not as an error, so the caller can exit with
    // it.
    ASSERT_TRUE(got.exitStatus.has_value());
    EXPECT_EQ(*got.exitStatus, c.wantStatus);
    EXPECT_TRUE(got.err.ok());
    const std::string text = flagOut.str();
    EXPECT_EQ(text.substr(0, text.find('\n')), c.wantFirstLine);
    EXPECT_NE(text.find(usage), std::string::npos) << text;
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(scm.calls, std::vector<std::string>{});  // nothing reaches the manager
  }
}

#ifndef _WIN32
TEST(PlatformServiceManager, SaysThereIsNoManagerHere) {
  std::ostringstream out;
  std::ostringstream flagOut;
  // out and flagOut are shared by all four words, so the final check covers every command.
  for (const char* word : {"install", "remove", "start", "stop"}) {
    SCOPED_TRACE(word);
    ControlOutcome got = runControl(platformServiceManager(), word, {}, out, flagOut);
    EXPECT_EQ(got.err.message(),
              "connecting to the service manager (are you elevated?): "
              "no Windows service control manager exists on this platform");
  }
  EXPECT_EQ(out.str(), "");
}
#endif

}  // namespace
}  // namespace tp::ingest
