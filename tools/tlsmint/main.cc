// tlsmint: writes a new self-signed server certificate and its private key as PEM files.
#include <iostream>
#include <string>
#include <vector>

#include "lib/fileio/fileio.h"
#include "lib/flags/flags.h"
#include "lib/log/log.h"
#include "tools/tlsmint/run.h"

int main(int argc, char** argv) {
  tp::fileio::UseBinaryStdio();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  tp::tlsmint::Settings settings;
  tp::flags::Outcome outcome =
      tp::tlsmint::ParseCommandLine(argc > 0 ? argv[0] : "tlsmint", args, std::cerr, &settings);
  if (outcome != tp::flags::Outcome::kOk) {
    return tp::flags::ExitStatus(outcome);
  }
  tp::Error err = tp::tlsmint::Run(settings, std::cout);
  if (!err.ok()) {
    tp::log::Fatal(err.message());
  }
  return 0;
}
