// Process figures from /proc: /proc/self/stat (CPU ticks, start in ticks after boot, resident
// pages), /proc/stat (boot time) and the entries of /proc/self/fd.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/metrics/process.h"

namespace tp::metrics {

namespace {

std::optional<double> BootTime() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) {
      return std::stod(line.substr(6));
    }
  }
  return std::nullopt;
}

std::optional<double> OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return std::nullopt;
  }
  double n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') {
      ++n;
    }
  }
  closedir(dir);
  return n - 1;  // the descriptor of the listing itself
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures out;
  out.open_fds = OpenFds();
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold blanks: split after its end.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return out;
  }
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;  // f[0] is field 3 (state)
  for (std::string word; fields >> word;) {
    f.push_back(word);
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  if (f.size() < 22 || ticks <= 0) {
    return out;
  }
  // Fields 14 utime, 15 stime, 22 starttime, 24 rss (pages).
  out.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
  out.resident_bytes = std::stod(f[21]) * page;
  if (auto boot = BootTime()) {
    out.start_time = *boot + std::stod(f[19]) / ticks;
  }
  return out;
}

}  // namespace tp::metrics
