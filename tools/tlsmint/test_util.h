// Test helpers for tlsmint: a strict DER reader, a view of the certificate's fields, strict
// PEM parsing and a child-process runner whose every wait has a deadline.
//
// Used from one test thread. Views hold string_views into the bytes they were parsed from,
// which must outlive them. A ChildProcess kills and reaps its process when destroyed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tp::tlsmint::testing {

// One DER element: its tag byte, its content and the whole encoding (tag, length, content).
struct DerElement {
  uint8_t tag = 0;
  std::string_view content;
  std::string_view whole;
};

// Splits `der` into the elements that follow one another in it. Returns false when an element
// is malformed: a high tag number, an indefinite or non-minimal length, or bytes missing.
bool ParseDer(std::string_view der, std::vector<DerElement>* out);

// DER tags used by the tests.
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kOid = 0x06;
inline constexpr uint8_t kPrintableString = 0x13;
inline constexpr uint8_t kUtcTime = 0x17;
inline constexpr uint8_t kGeneralizedTime = 0x18;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kDnsName = 0x82;
inline constexpr uint8_t kIpAddress = 0x87;

struct Extension {
  std::string_view oid;  // OID content bytes
  bool critical = false;
  bool critical_written = false;  // whether the BOOLEAN was present at all
  std::string_view value;         // the OCTET STRING's content
};

// The fields of an X.509 certificate as laid out in DER, each checked for its place and tag.
struct CertView {
  std::string_view tbs;  // the whole TBSCertificate element, which the signature covers
  int64_t version = -1;
  DerElement serial;
  std::string_view tbs_algorithm;  // whole AlgorithmIdentifier
  std::string_view issuer;         // whole Name
  DerElement not_before;
  DerElement not_after;
  std::string_view subject;  // whole Name
  std::string_view spki;     // whole SubjectPublicKeyInfo
  std::string_view spki_algorithm;
  std::string_view public_key;  // BIT STRING content after the unused-bits byte
  std::vector<Extension> extensions;
  std::string_view outer_algorithm;  // whole AlgorithmIdentifier after the TBS part
  std::string_view signature;        // BIT STRING content after the unused-bits byte
};

// Parses a certificate; returns an empty string on success or what was wrong.
std::string ParseCertificate(std::string_view der, CertView* out);

// Parses an RFC 5915 ECPrivateKey that must be laid out exactly as: version 1, a 32-byte
// private scalar, the P-256 curve OID in [0] and an uncompressed public point in [1]. Returns
// an empty string on success or what was wrong.
std::string ParseECPrivateKey(std::string_view der, std::string* scalar, std::string* point);

// The subjectAltName entries of a certificate as (tag, bytes) pairs in their order; empty
// when the extension is absent.
std::vector<std::pair<uint8_t, std::string>> SubjectAltNames(const CertView& cert);

// Parses text that must hold exactly one PEM block laid out strictly: the BEGIN line, base64
// lines of 64 characters (the last one 1 to 64), the END line with the same label, each line
// ended by "\n", nothing before or after, no header lines. Returns an empty string on success
// or what was wrong.
std::string ParseStrictPem(std::string_view text, std::string* label, std::string* der);

// Lower-case hex of `bytes`.
std::string Hex(std::string_view bytes);
// Bytes from hex (the inverse of Hex); spaces are ignored.
std::string Unhex(std::string_view hex);

// The seconds since the epoch of a UTCTime or GeneralizedTime "YYMMDDHHMMSSZ" /
// "YYYYMMDDHHMMSSZ" element; INT64_MIN when it is not one of those.
int64_t DerTimeSeconds(const DerElement& time);

// A child process with its standard output and error captured through pipes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the process if it still runs and reaps it.
  ~ChildProcess();

  // Starts `argv` (argv[0] is looked up in PATH when it has no slash) in folder `cwd` with
  // `mask` as its umask and /dev/null as its standard input. Returns false when it cannot.
  bool Start(const std::vector<std::string>& argv, const std::string& cwd, mode_t mask);

  // Reads output until standard output holds a whole line that starts with `prefix`, and
  // returns the rest of that line; returns an empty string when `timeout` passes or both
  // outputs end first.
  std::string WaitForLine(std::string_view prefix, std::chrono::milliseconds timeout);

  // Reads both outputs to their end and reaps the process, killing it after `timeout`.
  // Returns false when it had to be killed.
  bool Finish(std::chrono::milliseconds timeout);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // The exit status after Finish, or -1 when the process ended by a signal.
  int exit_status() const { return exit_status_; }

 private:
  // Reads whatever is available within `timeout_ms`; false when both outputs have ended.
  bool Pump(int timeout_ms);
  void KillAndReap();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  int exit_status_ = -1;
};

// Runs a program to its end with a deadline (see ChildProcess::Start).
struct RunResult {
  bool finished = false;  // false: it could not start or had to be killed
  int exit_status = -1;
  std::string out;
  std::string err;
};
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
                     mode_t mask = 022,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace tp::tlsmint::testing
