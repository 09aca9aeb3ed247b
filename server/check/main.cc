// tallyport-check: checks a tallyport configuration before it is deployed.
#include <exception>
#include <string>
#include <vector>

#include "lib/log/log.h"
#include "server/check/run.h"

int main(int argc, char** argv) {
  try {
    return tp::check::Main(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& e) {
    tp::log::Fatal(std::string("internal error: ") + e.what());
  }
}
