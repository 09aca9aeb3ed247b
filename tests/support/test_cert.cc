#include "tests/support/test_cert.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tp::testing {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "MakeTestCert: %s\n", what);
  std::abort();
}

// Passing cert as both issuer and subject lets extensions that refer to the issuer resolve against
// the certificate itself; X509_add_ext stores its own copy, so the local extension is freed
// afterwards.
void AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) die("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

CertFiles MakeTestCert(const std::string& dir, const std::string& stem) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) die("key");
  X509* cert = X509_new();
  // A version field of 2 means X.509 v3, which the extensions added below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  AddExt(cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  AddExt(cert, NID_ext_key_usage, "serverAuth");
  AddExt(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  if (X509_sign(cert, key, EVP_sha256()) == 0) die("sign");

  CertFiles files{dir + "/" + stem + ".crt", dir + "/" + stem + ".key"};
  FILE* f = std::fopen(files.cert.c_str(), "wb");
  if (f == nullptr || PEM_write_X509(f, cert) != 1) die("write cert");
  std::fclose(f);
  f = std::fopen(files.key.c_str(), "wb");
  if (f == nullptr || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    die("write key");
  }
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

}  // namespace tp::testing
