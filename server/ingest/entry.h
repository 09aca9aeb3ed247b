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
// listener fails; returns only with that error. A stop signal (stop_signal.h) ends the run
// instead: the server stops accepting, closes idle connections and gives the requests in flight
// up to 10 seconds to be answered; then one line goes to the process-wide logger, "stopped by
// SIGTERM" or "stopped by SIGTERM; requests still running after 10s were cut off" (with the
// signal's name), and the process ends with status 0. A second stop signal meanwhile ends the
// process at once.
Error RunForeground(const std::string& config_path);

}  // namespace tp::ingest
