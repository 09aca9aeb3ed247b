// What the service entry points share on every platform.
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "server/ingest/service.h"
#include "server/ingest/service_body.h"
#include "server/ingest/service_control.h"

namespace tp::ingest {

Error controlService(const std::string& word, const std::vector<std::string>& args) {
  ControlOutcome outcome = runControl(platformServiceManager(), word, args, std::cout, std::cerr);
  if (outcome.exitStatus) {
    // The flag parser has said what there is to say; nothing else runs on this path.
    std::cout.flush();
    std::cerr.flush();
    std::exit(*outcome.exitStatus);
  }
  return outcome.err;
}

Error runService(const std::string& configPath) {
  std::unique_ptr<ServiceEventLog> events = platformEventLog(kServiceName);
  ingestSvc svc(configPath, *events);
  std::unique_ptr<ServiceDispatcher> dispatcher = platformDispatcher();
  return serveUnder(*dispatcher, kServiceName, svc);
}

bool isServiceManagerImage(std::string_view exeFile) {
  const std::size_t slash = exeFile.find_last_of("\\/");
  if (slash != std::string_view::npos) {
    exeFile.remove_prefix(slash + 1);
  }
  constexpr std::string_view kImage = "services.exe";
  if (exeFile.size() != kImage.size()) {
    return false;
  }
  for (std::size_t i = 0; i < kImage.size(); ++i) {
    char c = exeFile[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != kImage[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace tp::ingest
