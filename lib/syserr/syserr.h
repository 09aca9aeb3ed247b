// Operating-system errors turned into error values, once, where a system call fails.
//
// The text is the system's own message for the code: strerror_r on POSIX, FormatMessageW in
// US English (else the system's default language) on Windows, without trailing line breaks.
// A Windows code without a message prints as "winapi error #" and the decimal code. The
// code stays in the error (tp::Error::SystemCode) for callers and tests.
//
// All functions are safe from any thread; LastSystemError reads the calling thread's code.
#pragma once

#include <string>
#include <string_view>

#include "lib/error/error.h"

namespace tp::syserr {

// The system's message for `code` (errno on POSIX, a GetLastError value on Windows).
std::string SystemMessage(int code);

// An error holding `code` whose message is SystemMessage(code).
Error SystemError(int code);

// SystemError for the calling thread's last error (errno / GetLastError()). Call it right
// after the failing call, before anything else can change that value.
Error LastSystemError();

// "context: <message>", with the system error attached as the cause.
Error SystemErrorf(std::string_view context, int code);

}  // namespace tp::syserr
