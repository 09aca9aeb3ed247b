// Systems without a Windows service control manager: the subcommands report that plainly,
// and the process is never a service.
#include "server/ingest/service.h"

namespace tp::ingest {

namespace {

Error noManager() {
  return Error::Wrap("connecting to the service manager (are you elevated?)",
                     Error::New("no Windows service control manager exists on this platform"));
}

}  // namespace

Error controlService(const std::string&, const std::vector<std::string>&) { return noManager(); }

bool runningAsService() { return false; }

Error runService(const std::string&) { return noManager(); }

}  // namespace tp::ingest
