// The standard process figures (process_resident_memory_bytes, process_cpu_seconds_total,
// process_open_fds, process_start_time_seconds), read from the operating system at each
// scrape: /proc on Linux (process_linux.cc), the Win32 API on Windows (process_windows.cc);
// CMake picks the file.
#pragma once

#include <optional>

#include "lib/metrics/metrics.h"

namespace tp::metrics {

// What the system tells about this process now; a figure it cannot tell stays empty.
struct ProcessFigures {
  std::optional<double> resident_bytes;
  std::optional<double> cpu_seconds;   // user + system
  std::optional<double> open_fds;      // on Windows: open handles
  std::optional<double> start_time;    // Unix seconds
};
ProcessFigures ReadProcessFigures();

// Adds the four process series to `registry` as readouts.
void AddProcessMetrics(Registry& registry);

}  // namespace tp::metrics
