/*
 * Carries out the logger's two system calls on POSIX: a write loop that hands over the whole
 * buffer, and a local-time breakdown.
 */
#include <unistd.h>

#include <cerrno>

#include "lib/log/log_os.h"

namespace tp::log::os {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // A short write leaves the untaken rest in data for the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool LocalTime(std::time_t t, std::tm* out) { return ::localtime_r(&t, out) != nullptr; }

}  // namespace tp::log::os
