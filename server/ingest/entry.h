// The program's entry: subcommands, flags, and the foreground run.
#pragma once

#include <string>
#include <vector>

#include "lib/error/error.h"

namespace tp::ingest {

// The whole program: `args` are the command-line arguments, the program path first. Returns
// the exit status (fatal lines end the process with status 1 inside).
int Main(const std::vector<std::string>& args);

// Loads the configuration, builds the server, writes the start-up line and serves until the
// listener fails, which it returns, or until a stop signal (stop_signal.h) comes. Then it stops
// accepting, closes idle connections and gives the requests in flight up to 10 seconds to be
// answered; it writes one line through the process-wide logger, "stopped by SIGTERM" or
// "stopped by SIGTERM; requests still running after 10s were cut off" (with the signal's
// name), and returns ok. A second stop signal meanwhile ends the process at once.
Error runForeground(const std::string& configPath);

}  // namespace tp::ingest
