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
// listener fails. Returns only with an error.
Error runForeground(const std::string& configPath);

}  // namespace tp::ingest
