/*
 * Reads DER byte strings into tag, content and whole-encoding views, and checks certificates, EC
 * private keys and PEM text against one exact layout, returning an empty string on success or a
 * short reason. ReadElement decodes one element, ParseDer repeats it over a buffer, and Children
 * adds a count and tag check that the certificate and key parsers apply level by level down the
 * tree. Every view points into the caller's input, so that buffer must outlive the results.
 * ChildProcess runs a program with stdout and stderr on pipes: Pump drains them with poll,
 * WaitForLine and Finish loop on Pump against one steady-clock deadline, and RunProgram is Start
 * followed by Finish.
 */
#include "tools/tlsmint/test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <initializer_list>

namespace tp::tlsmint::testing {

namespace {

// Reads one element from the front of *in and advances *in past it only on success; on failure *in
// and *out are left as they were. Only single-byte tags and definite lengths of one to three
// length bytes are accepted.
bool ReadElement(std::string_view* in, DerElement* out) {
  std::string_view s = *in;
  // Low five bits all set introduce a multi-byte tag number, which this reader rejects.
  if (s.size() < 2 || (s[0] & 0x1f) == 0x1f) {
    return false;
  }
  uint8_t tag = static_cast<uint8_t>(s[0]);
  size_t len = static_cast<uint8_t>(s[1]);
  size_t header = 2;
  // Long form: the low seven bits count the big-endian length bytes that follow, so 81 80 gives n
  // = 1, len = 128 and header = 3; n == 0 would be the indefinite form.
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 3 || s.size() < 2 + n) {
      return false;
    }
    len = 0;
    for (size_t i = 0; i < n; ++i) {
      len = len << 8 | static_cast<uint8_t>(s[2 + i]);
    }
    // DER wants the shortest form of every length.
    if (len < 0x80 || (n > 1 && static_cast<uint8_t>(s[2]) == 0)) {
      // Examples of rejected lengths: 81 7f, because 127 fits the short form, and 82 00 80,
      // because of the leading zero byte.
      return false;
    }
    header += n;
  }
  // header is at most s.size() at this point, so the subtraction cannot wrap, and comparing this
  // way avoids overflowing header + len.
  if (s.size() - header < len) {
    return false;
  }
  out->tag = tag;
  out->content = s.substr(header, len);
  out->whole = s.substr(0, header + len);
  in->remove_prefix(header + len);
  return true;
}

// Parses `der` as exactly `n` elements with the given tags (0 matches any tag).
bool Children(std::string_view der, std::vector<DerElement>* out, std::initializer_list<int> tags) {
  // ParseDer clears and refills out even when the tag check later fails, so one vector can be
  // reused for several attempts, as the extension loop does.
  if (!ParseDer(der, out) || out->size() != tags.size()) {
    return false;
  }
  size_t i = 0;
  for (int tag : tags) {
    if (tag != 0 && (*out)[i].tag != tag) {
      return false;
    }
    ++i;
  }
  return true;
}

// Days from 1970-01-01 to a proleptic Gregorian date, counting years from March so the leap day
// falls last. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097
// + 135080 - 719468 = 0. The y - 399 term rounds negative years down to their era.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // Months are renumbered from March as 0, and (153 * month + 2) / 5 is the count of days before
  // that month, so March 1 gives doy 0.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Value 0 to 63 in the standard base64 alphabet, or -1 for anything else, including '=' and the
// URL-safe '-' and '_'.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

}  // namespace

// On failure out keeps the elements read before the bad one; empty input gives zero elements and
// true.
bool ParseDer(std::string_view der, std::vector<DerElement>* out) {
  out->clear();
  while (!der.empty()) {
    DerElement e;
    if (!ReadElement(&der, &e)) {
      return false;
    }
    out->push_back(e);
  }
  return true;
}

// Walks Certificate, TBSCertificate, version, validity, subjectPublicKeyInfo and extensions in
// that order and stops at the first mismatch, leaving fields already set in out. The TBS pattern
// demands both the explicit [0] version and the [3] extensions, so certificates lacking either are
// rejected.
std::string ParseCertificate(std::string_view der, CertView* out) {
  std::vector<DerElement> top;
  if (!Children(der, &top, {kSequence})) {
    return "not one SEQUENCE";
  }
  std::vector<DerElement> cert;
  if (!Children(top[0].content, &cert, {kSequence, kSequence, kBitString})) {
    return "Certificate is not TBS, AlgorithmIdentifier, BIT STRING";
  }
  out->tbs = cert[0].whole;
  out->outer_algorithm = cert[1].whole;
  // The first BIT STRING content byte counts unused trailing bits; only 0 is accepted, and that
  // byte is stripped from the stored signature.
  if (cert[2].content.empty() || cert[2].content[0] != 0) {
    return "signature BIT STRING has unused bits";
  }
  out->signature = cert[2].content.substr(1);

  std::vector<DerElement> tbs;
  if (!Children(cert[0].content, &tbs,
                {0xa0, kInteger, kSequence, kSequence, kSequence, kSequence, kSequence, 0xa3})) {
    return "TBSCertificate fields are not version, serial, signature, issuer, validity, "
           "subject, subjectPublicKeyInfo, extensions";
  }
  std::vector<DerElement> version;
  if (!Children(tbs[0].content, &version, {kInteger}) || version[0].content.size() != 1) {
    return "bad version";
  }
  // The version content must be exactly one byte, which is stored unsigned.
  out->version = static_cast<uint8_t>(version[0].content[0]);
  out->serial = tbs[1];
  out->tbs_algorithm = tbs[2].whole;
  out->issuer = tbs[3].whole;
  std::vector<DerElement> validity;
  // Each validity time may have any tag here; DerTimeSeconds later accepts only UTCTime and
  // GeneralizedTime.
  if (!Children(tbs[4].content, &validity, {0, 0})) {
    return "bad validity";
  }
  out->not_before = validity[0];
  out->not_after = validity[1];
  out->subject = tbs[5].whole;
  out->spki = tbs[6].whole;
  std::vector<DerElement> spki;
  if (!Children(tbs[6].content, &spki, {kSequence, kBitString}) || spki[1].content.empty() ||
      spki[1].content[0] != 0) {
    return "bad subjectPublicKeyInfo";
  }
  out->spki_algorithm = spki[0].whole;
  out->public_key = spki[1].content.substr(1);

  std::vector<DerElement> ext_seq;
  if (!Children(tbs[7].content, &ext_seq, {kSequence})) {
    return "extensions are not one SEQUENCE";
  }
  std::vector<DerElement> exts;
  if (!ParseDer(ext_seq[0].content, &exts)) {
    return "bad extension list";
  }
  out->extensions.clear();
  for (const DerElement& e : exts) {
    std::vector<DerElement> parts;
    Extension ext;
    // With the BOOLEAN present, any non-zero byte counts as TRUE. If this three-part pattern
    // fails, the next Children call clears parts before the two-part form is tried.
    if (e.tag == kSequence && Children(e.content, &parts, {kOid, kBoolean, kOctetString})) {
      if (parts[1].content.size() != 1) {
        return "bad critical flag";
      }
      ext.critical_written = true;
      ext.critical = parts[1].content[0] != 0;
      ext.oid = parts[0].content;
      ext.value = parts[2].content;
    } else if (e.tag == kSequence && Children(e.content, &parts, {kOid, kOctetString})) {
      ext.oid = parts[0].content;
      ext.value = parts[1].content;
    } else {
      // Any element that is not a SEQUENCE of OID, optional BOOLEAN and OCTET STRING ends the
      // whole parse.
      return "bad extension";
    }
    out->extensions.push_back(ext);
  }
  return "";
}

// The version must be exactly the byte 01. scalar and point are written only after every check
// passes, so on failure the caller's strings are untouched.
std::string ParseECPrivateKey(std::string_view der, std::string* scalar, std::string* point) {
  std::vector<DerElement> top;
  if (!Children(der, &top, {kSequence})) {
    return "not one SEQUENCE";
  }
  std::vector<DerElement> fields;
  if (!Children(top[0].content, &fields, {kInteger, kOctetString, 0xa0, 0xa1})) {
    return "fields are not version, privateKey, [0] parameters, [1] publicKey";
  }
  if (fields[0].content != std::string_view("\x01", 1)) {
    return "version is not 1";
  }
  if (fields[1].content.size() != 32) {
    return "private scalar has " + std::to_string(fields[1].content.size()) + " bytes";
  }
  std::vector<DerElement> curve;
  if (!Children(fields[2].content, &curve, {kOid}) ||
      curve[0].content != Unhex("2a8648ce3d030107")) {
    return "[0] is not the P-256 curve OID";
  }
  std::vector<DerElement> pub;
  // 66 bytes are the unused-bits byte 0, the 04 uncompressed marker and two 32-byte coordinates;
  // point keeps the marker and drops only the first byte.
  if (!Children(fields[3].content, &pub, {kBitString}) || pub[0].content.size() != 66 ||
      pub[0].content[0] != 0 || pub[0].content[1] != 4) {
    return "[1] is not an uncompressed point";
  }
  *scalar = std::string(fields[1].content);
  *point = std::string(pub[0].content.substr(1));
  return "";
}

// Collects entries from every extension with this OID, in extension order, each as its tag and raw
// content bytes. A value that does not parse appends (0, "malformed") and returns at once, so a
// comparison against expected names fails visibly.
std::vector<std::pair<uint8_t, std::string>> SubjectAltNames(const CertView& cert) {
  static const std::string kSanOid = Unhex("551d11");
  std::vector<std::pair<uint8_t, std::string>> names;
  for (const Extension& ext : cert.extensions) {
    if (ext.oid != kSanOid) {
      continue;
    }
    std::vector<DerElement> seq;
    std::vector<DerElement> entries;
    if (!Children(ext.value, &seq, {kSequence}) || !ParseDer(seq[0].content, &entries)) {
      names.emplace_back(0, "malformed");
      return names;
    }
    for (const DerElement& e : entries) {
      names.emplace_back(e.tag, std::string(e.content));
    }
  }
  return names;
}

// Splits into lines first. Every line, the last included, must end in "\n", so "\r\n" endings
// leave a '\r' that fails the BEGIN, length or alphabet checks.
std::string ParseStrictPem(std::string_view text, std::string* label, std::string* der) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      return "last line not ended by a line feed";
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  if (lines.size() < 2) {
    return "fewer than two lines";
  }
  std::string_view first = lines.front();
  // The size test keeps the label length below from going negative; an empty label passes.
  if (!first.starts_with(kBegin) || !first.ends_with(kDashes) ||
      first.size() < kBegin.size() + kDashes.size()) {
    return "bad BEGIN line";
  }
  *label = std::string(first.substr(kBegin.size(), first.size() - kBegin.size() - kDashes.size()));
  if (lines.back() != "-----END " + *label + "-----") {
    return "bad END line";
  }
  std::string b64;
  // Lines between BEGIN and END. All but the last must be exactly 64 characters and the last 1 to
  // 64, so 100 characters must be split as 64 + 36. The line index in the message counts the BEGIN
  // line as 0.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    bool last = i + 2 == lines.size();
    if (line.empty() || line.size() > 64 || (!last && line.size() != 64)) {
      return "base64 line " + std::to_string(i) + " has " + std::to_string(line.size()) +
             " characters";
    }
    b64.append(line);
  }
  if (b64.size() % 4 != 0) {
    return "base64 length not a multiple of 4";
  }
  der->clear();
  for (size_t i = 0; i < b64.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = b64[i + k];
      // '=' counts as padding only in the third or fourth place of the final quad; any non-'='
      // character after padding has started fails through pad > 0.
      if (c == '=' && i + 4 == b64.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = Base64Value(c)) < 0) {
        return std::string("bad base64 character ") + c;
      }
    }
    // Four 6-bit values make 24 bits: 19, 22, 4 and a padded 0 give 0x4D6100. One '=' emits the
    // two high bytes 4D 61, and two '=' emit only the top byte.
    uint32_t bits = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    der->push_back(static_cast<char>(bits >> 16));
    if (pad < 2) {
      der->push_back(static_cast<char>(bits >> 8));
    }
    if (pad < 1) {
      der->push_back(static_cast<char>(bits));
    }
  }
  return "";
}

// Each byte becomes two digits, high nibble first, so 0xa4 gives "a4".
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (char c : bytes) {
    hex.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
    hex.push_back(kDigits[static_cast<uint8_t>(c) & 15]);
  }
  return hex;
}

// Only 0-9 and a-f are read as digits, and all other characters are skipped, so pairs can form
// across spaces; a trailing unpaired digit is dropped.
std::string Unhex(std::string_view hex) {
  std::string bytes;
  int high = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return bytes;
}

// The content must be exactly the digits followed by 'Z', which is 13 characters for UTCTime and
// 15 for GeneralizedTime, so fractional seconds or offsets give INT64_MIN.
int64_t DerTimeSeconds(const DerElement& time) {
  std::string_view s = time.content;
  size_t year_digits = time.tag == kUtcTime ? 2 : time.tag == kGeneralizedTime ? 4 : 0;
  if (year_digits == 0 || s.size() != year_digits + 11 || s.back() != 'Z') {
    return INT64_MIN;
  }
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return INT64_MIN;
    }
  }
  auto num = [&](size_t pos, size_t n) {
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      v = v * 10 + (s[pos + i] - '0');
    }
    return v;
  };
  int64_t year = num(0, year_digits);
  // Two-digit years pivot at 50: 49 means 2049 and 50 means 1950.
  if (year_digits == 2) {
    year += year >= 50 ? 1900 : 2000;
  }
  size_t p = year_digits;
  // Example: "700101000000Z" is year 70, so 1970, day 0, hour, minute and second 0, giving 0
  // seconds.
  return DaysFromCivil(year, num(p, 2), num(p + 2, 2)) * 86400 + num(p + 4, 2) * 3600 +
         num(p + 6, 2) * 60 + num(p + 8, 2);
}

ChildProcess::~ChildProcess() { KillAndReap(); }

// Both pipes are close-on-exec so their original descriptors close in the child at exec, while the
// dup2 copies on 1 and 2, which lack that flag, survive as its outputs.
bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& cwd,
                         mode_t mask) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    return false;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return false;
  }
  // Everything the child needs is prepared before fork: after it only system calls run.
  std::vector<char*> args;
  // The pointers borrow argv's strings, which stay alive until execvp replaces the child image.
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_pipe[1], 1) < 0 ||
        dup2(err_pipe[1], 2) < 0 || chdir(cwd.c_str()) != 0) {
      // Exit status 127 reports that setup or exec failed in the child.
      _exit(127);
    }
    umask(mask);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent must drop its write ends, or its read ends would never see end of file after the
  // child exits. They are closed before pid is checked, so a failed fork releases them too.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return false;
  }
  pid_ = pid;
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  return true;
}

// Polls whichever outputs are still open, reads at most 4096 bytes from each ready one, and on end
// of file or a read error other than EINTR closes that output and marks it -1. An interrupted poll
// leaves ready negative, so the call returns with nothing read.
bool ChildProcess::Pump(int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  for (int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) {
      fds[n++] = pollfd{fd, POLLIN, 0};
    }
  }
  if (n == 0) {
    return false;
  }
  int ready = poll(fds, static_cast<nfds_t>(n), timeout_ms);
  if (ready < 0 && errno != EINTR) {
    return false;
  }
  // revents also reports POLLHUP, which read then shows as 0 bytes, so a closed pipe is noticed
  // here.
  for (int i = 0; i < n && ready > 0; ++i) {
    if (fds[i].revents == 0) {
      continue;
    }
    char buf[4096];
    ssize_t got = read(fds[i].fd, buf, sizeof buf);
    bool is_out = fds[i].fd == out_fd_;
    if (got > 0) {
      (is_out ? out_ : err_).append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

// Rescans out_ from its start on every round without consuming anything, so a second call with the
// same prefix returns the same line again. A final line without "\n" is skipped until its line
// feed arrives. The time left is recomputed each round against one deadline.
std::string ChildProcess::WaitForLine(std::string_view prefix, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (size_t start = 0; start < out_.size();) {
      size_t end = out_.find('\n', start);
      if (end == std::string::npos) {
        break;
      }
      std::string_view line(out_.data() + start, end - start);
      if (line.starts_with(prefix)) {
        return std::string(line.substr(prefix.size()));
      }
      start = end + 1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Pump(static_cast<int>(left.count()))) {
      return "";
    }
  }
}

// Drains output until both pipes close, then waits for the exit. Hitting the deadline at either
// stage kills and reaps the process and leaves exit_status_ unchanged.
bool ChildProcess::Finish(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      KillAndReap();
      return false;
    }
    if (!Pump(static_cast<int>(left.count()))) {
      break;
    }
  }
  // Both outputs ended, so the process is exiting; a pidfd still bounds the wait in case it
  // lingers with its outputs closed.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{pidfd, POLLIN, 0};
    int ready;
    do {
      // left can already be negative if the deadline passed during Pump; it is clamped to 0, so
      // poll only checks once.
      ready = poll(&pfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    close(pidfd);
    if (ready <= 0) {
      KillAndReap();
      return false;
    }
  }
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  pid_ = -1;
  // A death by signal, or a failed waitpid, gives -1.
  exit_status_ = got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

// Sends SIGKILL even when the process has already exited; an unreaped child still holds its pid,
// so waitpid then reaps it. A second call does nothing, because pid_ and both descriptors are
// reset to -1.
void ChildProcess::KillAndReap() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  for (int* fd : {&out_fd_, &err_fd_}) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
}

// If Start fails, the result keeps finished false, exit_status -1 and empty output.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd, mode_t mask,
                     std::chrono::milliseconds timeout) {
  RunResult result;
  ChildProcess child;
  if (!child.Start(argv, cwd, mask)) {
    return result;
  }
  result.finished = child.Finish(timeout);
  result.exit_status = child.exit_status();
  result.out = child.out();
  result.err = child.err();
  return result;
}

}  // namespace tp::tlsmint::testing
