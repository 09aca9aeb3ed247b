// Synthetic Windows-like events for tests and benchmarks.
//
// MakeEvent gives one JSON object of about 1.2 KB shaped like what the agents send: an
// "@timestamp" with a fraction and an offset, "Channel", "EventID", "Level", "Computer",
// "ProviderName", a multi-line "Message" with escapes, paths and non-ASCII text, an
// "EventData" object of about fifteen members, arrays, booleans and null. Keys are not in
// sorted order. The same seed always gives the same text, on every platform.
//
// The functions keep no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tp::testsupport {

// One event object as compact JSON text.
std::string MakeEvent(uint32_t seed);

// A JSON array of `events` event objects, the events made from seeds derived from `seed`.
std::string MakeEventBatch(int events, uint32_t seed);

}  // namespace tp::testsupport
