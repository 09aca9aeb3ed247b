// One run of tlsmint: its command line and the run from the new key to the two output lines.
//
// ParseCommandLine and Run are called once, from the program's one thread; they keep no state
// between calls.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>

#include "lib/error/error.h"
#include "lib/flags/flags.h"

namespace tp::tlsmint {

// The loopback host name and address that a certificate covers by default.
inline constexpr const char* kDefaultHosts = "localhost,127.0.0.1";

// The largest number of days, either way, whose span in nanoseconds fits a signed 64-bit
// count.
inline constexpr int64_t kMaxDays = 106751;

// The run's settings, as the command line gives them.
struct Settings {
  std::string out_cert = "server.crt";
  std::string out_key = "server.key";
  std::string hosts = kDefaultHosts;
  int64_t days = 825;
};

// Parses `args` (the arguments after the program path) into `*settings`. Help, flag errors
// and a `days` value beyond kMaxDays either way are written to `err`, the usage text naming
// `program`; the caller ends the run with flags::ExitStatus of anything but kOk.
flags::Outcome ParseCommandLine(const std::string& program, std::span<const std::string> args,
                                std::ostream& err, Settings* settings);

// Makes the key and the certificate, writes both files and prints the two closing lines to
// `out`. The error names the step that failed ("opening server.key: ..."); files written
// before a failure stay as they are.
Error Run(const Settings& settings, std::ostream& out);

}  // namespace tp::tlsmint
