#include <windows.h>

#include <cstdint>
#include <string>

#include "lib/syserr/syserr.h"
#include "lib/syserr/utf16.h"

namespace tp::syserr {

namespace {

// FormatMessageW with a buffer it allocates itself, so long messages are never cut off.
// Returns false when the system has no text for the code in that language.
bool FormatMessage(DWORD code, DWORD language, std::wstring* out) {
  wchar_t* buffer = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const DWORD n = ::FormatMessageW(flags, nullptr, code, language,
                                   reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) {
    if (buffer != nullptr) {
      ::LocalFree(buffer);
    }
    return false;
  }
  out->assign(buffer, n);
  ::LocalFree(buffer);
  return true;
}

}  // namespace

std::string SystemMessage(int code) {
  // Windows codes are unsigned 32-bit values; HRESULT-style ones do not fit an int.
  const auto value = static_cast<DWORD>(static_cast<uint32_t>(code));
  std::wstring text;
  if (!FormatMessage(value, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), &text) &&
      !FormatMessage(value, 0, &text)) {
    return "winapi error #" + std::to_string(value);
  }
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) {
    text.pop_back();
  }
  return Narrow(text);
}

Error SystemError(int code) { return Error::System(code, SystemMessage(code)); }

Error LastSystemError() { return SystemError(static_cast<int>(::GetLastError())); }

Error SystemErrorf(std::string_view context, int code) {
  return Error::Wrap(context, SystemError(code));
}

}  // namespace tp::syserr
