// Service management and the service run: what the entry hands to the Windows service
// control manager.
#pragma once

#include <string>
#include <vector>

#include "lib/error/error.h"

namespace tp::ingest {

// The service's name in the service control manager.
inline constexpr const char* kServiceName = "VantrelTallyport";

// Runs the subcommand `word` ("install", "remove", "start" or "stop") with the arguments
// that follow it.
Error controlService(const std::string& word, const std::vector<std::string>& args);

// Whether the service control manager started this process; false when the platform cannot
// tell or has no such manager.
bool runningAsService();

// Runs the service body under the service control manager until the service stops.
Error runService(const std::string& configPath);

}  // namespace tp::ingest
