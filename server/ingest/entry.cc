#include "server/ingest/entry.h"

#include <iostream>
#include <span>

#include "lib/flags/flags.h"
#include "lib/log/log.h"
#include "server/ingest/api.h"
#include "server/ingest/config.h"
#include "server/ingest/redact.h"
#include "server/ingest/service.h"

namespace tp::ingest {

Error runForeground(const std::string& configPath) {
  auto cfg = loadConfig(configPath);
  if (!cfg.ok()) {
    return Error::Wrap("config error", cfg.error());
  }
  auto built = buildServer(*cfg);
  if (!built.ok()) {
    return built.error();
  }
  log::Logger startup(1, "[tallyport] ");
  startup.Print("listening on " + cfg->ListenAddr + " (TLS), " +
                std::to_string(cfg->APIKeys.size()) + " agent key(s) configured, opensearch=" +
                redactURL(cfg->OpenSearchURL));
  return (*built)->http->ListenAndServeTLS(cfg->TLSCertPath, cfg->TLSKeyPath);
}

int Main(const std::vector<std::string>& args) {
  if (args.size() >= 2) {
    const std::string& word = args[1];
    if (word == "install" || word == "remove" || word == "start" || word == "stop") {
      std::vector<std::string> rest(args.begin() + 2, args.end());
      if (Error err = controlService(word, rest); !err.ok()) {
        log::Fatal(word + ": " + err.message());
      }
      return 0;
    }
  }

  flags::FlagSet set(args.empty() ? "tallyport" : args[0]);
  std::string* config = set.String("config", "config.json", "path to tallyport config JSON");
  std::span<const std::string> rest(args);
  if (!rest.empty()) {
    rest = rest.subspan(1);
  }
  flags::Outcome outcome = set.Parse(rest, std::cerr);
  if (outcome != flags::Outcome::kOk) {
    return flags::ExitStatus(outcome);
  }

  if (!runningAsService()) {
    Error err = runForeground(*config);
    log::Fatal("server exited: " + err.message());
  }
  if (Error err = runService(*config); !err.ok()) {
    log::Fatal("service exited: " + err.message());
  }
  return 0;
}

}  // namespace tp::ingest
