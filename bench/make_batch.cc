// Writes a batch of synthetic Windows-like events as the body an agent would post.
//   make_batch <events> <seed> <out-file>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/support/event_gen.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <events> <seed> <out-file>\n", argv[0]);
    return 2;
  }
  std::string batch = tp::testsupport::MakeEventBatch(std::atoi(argv[1]),
                                                      static_cast<uint32_t>(std::atol(argv[2])));
  std::ofstream(argv[3], std::ios::binary) << batch;
  return 0;
}
