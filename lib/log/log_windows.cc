#include <io.h>
#include <windows.h>

#include <cstdint>

#include "lib/log/log_os.h"

namespace tp::log::os {

bool WriteAll(int fd, std::string_view data) {
  // WriteFile on the underlying handle passes the bytes through unchanged, where _write on a
  // text-mode descriptor would turn each line feed into CR LF.
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    return false;
  }
  while (!data.empty()) {
    const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(handle, data.data(), chunk, &written, nullptr)) {
      return false;
    }
    data.remove_prefix(written);
  }
  return true;
}

bool LocalTime(std::time_t t, std::tm* out) { return ::localtime_s(out, &t) == 0; }

}  // namespace tp::log::os
