// Runs shell commands from tests and collects what they print.
#pragma once

#include <string>

namespace tp::testing {

struct CommandResult {
  int status = -1;     // exit status, or -1 when the command could not run or was killed
  std::string output;  // standard output (and standard error when the command merges it)
};

// Runs `command` through /bin/sh and waits for it. Bound the command's time yourself
// (`timeout 10 curl ...`) so no test can hang.
CommandResult RunCommand(const std::string& command);

// Single-quotes `s` for the shell.
std::string ShellQuote(const std::string& s);

}  // namespace tp::testing
