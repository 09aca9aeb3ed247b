// Conversions between UTF-8 (our strings) and UTF-16 (the wide strings of the Windows API).
//
// Portable code: on Windows wchar_t is one UTF-16 code unit, and Widen/Narrow are what the
// Windows boundary uses. Elsewhere they still store one UTF-16 unit per wchar_t, which is
// what makes them testable on any system. Bytes that are not valid UTF-8 and unpaired
// surrogates become U+FFFD. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tp::syserr {

// UTF-8 to UTF-16 and back.
std::u16string ToUtf16(std::string_view utf8);
std::string FromUtf16(std::u16string_view utf16);

// The same over wchar_t, one UTF-16 code unit per element (unit values above 0xFFFF, which
// only a 32-bit wchar_t can hold, count as unpaired and become U+FFFD).
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace tp::syserr
