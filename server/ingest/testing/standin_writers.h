// Stand-in definitions of the OpenSearch and Loki writers' calls (OpenSearchClient and
// LokiClient), linked in place of opensearch.cc and loki.cc by builds that run the agent API's
// real handlers without a network (the HTTP fuzz targets). A call makes the body the real
// writer would send (a produced body is drained piece by piece), counts it, and answers as
// told below; nothing is sent anywhere and no HTTP client is made.
//
// Used from one thread.
#pragma once

#include <cstddef>

namespace tp::ingest::testing {

struct StandInStorage {
  // What the calls answer: failures as the real writers report them.
  bool fail_bulk = false;
  bool fail_heartbeat = false;
  bool fail_loki = false;

  // What came through.
  std::size_t bulk_calls = 0;
  std::size_t bulk_bytes = 0;
  std::size_t heartbeats = 0;
  std::size_t loki_calls = 0;
};

// The stand-ins' settings and counts, shared by every writer made.
StandInStorage& Storage();

}  // namespace tp::ingest::testing
