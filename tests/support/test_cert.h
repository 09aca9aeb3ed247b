// Certificates made at test time: a self-signed P-256 certificate for "localhost" and
// 127.0.0.1 (and ::1), written as PEM files, so tests need no files kept in the repo.
#pragma once

#include <string>

namespace tp::testing {

struct CertFiles {
  std::string cert;  // PEM certificate path
  std::string key;   // PEM private key path
};

// Writes "<dir>/<stem>.crt" and "<dir>/<stem>.key". Aborts the test program on failure.
CertFiles MakeTestCert(const std::string& dir, const std::string& stem = "server");

}  // namespace tp::testing
