// End-to-end tests of the tlsmint program: run it in a temporary folder and take apart what it
// writes, byte by byte, with OpenSSL only as a second opinion on keys and signatures.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "lib/fileio/fileio.h"
#include "tests/support/process.h"
#include "tools/tlsmint/test_util.h"

namespace tp::tlsmint {
namespace {

namespace fs = std::filesystem;
namespace ts = tp::testing;
using testing::CertView;
using testing::Hex;
using testing::kDnsName;
using testing::kIpAddress;
using testing::Unhex;

// Path of the program under test, from the TLSMINT_PATH macro the build defines; Mint runs it
// without a PATH search.
const std::string kProgram = TLSMINT_PATH;

// The exact usage text expected on standard error for help and for flag errors. It begins with the
// program path as given in argv[0], so it depends on kProgram.
const std::string kUsage = "Usage of " + kProgram +
                           ":\n"
                           "  -days int\n"
                           "    \tvalidity period in days (default 825)\n"
                           "  -hosts string\n"
                           "    \tcomma-separated hostnames/IPs the cert should cover (default "
                           "\"localhost,127.0.0.1\")\n"
                           "  -out-cert string\n"
                           "    \toutput path for the PEM certificate (default \"server.crt\")\n"
                           "  -out-key string\n"
                           "    \toutput path for the PEM private key (default \"server.key\")\n";

// O=Vantrel, CN=Vantrel tallyport (lab), both PrintableStrings, one attribute per RDN.
const std::string kName = Unhex(
    "30343110300e060355040a130756616e7472656c3120301e0603550403131756616e7472656c2074616c6c79"
    "706f727420286c616229");
// Whole AlgorithmIdentifier element expected in both signature-algorithm fields of the
// certificate.
const std::string kEcdsaSha256 = Unhex("300a06082a8648ce3d040302");
// Whole AlgorithmIdentifier expected inside subjectPublicKeyInfo.
const std::string kP256Key = Unhex("301306072a8648ce3d020106082a8648ce3d030107");

// Rounded down to whole seconds to match the one-second resolution of certificate times, so a time
// read during the run cannot fall outside [before, after].
int64_t NowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

// Returns the full 32-byte digest; callers keep the first 20 bytes for the key identifier.
std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// The files of one run, parsed.
struct Output {
  // The CertView below holds views into cert_der, so an Output must stay where it was filled and
  // must not be copied or moved.
  std::string cert_der;
  std::string key_der;
  CertView cert;
  std::string scalar;
  std::string point;
};

// Each test gets a fresh temporary folder named with a random number, and the program runs with it
// as its working folder. Relative output paths therefore land there, and Files() sees only this
// test's output.
class TlsmintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("tlsmint_test_" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps TearDown from throwing if removal fails.
    fs::remove_all(dir_, ec);
  }

  // search_path is false, so kProgram is executed as given. EXPECT rather than ASSERT lets the
  // caller still inspect r after a timeout.
  ts::RunResult Mint(const std::vector<std::string>& args, mode_t mask = 022) {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    ts::RunResult r = ts::RunProgram({argv, dir_.string(), "", ""},
                                     {.search_path = false, .umask = mask},
                                     std::chrono::seconds(60));
    EXPECT_TRUE(r.finished) << "tlsmint did not finish";
    return r;
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Reads one PEM file strictly; fails the test when the layout is off.
  std::string ReadPem(const std::string& name, const std::string& want_label) {
    // Layout errors are recorded as test failures, but the decoded bytes, possibly partial, are
    // still returned.
    auto text = fileio::ReadFile(path(name));
    if (!text.ok()) {
      ADD_FAILURE() << text.error().message();
      return "";
    }
    std::string label;
    std::string der;
    std::string why = testing::ParseStrictPem(*text, &label, &der);
    EXPECT_EQ(why, "") << name;
    EXPECT_EQ(label, want_label) << name;
    return der;
  }

  // Parses the certificate and key files of a run into `*out`.
  void ReadOutput(const std::string& cert, const std::string& key, Output* out) {
    // The ASSERTs here return only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test.
    out->cert_der = ReadPem(cert, "CERTIFICATE");
    ASSERT_EQ(testing::ParseCertificate(out->cert_der, &out->cert), "");
    out->key_der = ReadPem(key, "EC PRIVATE KEY");
    ASSERT_EQ(testing::ParseECPrivateKey(out->key_der, &out->scalar, &out->point), "");
  }

  // Sorted because directory_iterator gives no defined order.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Masking with 0777 keeps only the permission bits. If stat fails, st stays zeroed and 0 is
  // returned.
  int ModeOf(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::stat(path(name).c_str(), &st), 0);
    return static_cast<int>(st.st_mode & 0777);
  }

  fs::path dir_;
};

// Every field that does not depend on the run's inputs, and the links between the fields.
void ExpectServerCertificate(const Output& o) {
  const CertView& c = o.cert;
  // CertView holds the raw version INTEGER, where 2 means an X.509 v3 certificate.
  EXPECT_EQ(c.version, 2);

  // Serial: a minimal, non-negative DER INTEGER below 2^128.
  std::string_view serial = c.serial.content;
  // 17 bytes allow a 16-byte value whose top bit is set, which needs a leading 00 to stay
  // positive. For example, 00 80 ... is minimal and 00 7f ... is not.
  ASSERT_GE(serial.size(), 1u);
  ASSERT_LE(serial.size(), 17u);
  EXPECT_EQ(static_cast<uint8_t>(serial[0]) & 0x80, 0) << "negative serial";
  if (serial.size() > 1) {
    EXPECT_FALSE(serial[0] == 0 && (static_cast<uint8_t>(serial[1]) & 0x80) == 0)
        << "serial not minimal: " << Hex(serial);
  }
  // A 17-byte serial whose first byte is non-zero would be at least 2^128.
  if (serial.size() == 17) {
    EXPECT_EQ(serial[0], 0);
  }

  EXPECT_EQ(Hex(c.tbs_algorithm), Hex(kEcdsaSha256));
  EXPECT_EQ(Hex(c.outer_algorithm), Hex(kEcdsaSha256));
  EXPECT_EQ(Hex(c.issuer), Hex(kName));
  EXPECT_EQ(Hex(c.subject), Hex(kName));
  EXPECT_EQ(Hex(c.spki_algorithm), Hex(kP256Key));
  ASSERT_EQ(c.public_key.size(), 65u);
  EXPECT_EQ(c.public_key[0], 4);

  struct Want {
    const char* name;
    std::string oid;
    bool critical;
    std::string value;  // empty: checked elsewhere
  };
  // The loop compares extensions by index, so the program must write them in exactly this order,
  // with subjectAltName last. The subjectKeyIdentifier value is the OCTET STRING header 04 14
  // followed by the first 20 bytes of the SHA-256 of the public key bits.
  const Want wants[] = {
      {"keyUsage", Unhex("551d0f"), true, Unhex("030202a4")},
      {"extKeyUsage", Unhex("551d25"), false, Unhex("300a06082b06010505070301")},
      {"basicConstraints", Unhex("551d13"), true, Unhex("30030101ff")},
      {"subjectKeyIdentifier", Unhex("551d0e"), false,
       "\x04\x14" + Sha256(c.public_key).substr(0, 20)},
      {"subjectAltName", Unhex("551d11"), false, ""},
  };
  // Without hosts, no subjectAltName is written, and the table's fifth entry is skipped.
  size_t count = testing::SubjectAltNames(c).empty() ? 4 : 5;
  ASSERT_EQ(c.extensions.size(), count);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(wants[i].name);
    const testing::Extension& e = c.extensions[i];
    EXPECT_EQ(Hex(e.oid), Hex(wants[i].oid));
    // DER leaves a FALSE critical flag out, so only critical extensions carry the BOOLEAN.
    EXPECT_EQ(e.critical_written, wants[i].critical);
    EXPECT_EQ(e.critical, wants[i].critical);
    if (!wants[i].value.empty()) {
      EXPECT_EQ(Hex(e.value), Hex(wants[i].value));
    }
  }

  // The key file holds the key of the certificate: same public point, and the private scalar
  // signs what the certificate's key verifies.
  EXPECT_EQ(Hex(o.point), Hex(c.public_key));
  // d2i_X509 advances the pointer it is given, so a separate copy is passed instead of cert_der's
  // data.
  const auto* p = reinterpret_cast<const unsigned char*>(o.cert_der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(o.cert_der.size()));
  ASSERT_NE(cert, nullptr);
  // The get0 key is owned by cert and is freed along with it, not on its own.
  EVP_PKEY* cert_key = X509_get0_pubkey(cert);
  ASSERT_NE(cert_key, nullptr);
  EXPECT_EQ(X509_verify(cert, cert_key), 1) << "self-signature does not verify";

  const auto* k = reinterpret_cast<const unsigned char*>(o.key_der.data());
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &k, static_cast<long>(o.key_der.size()));
  ASSERT_NE(key, nullptr);
  const std::string message = "tallyport";
  // 128 bytes is more than a DER-encoded P-256 ECDSA signature needs; EVP_DigestSign writes the
  // real length back into sig_len.
  unsigned char sig[128];
  size_t sig_len = sizeof sig;
  EVP_MD_CTX* sign = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestSignInit(sign, nullptr, EVP_sha256(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(sign, sig, &sig_len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()),
            1);
  EVP_MD_CTX* verify = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestVerifyInit(verify, nullptr, EVP_sha256(), nullptr, cert_key), 1);
  EXPECT_EQ(
      EVP_DigestVerify(verify, sig, sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()),
      1);
  EVP_MD_CTX_free(sign);
  EVP_MD_CTX_free(verify);
  EVP_PKEY_free(key);
  X509_free(cert);
}

// before and after bracket the run, so the program's own clock reading lies between them.
TEST_F(TlsmintTest, DefaultRun) {
  int64_t before = NowSeconds();
  ts::RunResult r = Mint({});
  int64_t after = NowSeconds();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Wrote server.crt and server.key, valid 825 days, covering: localhost,127.0.0.1\n"
            "Copy server.crt to each agent as ca_cert_path in agent.json so they can verify "
            "this server.\n");
  EXPECT_EQ(Files(), (std::vector<std::string>{"server.crt", "server.key"}));

  Output o;
  ASSERT_NO_FATAL_FAILURE(ReadOutput("server.crt", "server.key", &o));
  ExpectServerCertificate(o);
  EXPECT_EQ(testing::SubjectAltNames(o.cert),
            (std::vector<std::pair<uint8_t, std::string>>{{kDnsName, "localhost"},
                                                          {kIpAddress, Unhex("7f000001")}}));

  // Both times use UTCTime because their years fall before 2050.
  EXPECT_EQ(o.cert.not_before.tag, testing::kUtcTime);
  EXPECT_EQ(o.cert.not_after.tag, testing::kUtcTime);
  int64_t not_before = testing::DerTimeSeconds(o.cert.not_before);
  int64_t not_after = testing::DerTimeSeconds(o.cert.not_after);
  // notBefore is one hour before the run's clock reading, so it must fall in [before - 3600, after
  // - 3600]. notAfter is 825 days after that reading, not after notBefore.
  EXPECT_GE(not_before, before - 3600);
  EXPECT_LE(not_before, after - 3600);
  EXPECT_GE(not_after, before + 825 * 86400);
  EXPECT_LE(not_after, after + 825 * 86400);
}

TEST_F(TlsmintTest, FileModesFollowTheUmask) {
  struct Case {
    mode_t mask;
    int cert;
    int key;
  };
  // The certificate mode is 0666 minus the umask, so 027 gives 0666 & ~027 = 0640; the key stays
  // 0600 whatever the umask.
  const Case cases[] = {{022, 0644, 0600}, {077, 0600, 0600}, {0, 0666, 0600}, {027, 0640, 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mask));
    // Removing the files each round makes the program create them anew; an existing file would
    // keep its old mode.
    fs::remove(path("server.crt"));
    fs::remove(path("server.key"));
    ASSERT_EQ(Mint({}, c.mask).exit_status, 0);
    EXPECT_EQ(ModeOf("server.crt"), c.cert);
    EXPECT_EQ(ModeOf("server.key"), c.key);
  }
}

// san lists the expected entries in the order SubjectAltNames returns them.
struct HostsCase {
  const char* name;
  std::string hosts;
  std::vector<std::pair<uint8_t, std::string>> san;
};

// Lets gtest print a case by its name in failure messages instead of by its raw bytes.
void PrintTo(const HostsCase& c, std::ostream* os) { *os << c.name; }

class HostsTest : public TlsmintTest, public ::testing::WithParamInterface<HostsCase> {};

TEST_P(HostsTest, SubjectAltNamesFollowTheHostsValue) {
  const HostsCase& c = GetParam();
  // Mixing "-out-cert c.pem" with "--out-key=k.pem" checks that both flag syntaxes are accepted.
  ts::RunResult r = Mint({"-hosts", c.hosts, "-out-cert", "c.pem", "--out-key=k.pem"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The first line repeats the value exactly as given.
  EXPECT_EQ(r.out, "Wrote c.pem and k.pem, valid 825 days, covering: " + c.hosts +
                       "\nCopy c.pem to each agent as ca_cert_path in agent.json so they can "
                       "verify this server.\n");
  Output o;
  ASSERT_NO_FATAL_FAILURE(ReadOutput("c.pem", "k.pem", &o));
  ExpectServerCertificate(o);
  EXPECT_EQ(testing::SubjectAltNames(o.cert), c.san);
}

// Blanks around items are trimmed and empty items dropped, and names come before addresses
// whatever the input order. An IPv4-mapped IPv6 address becomes 4 bytes. A zone, a port, or a
// short or zero-padded dotted form makes the item a DNS name, and duplicates are kept. The lambda
// turns each case name into the test name, so names must stay valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Hosts, HostsTest,
    ::testing::Values(
        HostsCase{"blanks_and_empty_item",
                  " myhost , 10.0.0.5, ,::1",
                  {{kDnsName, "myhost"},
                   {kIpAddress, Unhex("0a000005")},
                   {kIpAddress, Unhex("00000000000000000000000000000001")}}},
        HostsCase{"address_before_name",
                  "10.0.0.5,myhost",
                  {{kDnsName, "myhost"}, {kIpAddress, Unhex("0a000005")}}},
        HostsCase{"mapped_ipv6", "::ffff:10.1.2.3", {{kIpAddress, Unhex("0a010203")}}},
        HostsCase{"zone_is_a_name", "fe80::1%eth0", {{kDnsName, "fe80::1%eth0"}}},
        HostsCase{"duplicates",
                  "a.test,a.test,10.0.0.1,10.0.0.1",
                  {{kDnsName, "a.test"},
                   {kDnsName, "a.test"},
                   {kIpAddress, Unhex("0a000001")},
                   {kIpAddress, Unhex("0a000001")}}},
        HostsCase{"not_dotted_decimal",
                  "127.1,010.0.0.1,host:8443",
                  {{kDnsName, "127.1"}, {kDnsName, "010.0.0.1"}, {kDnsName, "host:8443"}}},
        HostsCase{"empty", "", {}}, HostsCase{"commas_and_blanks", ",  ,", {}}),
    [](const ::testing::TestParamInfo<HostsCase>& info) { return std::string(info.param.name); });

TEST_F(TlsmintTest, DaysSetTheValidity) {
  struct Case {
    std::string value;
    int64_t days;
    uint8_t after_tag;
  };
  // "0x10" shows that hexadecimal is read. Counts of 0 and below are accepted. ±106751 days pushes
  // notAfter past 2049 or before 1950, where only GeneralizedTime can hold the year.
  const Case cases[] = {
      {"0x10", 16, testing::kUtcTime},
      {"0", 0, testing::kUtcTime},
      {"-5", -5, testing::kUtcTime},
      {"106751", 106751, testing::kGeneralizedTime},
      {"-106751", -106751, testing::kGeneralizedTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    int64_t before = NowSeconds();
    ts::RunResult r = Mint({"-days", c.value});
    int64_t after = NowSeconds();
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Only the first line of output is compared here.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Wrote server.crt and server.key, valid " +
                                                     std::to_string(c.days) +
                                                     " days, covering: localhost,127.0.0.1");
    Output o;
    ASSERT_NO_FATAL_FAILURE(ReadOutput("server.crt", "server.key", &o));
    EXPECT_EQ(o.cert.not_after.tag, c.after_tag);
    int64_t not_before = testing::DerTimeSeconds(o.cert.not_before);
    int64_t not_after = testing::DerTimeSeconds(o.cert.not_after);
    EXPECT_GE(not_before, before - 3600);
    EXPECT_LE(not_before, after - 3600);
    EXPECT_GE(not_after, before + c.days * 86400);
    EXPECT_LE(not_after, after + c.days * 86400);
  }
}

TEST_F(TlsmintTest, FlagErrorsAndHelpWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Flag errors exit with status 2 and help with status 0. Usage always goes to standard error,
  // standard output stays empty, and no file is created. The last two cases sit one past the
  // accepted range on each side, since 0x1A100 is 106752.
  const Case cases[] = {
      {{"-days", "ten"}, 2, "invalid value \"ten\" for flag -days: parse error\n" + kUsage},
      {{"-h"}, 0, kUsage},
      {{"-help"}, 0, kUsage},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n" + kUsage},
      {{"-out-key"}, 2, "flag needs an argument: -out-key\n" + kUsage},
      {{"-days", "106752"},
       2,
       "invalid value \"106752\" for flag -days: value out of range\n" + kUsage},
      {{"-days=-0x1A100"},
       2,
       "invalid value \"-0x1A100\" for flag -days: value out of range\n" + kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    ts::RunResult r = Mint(c.args);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Files().empty());
  }
}

// One fatal log line: the local date and time, then the message.
std::string FatalLine(const std::string& message) {
  // The message is pasted in as a regex pattern, so callers escape its dots. The prefix matches a
  // four-digit year with slash-separated month and day, then hh:mm:ss.
  return "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + message + "\n";
}

TEST_F(TlsmintTest, NonAsciiHostFailsBeforeAnyFile) {
  ts::RunResult r = Mint({"-hosts", "localhost,b\u00fccher.example"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(FatalLine("creating certificate: x509: \"b\u00fccher\\.example\" "
                                  "cannot be encoded as an IA5String"))))
      << r.err;
  // The failure comes before any file is written, so the folder stays empty.
  EXPECT_TRUE(Files().empty());
}

// The certificate is written before the key file is opened, so a missing key folder gives exit
// status 1 and leaves a complete, parseable certificate.
TEST_F(TlsmintTest, MissingKeyFolderLeavesTheCertificate) {
  ts::RunResult r = Mint({"-out-key", "nokeys/server.key"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(FatalLine("opening nokeys/server\\.key: open nokeys/server\\.key: "
                                  "No such file or directory"))))
      << r.err;
  EXPECT_EQ(Files(), std::vector<std::string>{"server.crt"});
  std::string der = ReadPem("server.crt", "CERTIFICATE");
  CertView view;
  EXPECT_EQ(testing::ParseCertificate(der, &view), "");
}

// With one path, the key is written last over the certificate; ReadPem's strict parse fails if any
// certificate block remains before or after it.
TEST_F(TlsmintTest, SamePathForBothKeepsOnlyTheKeyBlock) {
  ASSERT_EQ(Mint({"-out-cert", "both.pem", "-out-key", "both.pem"}).exit_status, 0);
  std::string der = ReadPem("both.pem", "EC PRIVATE KEY");
  std::string scalar;
  std::string point;
  EXPECT_EQ(testing::ParseECPrivateKey(der, &scalar, &point), "");
}

// 10000 bytes of old content would outlast a shorter PEM unless the file were truncated, and the
// strict parse would then reject the trailing bytes.
TEST_F(TlsmintTest, ExistingFilesAreTruncated) {
  std::ofstream(path("server.crt")) << std::string(10000, 'c');
  std::ofstream(path("server.key")) << std::string(10000, 'k');
  ASSERT_EQ(Mint({}).exit_status, 0);
  Output o;
  ASSERT_NO_FATAL_FAILURE(ReadOutput("server.crt", "server.key", &o));
}

TEST_F(TlsmintTest, TwoRunsDiffer) {
  ASSERT_EQ(Mint({"-out-cert", "1.crt", "-out-key", "1.key"}).exit_status, 0);
  ASSERT_EQ(Mint({"-out-cert", "2.crt", "-out-key", "2.key"}).exit_status, 0);
  Output a;
  Output b;
  ASSERT_NO_FATAL_FAILURE(ReadOutput("1.crt", "1.key", &a));
  ASSERT_NO_FATAL_FAILURE(ReadOutput("2.crt", "2.key", &b));
  EXPECT_NE(a.scalar, b.scalar);
  EXPECT_NE(a.point, b.point);
  EXPECT_NE(a.cert.serial.content, b.cert.serial.content);
  // extensions[3] is the subjectKeyIdentifier in the order ExpectServerCertificate checks, so it
  // changes along with the key.
  EXPECT_NE(a.cert.extensions[3].value, b.cert.extensions[3].value);
}

// The certificate does its job: a TLS client that trusts it reaches a server that uses it
// under every name it covers, and under no other.
TEST_F(TlsmintTest, ServesTlsToClientsThatTrustIt) {
  // Three names let each client case below pick one. The second run makes an unrelated certificate
  // in other/ to serve as the wrong trust anchor.
  ASSERT_EQ(Mint({"-hosts", "localhost,127.0.0.1,myhost.test"}).exit_status, 0);
  fs::create_directories(dir_ / "other");
  ASSERT_EQ(Mint({"-out-cert", "other/ca.crt", "-out-key", "other/ca.key"}).exit_status, 0);

  // Port 0 lets the kernel pick a free port, which s_server reports on its ACCEPT line as an
  // address ending in ":port".
  auto server = ts::ChildProcess::Spawn(
      {{"openssl", "s_server", "-cert", "server.crt", "-key", "server.key", "-accept",
        "127.0.0.1:0", "-www"},
       dir_.string(), "", ""},
      {.search_path = true, .umask = 022});
  ASSERT_TRUE(server.ok()) << server.error().message();
  std::string addr =
      (*server)->WaitForLine("ACCEPT ", std::chrono::seconds(30)).value_or("");
  // Exit status 127 means openssl could not be executed, so the test is skipped rather than
  // failed.
  if (addr.empty() && (*server)->WaitExit(std::chrono::seconds(5)) == 127) {
    GTEST_SKIP() << "openssl is not installed";
  }
  ASSERT_NE(addr.rfind(':'), std::string::npos) << "no port in: " << addr;
  // rfind takes the text after the last colon, so an address containing colons still yields the
  // port.
  std::string port = addr.substr(addr.rfind(':') + 1);

  struct Case {
    const char* name;
    std::string host;
    std::string ca;
    int want;  // curl's exit status: 0, or 60 when the peer cannot be verified
  };
  const Case cases[] = {
      {"dns name", "localhost", "server.crt", 0},
      {"ip address", "127.0.0.1", "server.crt", 0},
      {"third name", "myhost.test", "server.crt", 0},
      {"uncovered name", "other.test", "server.crt", 60},
      {"other authority", "localhost", "other/ca.crt", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ts::RunResult r = ts::RunProgram(
        {{"curl", "-sS", "-o", "/dev/null", "--max-time", "20", "--cacert", c.ca, "--resolve",
          c.host + ":" + port + ":127.0.0.1", "https://" + c.host + ":" + port + "/"},
         dir_.string(), "", ""},
        {.search_path = true, .umask = 022}, std::chrono::seconds(30));
    // GTEST_SKIP inside the loop ends the test at once; results of the earlier cases stay
    // recorded.
    if (r.exit_status == 127) {
      GTEST_SKIP() << "curl is not installed";
    }
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, c.want) << r.err;
  }
}

}  // namespace
}  // namespace tp::tlsmint
