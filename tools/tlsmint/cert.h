// The certificate and key that tlsmint writes: host-list splitting, ECDSA P-256 key
// generation, the self-signed server certificate, the SEC 1 key encoding and PEM text.
//
// Everything here is a plain function of its arguments apart from the random source that
// PrivateKey::Generate and DrawSerial draw from. A PrivateKey owns its OpenSSL key; it is
// moved, never copied, and may be read from several threads at once.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"

namespace tp::tlsmint {

// The subject alternative names taken from a hosts value, each list in the input order.
struct HostLists {
  std::vector<std::string> dns_names;
  // Raw addresses: 4 octets for IPv4 (and IPv4-mapped IPv6) addresses, 16 for other IPv6 ones.
  std::vector<std::string> ip_addresses;
};

// Splits `hosts` at every ",", trims Unicode white space from each piece and skips empty
// pieces. A piece that is a dotted-decimal IPv4 address (four parts of 0-255 without leading
// zeros) or an IPv6 address without a zone goes to ip_addresses, any other piece, as written,
// to dns_names.
HostLists SplitHosts(std::string_view hosts);

// The raw address that `text` spells (see SplitHosts), or an empty string when it spells none.
std::string ParseIP(std::string_view text);

// An ECDSA key pair on P-256.
class PrivateKey {
 public:
  // A new key pair; the private scalar comes from OpenSSL's secure random source.
  static Result<PrivateKey> Generate();

  // The OpenSSL key, owned by this object.
  EVP_PKEY* get() const { return key_.get(); }

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  explicit PrivateKey(EVP_PKEY* key) : key_(key) {}

  std::unique_ptr<EVP_PKEY, Free> key_;
};

// A certificate serial number as 16 big-endian bytes: an integer in [0, 2^128).
using Serial = std::array<uint8_t, 16>;

// A serial number drawn uniformly from [0, 2^128) with OpenSSL's secure random source.
Result<Serial> DrawSerial();

// The per-run values of the certificate.
struct CertificateRequest {
  Serial serial{};
  // Seconds since 1970-01-01 UTC, already cut to whole seconds.
  int64_t not_before = 0;
  int64_t not_after = 0;
  HostLists hosts;
};

// The subject and issuer of every certificate this tool makes.
inline constexpr std::string_view kOrganization = "Vantrel";
inline constexpr std::string_view kCommonName = "Vantrel tallyport (lab)";

// The DER bytes of the self-signed X.509 v3 certificate for `key`, signed with it using
// ECDSA with SHA-256. Fails with "x509: %q cannot be encoded as an IA5String" for a DNS name
// with a byte outside 7-bit ASCII.
Result<std::string> CreateCertificate(const CertificateRequest& request, const PrivateKey& key);

// The RFC 5915 ECPrivateKey structure of `key` in DER, with the curve in [0] and the public
// key in [1].
Result<std::string> MarshalECPrivateKey(const PrivateKey& key);

// One RFC 7468 PEM block: "-----BEGIN <label>-----", the base64 of `der` in lines of 64
// characters, "-----END <label>-----", each line ended by a line feed; no header lines.
std::string EncodePEM(std::string_view label, std::string_view der);

}  // namespace tp::tlsmint
