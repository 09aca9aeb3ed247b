/*
 * Builds a self-signed P-256 certificate and its private key as DER bytes, and wraps DER in PEM
 * text. SplitHosts sorts a comma-separated list into DNS names and raw IP bytes using ParseIP,
 * whose IPv4 and IPv6 parsers accept only strict textual forms. CreateCertificate takes those
 * lists, a serial from DrawSerial and a key from PrivateKey::Generate; it sets the subject,
 * validity, key and extensions, signs last and returns the DER, while MarshalECPrivateKey gives
 * the key's SEC 1 bytes. OpenSSL objects sit in Owned pointers so every early return frees them,
 * and each OpenSSL failure becomes an Error through SslError.
 */
#include "tools/tlsmint/cert.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>

#include "lib/text/text.h"

namespace tp::tlsmint {

namespace {

// Deleter that calls the OpenSSL free function Fn; unique_ptr never calls it for null, so an empty
// Owned frees nothing.
template <auto Fn>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const {
    Fn(p);
  }
};
template <typename T, auto Fn>
using Owned = std::unique_ptr<T, FreeWith<Fn>>;

// An error whose text is `what` followed by OpenSSL's description of its most recent failure.
// The queue is cleared so that a later failure is not blamed on this one.
Error SslError(std::string_view what) {
  std::string text(what);
  unsigned long code = ERR_peek_last_error();
  // With an empty error queue the text is just `what`.
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text.append(": ").append(buf);
  }
  ERR_clear_error();
  return Error::New(std::move(text));
}

using IPv4 = std::array<uint8_t, 4>;
using IPv6 = std::array<uint8_t, 16>;

// Dotted decimal, strictly: four parts, each 0-255 and without leading zeros, so that "127.1"
// and "010.0.0.1" stay host names instead of being read as some other address.
std::optional<IPv4> ParseIPv4(std::string_view s) {
  IPv4 out{};
  int part = 0;
  int value = 0;
  int digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A second digit after a leading 0 rejects "01", yet "0" alone passes because the check runs
      // only when another digit arrives.
      if (digits == 1 && value == 0) {
        return std::nullopt;
      }
      value = value * 10 + (c - '0');
      ++digits;
      // Checked after every digit, so "256" fails at its third digit and a long run of digits
      // never overflows value.
      if (value > 255) {
        return std::nullopt;
      }
    } else if (c == '.') {
      // An empty part such as in "1..2" or ".1", or a fourth dot, fails here.
      if (digits == 0 || part == 3) {
        return std::nullopt;
      }
      out[part++] = static_cast<uint8_t>(value);
      value = 0;
      digits = 0;
    } else {
      return std::nullopt;
    }
  }
  // Requires exactly three dots and digits in the last part, so "1.2.3" and "1.2.3.4." both fail.
  if (part != 3 || digits == 0) {
    return std::nullopt;
  }
  out[3] = static_cast<uint8_t>(value);
  return out;
}

// The textual IPv6 forms: up to eight groups of one to four hex digits, one "::" standing for
// at least one zero group, and optionally a dotted-decimal IPv4 address as the last 32 bits.
// Zones are rejected by the caller before this runs.
std::optional<IPv6> ParseIPv6(std::string_view s) {
  IPv6 ip{};
  int ellipsis = -1;  // where "::" stands, in bytes
  // A leading "::" is handled here because the loop below expects every group to start with a hex
  // digit; "::" alone is the all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      return ip;
    }
  }
  int i = 0;
  // Each turn reads one group into two bytes at ip[i]; i counts bytes written, so eight groups
  // fill all 16.
  while (i < 16) {
    size_t off = 0;
    int acc = 0;
    for (; off < s.size(); ++off) {
      int h = text::HexValue(s[off]);
      if (h < 0) {
        break;
      }
      // A fifth hex digit in one group fails.
      if (off == 4) {
        return std::nullopt;
      }
      acc = acc * 16 + h;
    }
    // A group with no hex digits, such as a third colon in ":::", fails.
    if (off == 0) {
      return std::nullopt;
    }
    // A dot means the group just read was really the first IPv4 part, so the entire rest of s is
    // reparsed as IPv4.
    if (off < s.size() && s[off] == '.') {
      // An embedded IPv4 address takes the final 32 bits and nothing may follow it.
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) {
        return std::nullopt;
      }
      auto v4 = ParseIPv4(s);
      if (!v4) {
        return std::nullopt;
      }
      for (int k = 0; k < 4; ++k) {
        ip[i + k] = (*v4)[k];
      }
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) {
      break;
    }
    // After a group only a colon may follow, and a lone trailing colon fails.
    if (s[0] != ':' || s.size() == 1) {
      return std::nullopt;
    }
    s.remove_prefix(1);
    // A second colon forms "::"; ellipsis records the byte offset reached so far, and a second
    // "::" fails.
    if (s[0] == ':') {
      if (ellipsis >= 0) {
        return std::nullopt;
      }
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) {
        break;
      }
    }
  }
  // Text still left once 16 bytes are filled fails.
  if (!s.empty()) {
    return std::nullopt;
  }
  // Fewer than 16 bytes need a "::" to fill the gap, while a full 16 with "::" fails because "::"
  // must stand for at least one zero group.
  if (i < 16) {
    if (ellipsis < 0) {
      return std::nullopt;
    }
    // Move what followed "::" to the end and zero the gap.
    int n = 16 - i;
    // For "1::2": the groups give ip[0..3] = 00 01 00 02, i = 4, ellipsis = 2, n = 12; bytes 2..3
    // move to 14..15 and bytes 2..13 are zeroed. Copying from the top down keeps a source byte
    // from being overwritten before it moves.
    for (int j = i - 1; j >= ellipsis; --j) {
      ip[j + n] = ip[j];
    }
    for (int j = ellipsis; j < ellipsis + n; ++j) {
      ip[j] = 0;
    }
  } else if (ellipsis >= 0) {
    return std::nullopt;
  }
  return ip;
}

// A valid ASN.1 PrintableString character.
bool IsPrintable(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  // The punctuation PrintableString allows; characters such as '*', '@', '&' and '_' are not among
  // them, so a value holding one goes out as UTF8String.
  switch (c) {
    case ' ':
    case '\'':
    case '(':
    case ')':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case '=':
    case '?':
      return true;
    default:
      return false;
  }
}

bool IsIA5(std::string_view s) {
  for (char c : s) {
    // Only bytes up to 0x7f pass; CreateCertificate refuses a DNS name with any higher byte
    // instead of writing it into an IA5String.
    if (static_cast<unsigned char>(c) > 0x7f) {
      return false;
    }
  }
  return true;
}

// Appends one single-valued RDN; OpenSSL would default to UTF8String, but a name made only of
// PrintableString characters is written as one, as certificate writers customarily do.
bool AddNameEntry(X509_NAME* name, int nid, std::string_view value) {
  bool printable = true;
  for (char c : value) {
    printable = printable && IsPrintable(c);
  }
  int type = printable ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  // The explicit length means value needs no terminator; loc -1 appends and set 0 starts a new
  // RDN, so each call adds one single-attribute RDN.
  return X509_NAME_add_entry_by_NID(name, nid, type,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// The validity time for `seconds` since the epoch: UTCTime for the years 1950 to 2049,
// GeneralizedTime otherwise. The date is computed here rather than with gmtime because
// gmtime does not take times before 1970 on every system.
Result<Owned<ASN1_TIME, ASN1_TIME_free>> ValidityTime(int64_t seconds) {
  // Floor division: for seconds = -1, days becomes -1 and rem 86399, i.e. 23:59:59 on the day
  // before the epoch.
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from a day count (H. Hinnant's algorithm, proleptic Gregorian calendar).
  days += 719468;
  // era is the floored 400-year cycle of 146097 days, and doe, the day within it, runs 0 to
  // 146096.
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // Months are counted from March, so January and February belong to the following year, hence the
  // increment. For seconds = -1: era 4, doe 135079, yoe 369, doy 305, mp 9, day 31, month 12, year
  // 1969, giving UTCTime "691231235959Z".
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) {
    ++year;
  }
  // GeneralizedTime carries a four-digit year, so years outside 0 to 9999 cannot be written.
  if (year < 0 || year > 9999) {
    return Error::New("x509: validity time out of range");
  }
  char buf[32];
  if (year >= 1950 && year <= 2049) {
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02dZ", static_cast<int>(year % 100),
                  static_cast<int>(month), static_cast<int>(day), static_cast<int>(rem / 3600),
                  static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02dZ", static_cast<int>(year),
                  static_cast<int>(month), static_cast<int>(day), static_cast<int>(rem / 3600),
                  static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  }
  Owned<ASN1_TIME, ASN1_TIME_free> t(ASN1_TIME_new());
  // If ASN1_TIME_set_string fails, the partly made time is freed by Owned on return.
  if (t == nullptr || ASN1_TIME_set_string(t.get(), buf) != 1) {
    return SslError("encoding validity time");
  }
  return t;
}

Error AddExtension(X509* cert, int nid, void* value, bool critical, std::string_view what) {
  // X509_add1_ext_i2d encodes value into a new extension, so the caller's Owned object still owns
  // and frees the original.
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_APPEND) != 1) {
    return SslError(what);
  }
  return Error();
}

Owned<GENERAL_NAMES, GENERAL_NAMES_free> SubjectAltNames(const HostLists& hosts) {
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(GENERAL_NAMES_new());
  if (names == nullptr) {
    return nullptr;
  }
  // gn owns value after GENERAL_NAME_set0_value and names owns gn only after a successful push, so
  // release() follows the push; if the push fails, gn frees both.
  auto add = [&](int type, std::string_view bytes) {
    Owned<GENERAL_NAME, GENERAL_NAME_free> gn(GENERAL_NAME_new());
    // DNS names become IA5Strings; IP addresses are stored as their raw 4 or 16 bytes in an OCTET
    // STRING.
    ASN1_STRING* value = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
    if (gn == nullptr || value == nullptr ||
        ASN1_STRING_set(value, bytes.data(), static_cast<int>(bytes.size())) != 1) {
      // value is not yet owned by gn at this point, so it is freed here.
      ASN1_STRING_free(value);
      return false;
    }
    GENERAL_NAME_set0_value(gn.get(), type, value);
    if (sk_GENERAL_NAME_push(names.get(), gn.get()) == 0) {
      return false;
    }
    gn.release();
    return true;
  };
  // Names before addresses, each in the order given.
  for (const std::string& dns : hosts.dns_names) {
    // Any failed entry drops the whole list, which the caller reports as an error.
    if (!add(GEN_DNS, dns)) {
      return nullptr;
    }
  }
  for (const std::string& ip : hosts.ip_addresses) {
    if (!add(GEN_IPADD, ip)) {
      return nullptr;
    }
  }
  return names;
}

}  // namespace

std::string ParseIP(std::string_view text) {
  // The first '.', ':' or '%' decides: a dot means IPv4, a colon IPv6, and a percent sign or none
  // of them means a host name. For example "a.example" fails ParseIPv4 and stays a name.
  for (char c : text) {
    if (c == '.') {
      auto v4 = ParseIPv4(text);
      return v4 ? std::string(v4->begin(), v4->end()) : std::string();
    }
    if (c == ':') {
      if (text.find('%') != std::string_view::npos) {
        return {};  // an address with a zone names an interface too, not just an address
      }
      auto v6 = ParseIPv6(text);
      if (!v6) {
        return {};
      }
      static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), v6->begin())) {
        return std::string(v6->begin() + 12, v6->end());
      }
      return std::string(v6->begin(), v6->end());
    }
    if (c == '%') {
      return {};
    }
  }
  // An empty result means "not an address"; a valid address is never empty.
  return {};
}

HostLists SplitHosts(std::string_view hosts) {
  HostLists lists;
  // Each piece up to a comma is trimmed; empty pieces are skipped and duplicates kept. For example
  // " a, ,::1" gives dns_names ["a"] and one 16-byte address.
  for (;;) {
    size_t comma = hosts.find(',');
    std::string_view piece = text::TrimSpace(hosts.substr(0, comma));
    if (!piece.empty()) {
      std::string ip = ParseIP(piece);
      if (!ip.empty()) {
        lists.ip_addresses.push_back(std::move(ip));
      } else {
        lists.dns_names.emplace_back(piece);
      }
    }
    if (comma == std::string_view::npos) {
      break;
    }
    hosts.remove_prefix(comma + 1);
  }
  return lists;
}

void PrivateKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Result<PrivateKey> PrivateKey::Generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) {
    return SslError("EC key generation failed");
  }
  return PrivateKey(key);
}

Result<Serial> DrawSerial() {
  Serial serial{};
  // Every byte of the serial comes from RAND_bytes; a failing source is an error, never a partly
  // random serial.
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) {
    return SslError("random source failed");
  }
  return serial;
}

Result<std::string> CreateCertificate(const CertificateRequest& request, const PrivateKey& key) {
  // Refuse what the certificate cannot carry before building anything.
  for (const std::string& dns : request.hosts.dns_names) {
    if (!IsIA5(dns)) {
      return Error::New("x509: " + text::Quote(dns) + " cannot be encoded as an IA5String");
    }
  }
  for (const std::string& ip : request.hosts.ip_addresses) {
    if (ip.size() != 4 && ip.size() != 16) {
      return Error::New("x509: invalid IP address of " + std::to_string(ip.size()) + " bytes");
    }
  }

  Owned<X509, X509_free> cert(X509_new());
  if (cert == nullptr || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return SslError("creating certificate");
  }

  // BN_bin2bn reads the bytes as an unsigned big-endian number, so the serial is never negative;
  // leading zero bytes do not appear in the encoding.
  Owned<BIGNUM, BN_free> serial_bn(
      BN_bin2bn(request.serial.data(), static_cast<int>(request.serial.size()), nullptr));
  Owned<ASN1_INTEGER, ASN1_INTEGER_free> serial(
      serial_bn == nullptr ? nullptr : BN_to_ASN1_INTEGER(serial_bn.get(), nullptr));
  if (serial == nullptr || X509_set_serialNumber(cert.get(), serial.get()) != 1) {
    return SslError("encoding serial number");
  }

  // Self-signed: the issuer is the very same name, so its bytes match the subject's.
  Owned<X509_NAME, X509_NAME_free> name(X509_NAME_new());
  if (name == nullptr || !AddNameEntry(name.get(), NID_organizationName, kOrganization) ||
      !AddNameEntry(name.get(), NID_commonName, kCommonName) ||
      X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1) {
    return SslError("encoding name");
  }

  // Each bound is converted separately, and the first failure is returned unchanged.
  auto not_before = ValidityTime(request.not_before);
  if (!not_before.ok()) {
    return not_before.error();
  }
  auto not_after = ValidityTime(request.not_after);
  if (!not_after.ok()) {
    return not_after.error();
  }
  if (X509_set1_notBefore(cert.get(), not_before->get()) != 1 ||
      X509_set1_notAfter(cert.get(), not_after->get()) != 1) {
    return SslError("setting validity");
  }

  // The key must be set before the subject key identifier below, which hashes the key bits read
  // back from the certificate.
  if (X509_set_pubkey(cert.get(), key.get()) != 1) {
    return SslError("encoding public key");
  }

  Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free> usage(ASN1_BIT_STRING_new());
  if (usage == nullptr || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 ||  // digitalSignature
      ASN1_BIT_STRING_set_bit(usage.get(), 2, 1) != 1 ||                      // keyEncipherment
      ASN1_BIT_STRING_set_bit(usage.get(), 5, 1) != 1) {                      // keyCertSign
    return SslError("encoding key usage");
  }
  if (Error e = AddExtension(cert.get(), NID_key_usage, usage.get(), true, "adding key usage");
      !e.ok()) {
    return e;
  }

  Owned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> eku(EXTENDED_KEY_USAGE_new());
  if (eku == nullptr || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) == 0) {
    return SslError("encoding extended key usage");
  }
  if (Error e = AddExtension(cert.get(), NID_ext_key_usage, eku.get(), false,
                             "adding extended key usage");
      !e.ok()) {
    return e;
  }

  Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> constraints(BASIC_CONSTRAINTS_new());
  if (constraints == nullptr) {
    return SslError("encoding basic constraints");
  }
  // A nonzero ca marks a CA, which together with keyCertSign lets the certificate act as its own
  // issuer.
  constraints->ca = 0xff;  // no pathlen: no limit
  if (Error e = AddExtension(cert.get(), NID_basic_constraints, constraints.get(), true,
                             "adding basic constraints");
      !e.ok()) {
    return e;
  }

  // RFC 7093 section 2 method 1: the leftmost 160 bits of the SHA-256 of the key's bits.
  const ASN1_BIT_STRING* key_bits = X509_get0_pubkey_bitstr(cert.get());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (key_bits == nullptr ||
      EVP_Digest(ASN1_STRING_get0_data(key_bits), static_cast<size_t>(ASN1_STRING_length(key_bits)),
                 digest, &digest_len, EVP_sha256(), nullptr) != 1 ||
      digest_len < 20) {
    return SslError("hashing public key");
  }
  Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> ski(ASN1_OCTET_STRING_new());
  // SHA-256 yields 32 bytes, of which the first 20 are kept.
  if (ski == nullptr || ASN1_OCTET_STRING_set(ski.get(), digest, 20) != 1) {
    return SslError("encoding subject key identifier");
  }
  if (Error e = AddExtension(cert.get(), NID_subject_key_identifier, ski.get(), false,
                             "adding subject key identifier");
      !e.ok()) {
    return e;
  }

  // With no hosts the extension is left out altogether instead of being added empty.
  if (!request.hosts.dns_names.empty() || !request.hosts.ip_addresses.empty()) {
    auto names = SubjectAltNames(request.hosts);
    if (names == nullptr) {
      return SslError("encoding subject alternative names");
    }
    if (Error e = AddExtension(cert.get(), NID_subject_alt_name, names.get(), false,
                               "adding subject alternative names");
        !e.ok()) {
      return e;
    }
  }

  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return SslError("signing certificate");
  }
  // The first i2d_X509 call with a null buffer only measures; the second writes len bytes and
  // advances out.
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) {
    return SslError("encoding certificate");
  }
  std::string der(static_cast<size_t>(len), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert.get(), &out) != len) {
    return SslError("encoding certificate");
  }
  return der;
}

Result<std::string> MarshalECPrivateKey(const PrivateKey& key) {
  // "type-specific" is the SEC 1 ECPrivateKey for EC keys; with the whole key pair selected it
  // carries the named curve in [0] and the public point in [1].
  Owned<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  // Zero encoders means none matches this key, selection and output structure, so no ECPrivateKey
  // could be produced.
  if (ctx == nullptr || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) {
    return SslError("no ECPrivateKey encoder");
  }
  unsigned char* data = nullptr;
  size_t len = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) {
    return SslError("encoding ECPrivateKey");
  }
  std::string der(reinterpret_cast<const char*>(data), len);
  // OPENSSL_clear_free zeroes the private key bytes before releasing OpenSSL's buffer, leaving der
  // as the only copy.
  OPENSSL_clear_free(data, len);
  return der;
}

std::string EncodePEM(std::string_view label, std::string_view der) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Four characters for every three bytes, rounded up: 5 bytes reserve 8.
  b64.reserve((der.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each full three bytes form 24 bits, split into four 6-bit alphabet indexes.
  for (; i + 3 <= der.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(der[i])) << 16 |
                 static_cast<uint32_t>(static_cast<uint8_t>(der[i + 1])) << 8 |
                 static_cast<uint8_t>(der[i + 2]);
    b64.push_back(kAlphabet[v >> 18]);
    b64.push_back(kAlphabet[(v >> 12) & 63]);
    b64.push_back(kAlphabet[(v >> 6) & 63]);
    b64.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte gives two characters and "=="; two give three characters and "=". For
  // example the single byte 0x4d becomes "TQ==".
  if (size_t rest = der.size() - i; rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(der[i])) << 16;
    if (rest == 2) {
      v |= static_cast<uint32_t>(static_cast<uint8_t>(der[i + 1])) << 8;
    }
    b64.push_back(kAlphabet[v >> 18]);
    b64.push_back(kAlphabet[(v >> 12) & 63]);
    b64.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    b64.push_back('=');
  }

  std::string pem;
  pem.reserve(b64.size() + b64.size() / 64 + 2 * label.size() + 40);
  pem.append("-----BEGIN ").append(label).append("-----\n");
  // Lines hold 64 characters; append clamps the last line to what remains, and every line, the
  // last included, ends in a newline.
  for (size_t pos = 0; pos < b64.size(); pos += 64) {
    pem.append(b64, pos, 64).push_back('\n');
  }
  pem.append("-----END ").append(label).append("-----\n");
  return pem;
}

}  // namespace tp::tlsmint
