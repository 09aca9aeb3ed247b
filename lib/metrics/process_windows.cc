// Process figures from the Win32 API: the working set (GetProcessMemoryInfo), kernel and user
// time and the creation time (GetProcessTimes), and the open handles (GetProcessHandleCount),
// which stand for open descriptors as other Prometheus clients on Windows count them.
#include <windows.h>
#include <psapi.h>

#include "lib/metrics/process.h"

namespace tp::metrics {

namespace {

// 100-nanosecond units.
double HundredNs(const FILETIME& t) {
  ULARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = t.dwHighDateTime;
  return static_cast<double>(v.QuadPart);
}

// From 1601-01-01 to 1970-01-01, in 100-nanosecond units.
constexpr double kUnixEpochAsFileTime = 116444736000000000.0;

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures out;
  HANDLE self = GetCurrentProcess();
  PROCESS_MEMORY_COUNTERS mem{};
  if (GetProcessMemoryInfo(self, &mem, sizeof mem)) {
    out.resident_bytes = static_cast<double>(mem.WorkingSetSize);
  }
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    out.cpu_seconds = (HundredNs(kernel) + HundredNs(user)) / 1e7;
    out.start_time = (HundredNs(created) - kUnixEpochAsFileTime) / 1e7;
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles)) {
    out.open_fds = static_cast<double>(handles);
  }
  return out;
}

}  // namespace tp::metrics
