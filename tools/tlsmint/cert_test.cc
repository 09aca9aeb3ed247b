#include "tools/tlsmint/cert.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "tools/tlsmint/test_util.h"

namespace tp::tlsmint {
namespace {

using testing::CertView;
using testing::Hex;
using testing::kDnsName;
using testing::kIpAddress;
using testing::Unhex;

TEST(ParseIPTest, AcceptsOnlyLiteralAddresses) {
  struct Case {
    const char* text;
    const char* want_hex;  // "" when the text is not an address
  };
  const Case cases[] = {
      {"127.0.0.1", "7f000001"},
      {"0.0.0.0", "00000000"},
      {"255.255.255.255", "ffffffff"},
      {"10.0.0.5", "0a000005"},
      {"256.0.0.1", ""},
      {"1.2.3", ""},
      {"127.1", ""},
      {"1.2.3.4.5", ""},
      {"1..2.3", ""},
      {".1.2.3.4", ""},
      {"1.2.3.4.", ""},
      {"010.0.0.1", ""},
      {"00.0.0.0", ""},
      {"1.2.3.4:80", ""},
      {"1.2.3.4%eth0", ""},
      {"1.2.3.x", ""},
      {"::", "00000000000000000000000000000000"},
      {"::1", "00000000000000000000000000000001"},
      {"1::", "00010000000000000000000000000000"},
      {"fe80::1", "fe800000000000000000000000000001"},
      {"FE80::ABCD", "fe80000000000000000000000000abcd"},
      {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
      {"1:2:3:4:5:6:7::", "00010002000300040005000600070000"},
      {"::2:3:4:5:6:7:8", "00000002000300040005000600070008"},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7:8::", ""},
      {"1:2:3:4:5:6:7", ""},
      {"12345::", ""},
      {"1:::2", ""},
      {"1::2::3", ""},
      {":1", ""},
      {"1:", ""},
      {":::", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
      {"fe80::1%", ""},
      {"g::1", ""},
      // IPv4-mapped addresses become plain IPv4 addresses however they are written.
      {"::ffff:10.1.2.3", "0a010203"},
      {"::FFFF:a01:203", "0a010203"},
      // Other embedded IPv4 forms stay 16 bytes.
      {"::10.1.2.3", "0000000000000000000000000a010203"},
      {"1:2:3:4:5:6:1.2.3.4", "00010002000300040005000601020304"},
      {"1:2:3:4:5:1.2.3.4", ""},
      {"::ffff:1.2.3.04", ""},
      {"::ffff:1.2.3", ""},
      {"::1.2.3.4:5", ""},
      {"host:8443", ""},
      {"myhost", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Hex(ParseIP(c.text)), c.want_hex);
  }
}

TEST(SplitHostsTest, SortsPiecesIntoNamesAndAddresses) {
  struct Case {
    const char* name;
    std::string hosts;
    std::vector<std::string> dns;
    std::vector<std::string> ip_hex;
  };
  const Case cases[] = {
      {"default", "localhost,127.0.0.1", {"localhost"}, {"7f000001"}},
      {"blanks and an empty item",
       " myhost , 10.0.0.5, ,::1",
       {"myhost"},
       {"0a000005", "00000000000000000000000000000001"}},
      {"address before name", "10.0.0.5,myhost", {"myhost"}, {"0a000005"}},
      {"empty", "", {}, {}},
      {"commas and blanks", ",  ,", {}, {}},
      {"mapped", "::ffff:10.1.2.3", {}, {"0a010203"}},
      {"zone", "fe80::1%eth0", {"fe80::1%eth0"}, {}},
      {"duplicates", "a,10.0.0.1,a,10.0.0.1", {"a", "a"}, {"0a000001", "0a000001"}},
      {"not dotted decimal", "127.1,010.0.0.1,host:8443", {"127.1", "010.0.0.1", "host:8443"}, {}},
      {"unicode white space", "\xc2\xa0name\xe3\x80\x80,\t10.0.0.1\n", {"name"}, {"0a000001"}},
      {"inner blanks kept", "a b", {"a b"}, {}},
      {"non-ASCII kept", "b\u00fccher.example", {"b\u00fccher.example"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostLists lists = SplitHosts(c.hosts);
    EXPECT_EQ(lists.dns_names, c.dns);
    std::vector<std::string> ips;
    for (const std::string& ip : lists.ip_addresses) {
      ips.push_back(Hex(ip));
    }
    EXPECT_EQ(ips, c.ip_hex);
  }
}

TEST(EncodePEMTest, WritesKnownText) {
  EXPECT_EQ(EncodePEM("X", "f"), "-----BEGIN X-----\nZg==\n-----END X-----\n");
  EXPECT_EQ(EncodePEM("X", "fo"), "-----BEGIN X-----\nZm8=\n-----END X-----\n");
  EXPECT_EQ(EncodePEM("EC PRIVATE KEY", "foobar"),
            "-----BEGIN EC PRIVATE KEY-----\nZm9vYmFy\n-----END EC PRIVATE KEY-----\n");
  EXPECT_EQ(EncodePEM("X", std::string("\xff\xfe\x00", 3)),
            "-----BEGIN X-----\n//4A\n-----END X-----\n");
}

TEST(EncodePEMTest, LinesOf64RoundTrip) {
  // Lengths around the 48-byte (one full line) and 3-byte (one base64 group) boundaries.
  for (size_t len : {1u, 2u, 3u, 47u, 48u, 49u, 95u, 96u, 97u, 1000u}) {
    SCOPED_TRACE(len);
    std::string der;
    for (size_t i = 0; i < len; ++i) {
      der.push_back(static_cast<char>(i * 37 + 11));
    }
    std::string label;
    std::string back;
    EXPECT_EQ(testing::ParseStrictPem(EncodePEM("CERTIFICATE", der), &label, &back), "");
    EXPECT_EQ(label, "CERTIFICATE");
    EXPECT_EQ(Hex(back), Hex(der));
  }
}

class CertificateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto key = PrivateKey::Generate();
    ASSERT_TRUE(key.ok()) << key.error().message();
    key_ = new PrivateKey(std::move(*key));
  }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }

  static CertificateRequest request() {
    CertificateRequest r;
    r.not_before = 1700000000;
    r.not_after = 1800000000;
    r.serial[15] = 1;
    return r;
  }

  // Creates the certificate and parses it into `view`, keeping the bytes in der_.
  void Create(const CertificateRequest& r, CertView* view) {
    auto der = CreateCertificate(r, *key_);
    ASSERT_TRUE(der.ok()) << der.error().message();
    der_ = *der;
    ASSERT_EQ(testing::ParseCertificate(der_, view), "");
  }

  static PrivateKey* key_;
  std::string der_;
};

PrivateKey* CertificateTest::key_ = nullptr;

TEST_F(CertificateTest, ValidityUsesUtcTimeOnlyFrom1950To2049) {
  struct Case {
    int64_t seconds;
    uint8_t tag;
    const char* text;
  };
  const Case cases[] = {
      {-631152001, testing::kGeneralizedTime, "19491231235959Z"},
      {-631152000, testing::kUtcTime, "500101000000Z"},
      {-1, testing::kUtcTime, "691231235959Z"},
      {0, testing::kUtcTime, "700101000000Z"},
      {951827696, testing::kUtcTime, "000229123456Z"},
      {2524607999, testing::kUtcTime, "491231235959Z"},
      {2524608000, testing::kGeneralizedTime, "20500101000000Z"},
      {-8515238400, testing::kGeneralizedTime, "17000301000000Z"},
      {11006758923, testing::kGeneralizedTime, "23181017010203Z"},
      {253402300799, testing::kGeneralizedTime, "99991231235959Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CertificateRequest r = request();
    r.not_before = c.seconds;
    r.not_after = c.seconds;
    CertView view;
    ASSERT_NO_FATAL_FAILURE(Create(r, &view));
    for (const testing::DerElement* t : {&view.not_before, &view.not_after}) {
      EXPECT_EQ(t->tag, c.tag);
      EXPECT_EQ(t->content, c.text);
    }
  }
}

TEST_F(CertificateTest, RefusesYearsBeyondFourDigits) {
  CertificateRequest r = request();
  r.not_after = 253402300800;  // year 10000
  auto der = CreateCertificate(r, *key_);
  ASSERT_FALSE(der.ok());
  EXPECT_EQ(der.error().message(), "x509: validity time out of range");
}

TEST_F(CertificateTest, SerialIsANonNegativeMinimalInteger) {
  struct Case {
    const char* serial_hex;
    const char* want_hex;
  };
  const Case cases[] = {
      {"00000000000000000000000000000000", "00"},
      {"00000000000000000000000000000001", "01"},
      {"0000000000000000000000000000007f", "7f"},
      {"00000000000000000000000000000080", "0080"},
      {"7fffffffffffffffffffffffffffffff", "7fffffffffffffffffffffffffffffff"},
      {"80000000000000000000000000000000", "0080000000000000000000000000000000"},
      {"ffffffffffffffffffffffffffffffff", "00ffffffffffffffffffffffffffffffff"},
      {"00ff0000000000000000000000000000", "00ff0000000000000000000000000000"},
      {"0001ff00000000000000000000000000", "01ff00000000000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial_hex);
    CertificateRequest r = request();
    std::string bytes = Unhex(c.serial_hex);
    std::copy(bytes.begin(), bytes.end(), r.serial.begin());
    CertView view;
    ASSERT_NO_FATAL_FAILURE(Create(r, &view));
    EXPECT_EQ(view.serial.tag, testing::kInteger);
    EXPECT_EQ(Hex(view.serial.content), c.want_hex);
  }
}

TEST_F(CertificateTest, SubjectAltNamesListNamesThenAddresses) {
  struct Case {
    const char* name;
    HostLists hosts;
    std::vector<std::pair<uint8_t, std::string>> want;
  };
  const std::string v4 = Unhex("0a000005");
  const std::string v6 = Unhex("00000000000000000000000000000001");
  const Case cases[] = {
      {"names and addresses",
       {{"b.example", "a.example"}, {v6, v4}},
       {{kDnsName, "b.example"}, {kDnsName, "a.example"}, {kIpAddress, v6}, {kIpAddress, v4}}},
      {"addresses only", {{}, {v4}}, {{kIpAddress, v4}}},
      {"names only, repeated", {{"x", "x"}, {}}, {{kDnsName, "x"}, {kDnsName, "x"}}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertificateRequest r = request();
    r.hosts = c.hosts;
    CertView view;
    ASSERT_NO_FATAL_FAILURE(Create(r, &view));
    EXPECT_EQ(testing::SubjectAltNames(view), c.want);
    // Without names the extension is left out entirely rather than written empty.
    EXPECT_EQ(view.extensions.size(), c.want.empty() ? 4u : 5u);
  }
}

TEST_F(CertificateTest, RefusesNamesOutsideASCII) {
  struct Case {
    std::vector<std::string> dns;
    const char* want;
  };
  const Case cases[] = {
      {{"b\u00fccher.example"}, "x509: \"b\u00fccher.example\" cannot be encoded as an IA5String"},
      {{"ok.example", "bad\xff"}, "x509: \"bad\\xff\" cannot be encoded as an IA5String"},
      {{"tab\there\x80"}, "x509: \"tab\\there\\x80\" cannot be encoded as an IA5String"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    CertificateRequest r = request();
    r.hosts.dns_names = c.dns;
    auto der = CreateCertificate(r, *key_);
    ASSERT_FALSE(der.ok());
    EXPECT_EQ(der.error().message(), c.want);
  }
}

TEST_F(CertificateTest, SignedByTheKeyItCarries) {
  CertView view;
  ASSERT_NO_FATAL_FAILURE(Create(request(), &view));
  const auto* p = reinterpret_cast<const unsigned char*>(der_.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der_.size()));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_verify(cert, key_->get()), 1);
  X509_free(cert);

  unsigned char point[65];
  size_t point_len = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(key_->get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                            sizeof point, &point_len),
            1);
  EXPECT_EQ(Hex(view.public_key), Hex(std::string_view(reinterpret_cast<char*>(point), point_len)));
}

TEST(PrivateKeyTest, MarshalsAsECPrivateKeyWithCurveAndPublicKey) {
  auto a = PrivateKey::Generate();
  auto b = PrivateKey::Generate();
  ASSERT_TRUE(a.ok() && b.ok());
  std::string points[2];
  std::string scalars[2];
  int i = 0;
  for (const PrivateKey* key : {&*a, &*b}) {
    auto der = MarshalECPrivateKey(*key);
    ASSERT_TRUE(der.ok()) << der.error().message();
    ASSERT_EQ(testing::ParseECPrivateKey(*der, &scalars[i], &points[i]), "");

    unsigned char point[65];
    size_t point_len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key->get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                              sizeof point, &point_len),
              1);
    EXPECT_EQ(Hex(points[i]), Hex(std::string_view(reinterpret_cast<char*>(point), point_len)));

    // The structure reads back as the same key.
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    EVP_PKEY* back = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der->size()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(back, key->get()), 1);
    EVP_PKEY_free(back);
    ++i;
  }
  EXPECT_NE(scalars[0], scalars[1]);
  EXPECT_NE(points[0], points[1]);
}

TEST(DrawSerialTest, DrawsFreshValues) {
  auto a = DrawSerial();
  auto b = DrawSerial();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace tp::tlsmint
