// tallyport: the HTTPS ingest server for agents' event batches.
#include <exception>
#include <string>
#include <vector>

#include "lib/log/log.h"
#include "server/ingest/entry.h"

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv, argv + argc);
    return tp::ingest::Main(args);
  } catch (const std::exception& e) {
    tp::log::Fatal(std::string("internal error: ") + e.what());
  }
}
