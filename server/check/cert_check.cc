// The certificate and key: loaded as the server loads them, then what the certificate says.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <boost/asio/ip/address_v6.hpp>

#include "lib/fileio/fileio.h"
#include "lib/http/tls.h"
#include "server/check/check.h"

namespace tp::check {

namespace {

// A certificate that runs out within this many days gets a warning: rotating it means handing
// the new one to every agent first.
constexpr int kExpiryWarningDays = 30;

// Deleters that let unique_ptr release each OpenSSL object with its own free function on every
// return path.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
struct Asn1TimeFree {
  void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};

// "2027-12-17 10:00:00 UTC".
std::string DayOf(const ASN1_TIME* t) {
  struct tm tm {};
  // ASN1_TIME_to_tm counts years from 1900 and months from 0, hence the +1900 and +1 below. On
  // failure, the phrase returned fits into the sentences that embed the date.
  if (ASN1_TIME_to_tm(t, &tm) != 1) {
    return "an unreadable date";
  }
  // 96 bytes hold the text even with the widest int fields, and snprintf truncates rather than
  // overruns.
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// An address of the subjectAltName extension: 4 or 16 bytes.
std::string AddressText(const ASN1_OCTET_STRING* ip) {
  // The extension stores an address as raw bytes: 4 bytes are written dotted, and 16 go through
  // boost's IPv6 text form. Any other length gives empty, which CoveredNames leaves out.
  const unsigned char* p = ASN1_STRING_get0_data(ip);
  const int n = ASN1_STRING_length(ip);
  if (n == 4) {
    return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." +
           std::to_string(p[3]);
  }
  if (n == 16) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), p, bytes.size());
    return boost::asio::ip::make_address_v6(bytes).to_string();
  }
  return "";
}

// The DNS names and addresses of the subjectAltName extension, ", "-separated.
std::string CoveredNames(X509* cert) {
  // X509_get_ext_d2i returns null when the certificate has no subjectAltName. The names && in the
  // loop then makes the result empty, and CheckCertificate warns about that.
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  std::string out;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    std::string one;
    // Only DNS and IP entries are read; entries of any other kind add nothing.
    if (name->type == GEN_DNS) {
      const ASN1_STRING* s = name->d.dNSName;
      one.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                 static_cast<std::size_t>(ASN1_STRING_length(s)));
    } else if (name->type == GEN_IPADD) {
      one = AddressText(name->d.iPAddress);
    }
    if (!one.empty()) {
      // No separator goes before the first name, so a DNS name followed by an address gives "name,
      // address".
      out += (out.empty() ? "" : ", ") + one;
    }
  }
  return out;
}

// Whole days from `now` to `t` (negative once `t` has passed) and whether `t` has passed.
bool Compare(const ASN1_TIME* t, std::time_t now, int* days, bool* passed) {
  // ASN1_TIME_set with null allocates a new time holding now, released by at. ASN1_TIME_diff
  // splits t minus now into whole days plus leftover seconds of the same sign. A time equal to now
  // counts as passed; t 1.5 days ahead gives days 1 and secs 43200, not passed.
  std::unique_ptr<ASN1_TIME, Asn1TimeFree> at(ASN1_TIME_set(nullptr, now));
  int secs = 0;
  if (!at || ASN1_TIME_diff(days, &secs, at.get(), t) != 1) {
    return false;
  }
  *passed = *days < 0 || secs < 0 || (*days == 0 && secs == 0);
  return true;
}

// An unreadable notBefore adds nothing, while an unreadable notAfter is an error. days is
// truncated, so an expiry 29 days and 23 hours away gives 29 and, below kExpiryWarningDays of 30,
// a warning.
void CheckValidity(X509* cert, const std::string& cert_file, std::time_t now, Findings& findings) {
  const ASN1_TIME* not_before = X509_get0_notBefore(cert);
  const ASN1_TIME* not_after = X509_get0_notAfter(cert);
  int days = 0;
  bool passed = false;
  // Here passed being false means notBefore is still ahead of now.
  if (Compare(not_before, now, &days, &passed) && !passed) {
    findings.Error("certificate " + cert_file + " is not valid before " + DayOf(not_before) +
                   ": check this machine's clock, or make the certificate again");
  }
  if (!Compare(not_after, now, &days, &passed)) {
    findings.Error("certificate " + cert_file + ": its expiry date cannot be read");
  } else if (passed) {
    findings.Error("certificate " + cert_file + " expired on " + DayOf(not_after) +
                   ": agents refuse it; make a new one with tlsmint and hand it to every agent");
  } else if (days < kExpiryWarningDays) {
    findings.Warning("certificate " + cert_file + " expires on " + DayOf(not_after) + " (in " +
                     std::to_string(days) +
                     " day(s)): make a new one with tlsmint and hand it to every agent before "
                     "switching the server to it");
  } else {
    findings.Note("certificate " + cert_file + " is valid until " + DayOf(not_after));
  }
}

}  // namespace

void CheckCertificate(const std::string& cert_file, const std::string& key_file, std::time_t now,
                      Findings& findings) {
  // Both files are read before returning, so one run reports both unreadable files.
  auto cert_pem = fileio::ReadFile(cert_file);
  if (!cert_pem.ok()) {
    findings.Error("tls_cert: cannot read " + cert_pem.error().message() +
                   " (relative paths start at the config file's folder; tlsmint makes the "
                   "files)");
  }
  auto key_pem = fileio::ReadFile(key_file);
  if (!key_pem.ok()) {
    findings.Error("tls_key: cannot read " + key_pem.error().message() +
                   " (relative paths start at the config file's folder; the account that runs "
                   "tallyport must be able to read it)");
  }
  if (!cert_pem.ok() || !key_pem.ok()) {
    return;
  }
  // Exactly what the server will do with the pair: PEM, key not encrypted, the two matching.
  auto ctx = http::NewServerTlsContext(cert_file, key_file);
  // The error is reported but the check goes on, so the certificate's dates and names are still
  // reported when only the key is wrong.
  if (!ctx.ok()) {
    findings.Error(ctx.error().message());
  }

  // BIO_new_mem_buf reads cert_pem's bytes in place, so cert_pem must outlive bio.
  // PEM_read_bio_X509 takes the first certificate in the file.
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())));
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // Empties OpenSSL's error queue so a failed parse leaves no stale error for later OpenSSL calls
  // on this thread.
  ERR_clear_error();
  if (!leaf) {
    return;  // the server's own message said so
  }
  CheckValidity(leaf.get(), cert_file, now, findings);
  // Empty when there is no subjectAltName or when it holds only entries of other kinds.
  const std::string names = CoveredNames(leaf.get());
  if (names.empty()) {
    findings.Warning("certificate " + cert_file +
                     " names no host or address (no subjectAltName): agents that check the "
                     "server's name refuse it; make one with tlsmint -hosts");
  } else {
    findings.Note("certificate " + cert_file + " covers " + names +
                  ": agents must reach the server by one of these");
  }
}

}  // namespace tp::check
