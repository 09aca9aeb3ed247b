// An agent's side of the HTTPS conversation, played by the curl program: one request per
// call, over HTTP/1.1 or HTTP/2, trusting one certificate file. Also the reading of log
// output ("YYYY/MM/DD HH:MM:SS message" lines).
//
// Threads: calls may run from any thread at once when each uses its own scratch folder.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tp::testing {

enum class Protocol { kHttp1, kHttp2 };

// "--http1.1" or "--http2".
std::string CurlProtocolFlag(Protocol protocol);
// "http1" or "http2", for test names.
std::string ProtocolName(Protocol protocol);

struct CurlCall {
  std::string method = "POST";
  std::string url;
  // Whole header lines ("Authorization: Bearer k"), sent in this order.
  std::vector<std::string> headers;
  // Sent as the body with --data-binary; none when absent.
  std::optional<std::string> body;
  Protocol protocol = Protocol::kHttp1;
  // The certificate the client trusts.
  std::string ca_file;
};

struct CurlReply {
  // 0 when no answer arrived (see error).
  int status = 0;
  // The protocol curl used: "1.1" or "2".
  std::string version;
  // Of the final answer (not of a 100 Continue), names in lower case, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // What curl printed on standard error.
  std::string error;

  // The first value of header `name` (lower case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // The header names, apart from those every answer of the HTTP layer carries (date,
  // content-length, connection).
  std::set<std::string> OwnHeaderNames() const;
};

// Runs curl once (bounded at 60 seconds), with `scratch` as a folder for its files. Paths are
// sent as written (no dot-segment removal).
CurlReply CurlRequest(const std::string& scratch, const CurlCall& call);

// Many agents at once: one curl run with -Z and -K on a config file that posts every body.
struct ParallelPosts {
  std::string url;
  // The certificate the client trusts.
  std::string ca_file;
  // One whole header line sent with every post.
  std::string header;
  Protocol protocol = Protocol::kHttp1;
  // Printed after each transfer, in curl's --write-out syntax inside a quoted config value.
  std::string write_out;
  // For each post: the file whose bytes are sent, and the file its answer's body goes to.
  std::vector<std::pair<std::string, std::string>> files;
};

// The text of the curl config file (-K) that makes the posts.
std::string CurlParallelConfig(const ParallelPosts& posts);

// The messages of the log lines in `text` with their date and time removed. A line without
// the "YYYY/MM/DD HH:MM:SS " stamp comes back as "<no stamp> " and the line, so that a test
// comparing messages sees it.
std::vector<std::string> LogMessages(std::string_view text, std::string_view prefix = "");

// Whether `line` starts with `prefix` and then "YYYY/MM/DD HH:MM:SS ".
bool HasLogStamp(std::string_view line, std::string_view prefix = "");

}  // namespace tp::testing
