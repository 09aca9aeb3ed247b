// The log file (`log_file`): a service has no console, so the lines the program logs can go
// to a file as well.
//
// Threads: StartLogFile is called once at start, before serving; the lines themselves are
// written from any thread under lib/log's lock. Ownership: the open file lives until the
// process ends.
#pragma once

#include <string>

#include "lib/error/error.h"

namespace tp::ingest {

// From now on every line written through lib/log's descriptor loggers (standard error and
// the start-up line on standard output) is appended to the file at `path` too, byte for byte
// the same. A new file is created readable and writable by its owner only (0600; on Windows
// it takes its folder's default ACL). A second call moves the copy to the new file. Fails with
// the system's error ("open <path>: <text>") when the file cannot be opened; nothing changes
// then. A line that cannot be written to the file is dropped.
Error StartLogFile(const std::string& path);

}  // namespace tp::ingest
