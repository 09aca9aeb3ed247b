// The command line of tallyport-check.
//
//   tallyport-check [-config FILE] [-connect] [-version]
//
// Checks FILE (default "config.json") and writes one line per finding to standard output,
// then a summary line; exit status 0 when nothing is wrong (warnings allowed), 1 when
// something is, 2 when the command line is wrong (the parser's line and the usage on standard
// error). -connect also asks OpenSearch and Loki whether they answer (5 seconds each at most).
// -version prints "tallyport-check <version>" and nothing else.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tp::check {

// The whole program: `args` are the command-line arguments, the program path first. Returns
// the exit status.
int Main(const std::vector<std::string>& args);

// The same with the output streams given (tests).
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tp::check
