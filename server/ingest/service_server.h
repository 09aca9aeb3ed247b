// tallyport's server as the service body runs it (server/winsvc/service_body.h): the
// configuration loaded, the HTTPS server built, bound and served on the body's thread, and
// shut down gracefully when the service stops.
//
// Threads: Serve on the body's serving thread, Shutdown on the body's thread; a Shutdown that
// comes before Serve has bound keeps it from binding. Ownership: the body owns the server and
// destroys it once Serve has returned, which stops the requests still running.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/error/error.h"
#include "server/ingest/api.h"
#include "server/winsvc/service_body.h"

namespace tp::ingest {

// What tests change about the service's server.
struct ServiceServerOptions {
  // The HTTP layer's limits, passed to BuildServer.
  ServerLimits limits;
  // Called on the serving thread once the address is bound, with the bound port.
  std::function<void(unsigned short port)> listening;
};

// Loads the configuration at `config_path` and builds the server, contacting nothing. Fails
// with "config error: ..." when the configuration does not load, or with BuildServer's error.
// Its Serve fails with the listener's error, or "http: listener ended" when the listener ended
// without one.
Result<std::unique_ptr<winsvc::ServiceServer>> MakeServiceServer(const std::string& config_path,
                                                                 ServiceServerOptions options = {});

}  // namespace tp::ingest
