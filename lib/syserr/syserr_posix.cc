#include <cerrno>
#include <cstring>

#include "lib/syserr/syserr.h"

namespace tp::syserr {

namespace {

// glibc offers the GNU strerror_r (returns the text, maybe not in `buf`), other systems the
// XSI one (fills `buf`, returns 0 on success); overloads accept whichever is declared.
[[maybe_unused]] const char* MessageFrom(int rc, const char* buf) {
  return rc == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* MessageFrom(const char* text, const char*) { return text; }

}  // namespace

std::string SystemMessage(int code) {
  char buf[256] = {};
  const char* text = MessageFrom(::strerror_r(code, buf, sizeof buf), buf);
  std::string message = text != nullptr && *text != '\0' ? std::string(text)
                                                         : "Unknown error " + std::to_string(code);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return message;
}

Error SystemError(int code) { return Error::System(code, SystemMessage(code)); }

Error LastSystemError() { return SystemError(errno); }

Error SystemErrorf(std::string_view context, int code) {
  return Error::Wrap(context, SystemError(code));
}

}  // namespace tp::syserr
