#include "server/ingest/log_file.h"

#include <memory>
#include <string_view>
#include <utility>

#include "lib/fileio/fileio.h"
#include "lib/log/log.h"

namespace tp::ingest {

Error StartLogFile(const std::string& path) {
  auto file = fileio::File::OpenAppend(path, 0600);
  if (!file.ok()) {
    return file.error();
  }
  // Shared with the copy function, which lib/log keeps until the process ends: late lines
  // from other threads may still arrive while it ends.
  auto shared = std::make_shared<fileio::File>(std::move(*file));
  log::CopyLinesTo([shared](std::string_view line) { (void)shared->Write(line); });
  return Error();
}

}  // namespace tp::ingest
