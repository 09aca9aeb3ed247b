#include "server/check/run.h"

#include <iostream>
#include <span>

#include "lib/flags/flags.h"
#include "lib/version/version.h"
#include "server/check/check.h"

namespace tp::check {

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  flags::FlagSet set(args.empty() ? "tallyport-check" : args[0]);
  std::string* config =
      set.String("config", "config.json", "path to the tallyport config JSON to check");
  bool* connect = set.Bool("connect", false, "also ask OpenSearch and Loki whether they answer");
  bool* version = set.Bool("version", false, "print the version and exit");
  if (flags::Outcome outcome = set.ParseCommandLine(args, err); outcome != flags::Outcome::kOk) {
    return flags::ExitStatus(outcome);
  }
  if (!set.Args().empty()) {
    // "tallyport-check config.json" would otherwise check the default file in silence.
    err << "unexpected argument " << set.Args().front() << ": name the file with -config\n";
    set.PrintUsage(err);
    return 2;
  }
  if (*version) {
    out << "tallyport-check " << version::Version() << '\n';
    return 0;
  }
  CheckOptions options;
  options.connect = *connect;
  const Findings findings = CheckConfigFile(*config, options);
  for (const Finding& f : findings.all()) {
    out << FormatFinding(f) << '\n';
  }
  out << Summary(*config, findings) << '\n';
  out.flush();
  return ExitStatus(findings);
}

int Main(const std::vector<std::string>& args) { return Run(args, std::cout, std::cerr); }

}  // namespace tp::check
