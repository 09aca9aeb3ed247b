// tlsmint's host list: the input is a "-hosts" value. What SplitHosts makes of it keeps its
// contract (trimmed, non-empty pieces, in order; addresses of 4 or 16 bytes; a name is never an
// address), each piece's address agrees with the C library's inet_pton, and when every name
// can be carried the subject alternative names of the certificate made for the list read back
// as exactly the lists (one key, made once, signs every certificate).
#include <arpa/inet.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/text/text.h"
#include "tools/tlsmint/cert.h"

namespace {

using namespace tp;

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// The list split by hand: the trimmed, non-empty pieces between commas.
std::vector<std::string_view> Pieces(std::string_view hosts) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t comma = hosts.find(',');
    std::string_view piece = text::TrimSpace(hosts.substr(0, comma));
    if (!piece.empty()) {
      out.push_back(piece);
    }
    if (comma == std::string_view::npos) {
      return out;
    }
    hosts.remove_prefix(comma + 1);
  }
}

// The address inet_pton reads from `piece` (IPv4-mapped IPv6 addresses as their 4 bytes), or
// an empty string.
std::string LibcAddress(std::string_view piece) {
  const std::string text(piece);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    return std::string(reinterpret_cast<const char*>(v4), 4);
  }
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, kMapped, sizeof kMapped) == 0) {
      return std::string(reinterpret_cast<const char*>(v6 + 12), 4);
    }
    return std::string(reinterpret_cast<const char*>(v6), 16);
  }
  return {};
}

bool Ia5(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

// The subject alternative names of the certificate made for `hosts` against the lists.
void CheckCertificate(const tlsmint::HostLists& hosts) {
  static const tlsmint::PrivateKey* key = [] {
    auto made = tlsmint::PrivateKey::Generate();
    Check(made.ok());
    return new tlsmint::PrivateKey(std::move(*made));
  }();
  tlsmint::CertificateRequest request;
  request.serial[15] = 1;
  request.not_before = 1700000000;
  request.not_after = 1800000000;
  request.hosts = hosts;
  auto der = tlsmint::CreateCertificate(request, *key);
  Check(der.ok());
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  Check(cert != nullptr && p == reinterpret_cast<const unsigned char*>(der->data()) + der->size());
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  const std::size_t want = hosts.dns_names.size() + hosts.ip_addresses.size();
  if (want == 0) {
    Check(names == nullptr);
  } else {
    Check(names != nullptr && sk_GENERAL_NAME_num(names) == static_cast<int>(want));
    for (std::size_t i = 0; i < want; ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, static_cast<int>(i));
      int type = 0;
      auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
      const std::string_view got(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                 static_cast<std::size_t>(ASN1_STRING_length(value)));
      // Names first, then addresses, each in the order given.
      if (i < hosts.dns_names.size()) {
        Check(type == GEN_DNS && got == hosts.dns_names[i]);
      } else {
        Check(type == GEN_IPADD && got == hosts.ip_addresses[i - hosts.dns_names.size()]);
      }
    }
  }
  GENERAL_NAMES_free(names);
  X509_free(cert);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view hosts(reinterpret_cast<const char*>(data), size);
  const tlsmint::HostLists lists = tlsmint::SplitHosts(hosts);

  // Every piece lands in one list, in order, as a name or as its address.
  std::size_t next_name = 0;
  std::size_t next_ip = 0;
  bool carried = true;
  for (std::string_view piece : Pieces(hosts)) {
    const std::string ip = tlsmint::ParseIP(piece);
    Check(ip.empty() || ip.size() == 4 || ip.size() == 16);
    if (piece.find('\0') == std::string_view::npos) {
      Check(ip == LibcAddress(piece));
    }
    if (ip.empty()) {
      Check(next_name < lists.dns_names.size() && lists.dns_names[next_name++] == piece);
      carried = carried && Ia5(piece);
    } else {
      Check(next_ip < lists.ip_addresses.size() && lists.ip_addresses[next_ip++] == ip);
    }
  }
  Check(next_name == lists.dns_names.size() && next_ip == lists.ip_addresses.size());

  if (carried && lists.dns_names.size() + lists.ip_addresses.size() <= 64) {
    CheckCertificate(lists);
  }
  return 0;
}
