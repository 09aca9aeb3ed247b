#include <windows.h>

#include <string>

#include "lib/paths/paths.h"
#include "lib/syserr/syserr.h"
#include "lib/syserr/utf16.h"

namespace tp::paths {

std::string VolumeName(std::string_view path) { return windows::VolumeName(path); }
bool IsAbs(std::string_view path) { return windows::IsAbs(path); }
std::string Clean(std::string_view path) { return windows::Clean(path); }
std::string Join(std::string_view dir, std::string_view p) { return windows::Join(dir, p); }
std::string Dir(std::string_view path) { return windows::Dir(path); }

Result<std::string> MakeAbsolute(std::string_view path) {
  // The system keeps one working directory per drive ("C:x"), which only it can resolve.
  const std::wstring wide = syserr::Widen(path.empty() ? std::string_view(".") : path);
  if (wide.find(L'\0') != std::wstring::npos) {
    return syserr::SystemError(ERROR_INVALID_NAME);
  }
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) {
      return syserr::LastSystemError();
    }
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
  return windows::Clean(syserr::Narrow(full));
}

}  // namespace tp::paths
