/*
 * Plays one HTTPS client request through the curl program and reads log output back into messages.
 * CurlRequest builds a shell command with every value quoted, writes any body to a scratch file,
 * runs it, then takes status and protocol version from curl's `-w` text on standard output and
 * headers, body and error text from three scratch files. ParseHeaders keeps only the last answer
 * block in the `-D` dump. The scratch file names are fixed, so two concurrent calls must use
 * different scratch folders. HasLogStamp and LogMessages split log text into lines and strip a
 * fixed 20-character date-and-time stamp after an optional prefix.
 */
#include "tests/support/sink/agent_curl.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "lib/text/text.h"
#include "tests/support/command.h"
#include "tests/support/sink/process.h"

namespace tp::testing {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The header lines of the last answer in a curl -D file (a 100 Continue comes first).
void ParseHeaders(const std::string& dump, CurlReply& reply) {
  // An answer block starts at "HTTP/" at offset 0 or right after CRLF; searching backwards skips
  // any "HTTP/" inside a header value. With "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n…"
  // the second status line is chosen.
  size_t last = dump.rfind("HTTP/");
  while (last != std::string::npos && last != 0 && dump.compare(last - 2, 2, "\r\n") != 0) {
    last = dump.rfind("HTTP/", last - 1);
  }
  if (last == std::string::npos) {
    return;
  }
  // Starts after the status line; each pass takes one CRLF-ended header line, and an empty line
  // (end == start) or a missing CRLF ends the block.
  size_t pos = dump.find("\r\n", last);
  while (pos != std::string::npos) {
    size_t start = pos + 2;
    size_t end = dump.find("\r\n", start);
    if (end == std::string::npos || end == start) {
      break;
    }
    std::string_view line = std::string_view(dump).substr(start, end - start);
    // A line without a colon is dropped; only leading spaces are removed from the value, trailing
    // ones stay.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') {
        value.remove_prefix(1);
      }
      reply.headers.emplace_back(text::LowerAscii(line.substr(0, colon)), std::string(value));
    }
    pos = end;
  }
}

}  // namespace

std::string CurlProtocolFlag(Protocol protocol) {
  return protocol == Protocol::kHttp2 ? "--http2" : "--http1.1";
}

std::string ProtocolName(Protocol protocol) {
  return protocol == Protocol::kHttp2 ? "http2" : "http1";
}

// Exact comparison against names stored in lower case, so a mixed-case `name` never matches.
std::optional<std::string> CurlReply::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) {
      return v;
    }
  }
  return std::nullopt;
}

// The set drops repeated names and sorts them, so a test compares names without caring for order
// or count.
std::set<std::string> CurlReply::OwnHeaderNames() const {
  std::set<std::string> names;
  for (const auto& [n, v] : headers) {
    if (n != "date" && n != "content-length" && n != "connection") {
      names.insert(n);
    }
  }
  return names;
}

CurlReply CurlRequest(const std::string& scratch, const CurlCall& call) {
  const std::string head_file = scratch + "/curl-head";
  const std::string body_file = scratch + "/curl-body";
  const std::string err_file = scratch + "/curl-err";
  const std::string req_file = scratch + "/curl-request";
  // curl creates no output file for an empty body: leave nothing from an earlier call.
  std::remove(head_file.c_str());
  std::remove(body_file.c_str());
  std::remove(err_file.c_str());

  // `timeout 60` bounds a hung curl; `-sS` hides the progress bar but keeps error messages; the
  // body goes to a file, so standard output holds only the `-w` text, such as "200 1.1".
  std::string cmd = "timeout 60 curl -sS --path-as-is " + CurlProtocolFlag(call.protocol) +
                    " --cacert " + ShellQuote(call.ca_file) + " -X " + ShellQuote(call.method) +
                    " -D " + ShellQuote(head_file) + " -o " + ShellQuote(body_file) +
                    " -w '%{http_code} %{http_version}'";
  for (const std::string& h : call.headers) {
    cmd += " -H " + ShellQuote(h);
  }
  if (call.body) {
    // Truncated on each call so no earlier body is sent; `@file` with --data-binary sends the
    // bytes unchanged, line feeds included.
    std::ofstream(req_file, std::ios::binary | std::ios::trunc) << *call.body;
    cmd += " --data-binary @" + ShellQuote(req_file);
  }
  // Appended piece by piece: GCC 12 at -O3 misreads `" " + std::string` (-Wrestrict).
  cmd += ' ';
  cmd += ShellQuote(call.url);
  cmd += " 2>";
  cmd += ShellQuote(err_file);
  CommandResult result = RunCommand(cmd);

  CurlReply reply;
  // atoi stops at the blank: "200 2" gives 200. When no answer arrives curl writes "000", and
  // empty output also gives 0.
  reply.status = std::atoi(result.output.c_str());
  size_t blank = result.output.find(' ');
  if (blank != std::string::npos) {
    reply.version = result.output.substr(blank + 1);
  }
  ParseHeaders(ReadWholeFile(head_file), reply);
  reply.body = ReadWholeFile(body_file);
  reply.error = ReadWholeFile(err_file);
  return reply;
}

bool HasLogStamp(std::string_view line, std::string_view prefix) {
  if (line.substr(0, prefix.size()) != prefix) {
    return false;
  }
  line.remove_prefix(prefix.size());
  // Each 'd' must be a digit and every other character must match as written; the shape is 20
  // characters long, which LogMessages relies on when it strips the stamp.
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) {
    return false;
  }
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !IsDigit(line[i]) : line[i] != kShape[i]) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> LogMessages(std::string_view text, std::string_view prefix) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (HasLogStamp(line, prefix)) {
      // Keeps what follows the prefix and the 20-character stamp; an empty message stays an empty
      // string.
      out.emplace_back(line.substr(prefix.size() + 20));
    } else {
      out.push_back("<no stamp> " + std::string(line));
    }
    // Only the last piece can lack a line feed. "a\nb" gives "<no stamp> a" and "<no stamp> b <no
    // line feed>", while text ending in "\n" leaves nothing to loop over and adds no empty entry.
    if (end == std::string_view::npos) {
      out.back() += " <no line feed>";
      break;
    }
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace tp::testing
