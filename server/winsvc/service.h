// Service mode and service management as tallyport's entry uses them: the subcommands, the
// question whether the service control manager started this process, and the service run.
//
// On Windows these work on the real service control manager. Elsewhere there is none: the
// subcommands fail with "connecting to the service manager (are you elevated?): ..." saying
// so, the process is never a service, and RunService fails the same way.
//
// Threads: called from the entry's thread. RunService occupies it until the service stops.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "server/winsvc/service_body.h"

namespace tp::winsvc {

// The service's name in the service control manager.
inline constexpr const char* kServiceName = "VantrelTallyport";

// Runs the subcommand `word` ("install", "remove", "start" or "stop") with the arguments that
// follow it; success lines go to standard output. When the install command's flags are
// rejected or help is asked for, the flag parser's text goes to standard error and the
// process ends here, with status 2 or 0.
Error ControlService(const std::string& word, const std::vector<std::string>& args);

// Whether the service control manager started this process (its parent is services.exe);
// decided without waiting. False when the platform cannot tell or has no such manager.
bool RunningAsService();

// Runs the service body over the server that `make_server` makes, under the service control
// manager as "VantrelTallyport", and returns once the service has stopped.
Error RunService(ServerFactory make_server);

// Whether `exe_file`, a process's executable (a bare file name or a full path), is the
// service control manager's services.exe, in any letter case.
bool IsServiceManagerImage(std::string_view exe_file);

}  // namespace tp::winsvc
