// tallyport-check: reads a tallyport configuration the way the server does and reports every
// problem it finds, one finding per line, each saying what to do about it.
//
// What is checked: the file can be read and is JSON (line and column of a syntax error; a
// UTF-8 byte-order mark is named); member names the server ignores (with the nearest known
// name); the types and required settings the server insists on; agent ids and OS names that
// are empty or unusual, and agent ids shared by several API keys; the certificate and key
// (readable, PEM, a pair, not encrypted, their validity and the names they cover); the syntax
// of listen_addr and metrics_addr; the form of opensearch_url and loki_url and, when asked,
// whether they answer. API keys never appear in a finding, and URL passwords show as "xxxxx".
//
// Threads: CheckConfigFile runs on the calling thread (with -connect it runs the requests on
// an event loop of its own and returns when they have ended). Pure but for reading the files
// and, when asked, the two requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace tp::check {

enum class Severity { kNote, kWarning, kError };

struct Finding {
  Severity severity;
  std::string text;
  friend bool operator==(const Finding&, const Finding&) = default;
};

// Collects findings in the order they are made.
class Findings {
 public:
  void Note(std::string text) { all_.push_back({Severity::kNote, std::move(text)}); }
  void Warning(std::string text) { all_.push_back({Severity::kWarning, std::move(text)}); }
  void Error(std::string text) { all_.push_back({Severity::kError, std::move(text)}); }

  const std::vector<Finding>& all() const { return all_; }
  int Count(Severity severity) const;

 private:
  std::vector<Finding> all_;
};

struct CheckOptions {
  // Ask OpenSearch (GET /) and Loki (GET /ready) whether they answer.
  bool connect = false;
  // The time limit of each of those requests.
  std::chrono::milliseconds timeout{5000};
  // The moment certificates are checked against; 0: now.
  std::time_t now = 0;
};

// Checks the configuration file at `path` (relative to the working directory; relative paths
// inside it are taken from its folder, as the server takes them).
Findings CheckConfigFile(const std::string& path, const CheckOptions& options);

// One finding as a line without its line feed: "error: ...", "warning: ..." or "ok: ...".
std::string FormatFinding(const Finding& finding);

// The last line of a report: "<path>: 2 problem(s), 1 warning(s)", or "<path>: no problems"
// with the warnings counted when there are any.
std::string Summary(const std::string& path, const Findings& findings);

// 1 when any finding is an error, else 0.
int ExitStatus(const Findings& findings);

// The checks the file's parts get, for tests and for CheckConfigFile.

// The certificate file and the key file as the server loads them, the names the certificate
// covers and its validity at `now`.
void CheckCertificate(const std::string& cert_file, const std::string& key_file, std::time_t now,
                      Findings& findings);

// `name` ("opensearch_url") holding `url`: scheme http or https, a host, a port in range.
// Returns false when the URL is unusable.
bool CheckUrlForm(std::string_view name, const std::string& url, Findings& findings);

// Asks OpenSearch at `opensearch_url` for GET / (and reports its version) and, when
// `loki_url` is not empty, Loki for GET /ready.
void CheckConnections(const std::string& opensearch_url, const std::string& loki_url,
                      std::chrono::milliseconds timeout, Findings& findings);

// The Levenshtein distance of `a` and `b`, letter case ignored.
std::size_t EditDistance(std::string_view a, std::string_view b);

// Of `known`, the name nearest to `name` when it is close enough to be a slip of the keyboard
// ("opensearch-url" -> "opensearch_url"); empty when none is.
std::string_view NearestName(std::string_view name, const std::vector<std::string_view>& known);

}  // namespace tp::check
