// The configuration of a server that a test builds in its own process (BuildServer): on
// loopback at a port the system picks, with the test's certificate, OpenSearch at the test's
// stand-in, and one agent key, "key1" for agent "a1" on "windows".
#pragma once

#include <string>

#include "server/ingest/config.h"
#include "tests/support/test_cert.h"

namespace tp::ingest::testing {

inline Config LoopbackConfig(const tp::testing::CertFiles& certs,
                             const std::string& opensearch_url) {
  Config cfg;
  cfg.listen_addr = "127.0.0.1:0";
  cfg.tls_cert_path = certs.cert;
  cfg.tls_key_path = certs.key;
  cfg.opensearch_url = opensearch_url;
  cfg.api_keys.emplace("key1", AgentKey{"a1", "windows"});
  return cfg;
}

}  // namespace tp::ingest::testing
