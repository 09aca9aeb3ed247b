// The status text of an answer: "<code> <reason phrase>", from the status line the server sent
// or, when it sent no phrase, from the registered phrases. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tp::httpclient {

// The registered reason phrase for `code` ("Not Found" for 404), or empty when the code has
// none.
std::string_view StandardReason(int code);

// The reason phrase on a status line as the server sent it ("HTTP/1.1 418 Teapot Here\r\n"
// gives "Teapot Here"), without the line end. Empty when the line carries none, as HTTP/2
// status lines never do, or when `line` is not a status line.
std::string_view ReasonFromStatusLine(std::string_view line);

// "<code> <reason>", where an empty or blank `reason` is replaced by the registered phrase;
// the code alone when neither exists.
std::string StatusText(int code, std::string_view reason);

}  // namespace tp::httpclient
