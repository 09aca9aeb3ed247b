// The service management commands: install, remove, start and stop of the one service
// "VantrelTallyport" on the local service control manager.
//
// Each command is one-shot and synchronous: it opens the manager (always with full access),
// opens or creates the service, makes one change, prints a success line to `out` and closes
// every handle it opened, the service's before the manager's, on every path. Nothing is
// retried and nothing waits for a service state. Errors of the system come back as error
// values carrying the system's code.
//
// The Windows functions the commands call come through ServiceManager, so the same commands
// run over the Win32 functions and over an in-memory manager in tests.
//
// Threads: the commands run on the caller's thread; a ServiceManager is used by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "server/winsvc/service_types.h"

namespace tp::winsvc {

// A service manager handle (SC_HANDLE); 0 is none.
using ScHandle = uintptr_t;

inline constexpr uint32_t kScManagerAllAccess = 0xF003F;
inline constexpr uint32_t kServiceAllAccess = 0xF01FF;
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceErrorIgnore = 0;
inline constexpr uint32_t kServiceConfigDescription = 1;

inline constexpr std::string_view kServiceDisplayName = "Vantrel Tallyport";
inline constexpr std::string_view kServiceDescription =
    "Receives agent events over HTTPS and indexes them into OpenSearch (Vantrel).";

// What the install command passes to CreateServiceW. The load order group, tag, dependencies,
// account and password are always null: the service runs as LocalSystem.
struct ServiceRegistration {
  std::string service_name;
  std::string display_name;
  uint32_t desired_access = 0;
  uint32_t service_type = 0;
  uint32_t start_type = 0;
  uint32_t error_control = 0;
  std::string binary_path_name;  // the command line
  friend bool operator==(const ServiceRegistration&, const ServiceRegistration&) = default;
};

// The Windows functions the commands call, named after them. Strings are UTF-8 here; the
// Win32 implementation converts them to UTF-16. Failures carry the system's code.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // The full path of the running program's executable.
  virtual Result<std::string> GetModuleFileNameW() = 0;
  // `path` resolved against the current directory and cleaned; "" gives the directory.
  virtual Result<std::string> GetFullPathNameW(std::string_view path) = 0;
  // The local computer's active services database.
  virtual Result<ScHandle> OpenSCManagerW(uint32_t desired_access) = 0;
  virtual Result<ScHandle> OpenServiceW(ScHandle manager, const std::string& name,
                                       uint32_t desired_access) = 0;
  virtual Result<ScHandle> CreateServiceW(ScHandle manager, const ServiceRegistration& reg) = 0;
  // Sets the description (info level SERVICE_CONFIG_DESCRIPTION).
  virtual Error ChangeServiceConfig2W(ScHandle service, uint32_t info_level,
                                     const std::string& description) = 0;
  virtual Error DeleteService(ScHandle service) = 0;
  // Starts the service with no arguments.
  virtual Error StartServiceW(ScHandle service) = 0;
  // Sends `control`; on success the status the manager returned.
  virtual Result<ServiceStatus> ControlService(ScHandle service, uint32_t control) = 0;
  virtual void CloseServiceHandle(ScHandle handle) = 0;
};

// The manager of this platform. Where no Windows service control manager exists, opening the
// manager fails with a text saying so.
ServiceManager& PlatformServiceManager();

// What a command ended with: an error for the entry's fatal line, or, when the install
// command's flags were rejected (2) or help was asked for (0), the exit status that ends the
// process at once (the flag parser has written its text to the flag output by then).
struct ControlOutcome {
  Error err;
  std::optional<int> exit_status;
};

// Dispatches the subcommand `word` with the arguments after it: "install" parses the flag
// "config" (default "config.json") and installs with its absolute form; "remove", "start" and
// "stop" ignore the arguments. Any other word gives "unknown subcommand %q". Success lines go
// to `out`, the flag parser's text to `flag_out`.
ControlOutcome RunControl(ServiceManager& scm, const std::string& word,
                          const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& flag_out);

// Registers the service to run this executable with "-config" and `config_path` (absolute).
Error InstallService(ServiceManager& scm, const std::string& config_path, std::ostream& out);
// Asks the service to stop and marks it for deletion.
Error RemoveService(ServiceManager& scm, std::ostream& out);
// Starts the service without waiting for it to run.
Error StartService(ServiceManager& scm, std::ostream& out);
// Asks the service to stop and prints the state the manager reports.
Error StopService(ServiceManager& scm, std::ostream& out);

// One command-line argument by the Windows quoting rule: "" for an empty one; unchanged
// without blanks, tabs, quotes or backslashes; else quotes escaped (with the backslashes
// before them doubled) and, when it holds a blank or tab, wrapped in quotes (with trailing
// backslashes doubled).
std::string QuoteArg(std::string_view arg);

// The service's command line: the executable, "-config" and the configuration path, each
// quoted, joined by single blanks.
std::string ServiceCommandLine(std::string_view exe_path, std::string_view config_path);

// What GetFullPathNameW gives `path` (cleaned) when the current directory is `cwd`; an empty
// path gives `cwd`.
std::string FullPathFromCwd(std::string_view path, std::string_view cwd);

}  // namespace tp::winsvc
