/*
 * Builds the "<code> <phrase>" text of an answer. ReasonFromStatusLine cuts the phrase out of a
 * raw status line, and StatusText joins it to the code. When that phrase is empty or only blanks,
 * StandardReason looks the code up in a constant table sorted by code. Nothing else is shared, so
 * the calls can come in any order.
 */
#include "lib/httpclient/status_text.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tp::httpclient {
namespace {

// Registered codes and phrases (IANA HTTP Status Code Registry), plus 418, which is reserved
// there but widely answered with its traditional phrase. Sorted by code.
constexpr std::pair<int, std::string_view> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// True for an empty view too, since all_of over no characters holds; only spaces and tabs count,
// so other whitespace is kept as a phrase.
bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

}  // namespace

std::string_view StandardReason(int code) {
  auto end = std::end(kReasons);
  // A binary search that relies on kReasons staying sorted by code; an entry out of order can hide
  // the codes around it.
  auto it = std::lower_bound(std::begin(kReasons), end, code,
                             [](const auto& entry, int c) { return entry.first < c; });
  // lower_bound stops at the first code not below the one asked for, so 306 stops at 307 and 1000
  // at the end; both give the empty view.
  if (it == end || it->first != code) {
    return {};
  }
  return it->second;
}

std::string_view ReasonFromStatusLine(std::string_view line) {
  if (!line.starts_with("HTTP/")) {
    return {};
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  // "HTTP/1.1 418 Teapot Here": the phrase is what follows the blank after the code.
  size_t code_start = line.find(' ');
  if (code_start == std::string_view::npos) {
    return {};
  }
  // After the line end is cut, "HTTP/1.1 204 \r\n" is "HTTP/1.1 204 ", whose second blank is its
  // last character, so the phrase is empty. "HTTP/1.1 204" has no second blank and is empty as
  // well.
  size_t phrase_start = line.find(' ', code_start + 1);
  if (phrase_start == std::string_view::npos) {
    return {};
  }
  return line.substr(phrase_start + 1);
}

std::string StatusText(int code, std::string_view reason) {
  std::string text = std::to_string(code);
  // An HTTP/2 line's empty phrase takes this path: 200 with " " becomes "200 OK", while 299 with
  // "" finds no entry and stays "299".
  if (IsBlank(reason)) {
    reason = StandardReason(code);
  }
  if (!reason.empty()) {
    text += ' ';
    text += reason;
  }
  return text;
}

}  // namespace tp::httpclient
