// What the service entry points share on every platform.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>
#include <utility>

#include "lib/text/text.h"
#include "server/winsvc/service.h"
#include "server/winsvc/service_body.h"
#include "server/winsvc/service_control.h"

namespace tp::winsvc {

Error ControlService(const std::string& word, const std::vector<std::string>& args) {
  ControlOutcome outcome = RunControl(PlatformServiceManager(), word, args, std::cout, std::cerr);
  if (outcome.exit_status) {
    // The flag parser has said what there is to say; nothing else runs on this path.
    std::cout.flush();
    std::cerr.flush();
    std::exit(*outcome.exit_status);
  }
  return outcome.err;
}

Error RunService(ServerFactory make_server) {
  std::unique_ptr<ServiceEventLog> events = PlatformEventLog(kServiceName);
  ServiceBody body(std::move(make_server), *events);
  std::unique_ptr<ServiceDispatcher> dispatcher = PlatformDispatcher();
  return ServeUnder(*dispatcher, kServiceName, body);
}

bool IsServiceManagerImage(std::string_view exe_file) {
  const std::size_t slash = exe_file.find_last_of("\\/");
  if (slash != std::string_view::npos) {
    exe_file.remove_prefix(slash + 1);
  }
  return text::EqualFoldAscii(exe_file, "services.exe");
}

}  // namespace tp::winsvc
