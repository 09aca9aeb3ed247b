/*
 * Registers the four process figures as readouts: CPU time as a counter, the others as gauges.
 * Each readout calls ReadProcessFigures anew and keeps one field, so one scrape reads the system
 * four times; a figure the system cannot give leaves that series, and its family, out of the text.
 */
#include "lib/metrics/process.h"

namespace tp::metrics {

void AddProcessMetrics(Registry& registry) {
  registry.AddReadout("process_resident_memory_bytes", "Resident memory size in bytes.",
                      Kind::kGauge, {}, [] { return ReadProcessFigures().resident_bytes; });
  registry.AddReadout("process_cpu_seconds_total",
                      "Total user and system CPU time spent in seconds.", Kind::kCounter, {},
                      [] { return ReadProcessFigures().cpu_seconds; });
  registry.AddReadout("process_open_fds", "Number of open file descriptors.", Kind::kGauge, {},
                      [] { return ReadProcessFigures().open_fds; });
  registry.AddReadout("process_start_time_seconds",
                      "Start time of the process since unix epoch in seconds.", Kind::kGauge, {},
                      [] { return ReadProcessFigures().start_time; });
}

}  // namespace tp::metrics
