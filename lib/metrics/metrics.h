// Figures for Prometheus: counters, up/down gauges and histograms that the request path
// updates without locks or shared atomics, folded and written in the Prometheus text format
// when scraped.
//
// Every thread that updates a Registry gets a shard of its own: one slot per value, written
// only by that thread (a relaxed load and store, no read-modify-write), read by Exposition.
// So an update costs what a plain increment costs and never touches a cache line another
// thread writes. Exposition sums the shards, so a value is exact once the updates are done;
// a scrape while they run sees each slot as it was at some moment.
//
// Declare every counter, gauge and histogram before the first update on any thread (a
// declaration after that aborts: the shards have their size). Readouts (values read when
// scraped: process figures, build info, the certificate's expiry) may be added at any time.
// A Registry must outlive every thread's last update; its shards live as long as it does.
//
// Names and label names must be valid Prometheus names (checked at declaration; a bad one
// aborts). Label values must come from a small fixed set: never a path, key or agent id.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tp::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

// Handles of declared series; cheap to copy, valid while their Registry lives.
struct Counter {
  std::uint32_t slot = 0;
};
// One counter per HTTP status code 100..599 under the label "code"; only codes that were
// counted appear in the exposition.
struct CodeCounter {
  std::uint32_t slot = 0;
};
struct Gauge {
  std::uint32_t slot = 0;
};
struct Histogram {
  std::uint32_t slot = 0;
  const std::vector<double>* bounds = nullptr;
};

enum class Kind { kCounter, kGauge };

// The Content-Type of Exposition's text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter AddCounter(const std::string& name, const std::string& help, Labels labels = {});
  CodeCounter AddCodeCounter(const std::string& name, const std::string& help, Labels labels = {});
  // A value that goes up and down (open connections): the sum of every thread's changes.
  Gauge AddGauge(const std::string& name, const std::string& help, Labels labels = {});
  // `bounds`: the buckets' upper bounds, ascending; "+Inf" is added.
  Histogram AddHistogram(const std::string& name, const std::string& help, Labels labels,
                         std::vector<double> bounds);
  // A series whose value `read` gives at each scrape; nothing is written when it gives none.
  // `read` runs on the scraping thread.
  void AddReadout(const std::string& name, const std::string& help, Kind kind, Labels labels,
                  std::function<std::optional<double>()> read);

  // The updates, on the calling thread's shard.
  void Add(Counter c, std::uint64_t n = 1);
  void Add(CodeCounter c, int code);  // a code outside 100..599 is not counted
  void Add(Gauge g, std::int64_t delta);
  void Observe(Histogram h, double value);

  // Every series in the Prometheus text format (version 0.0.4), families in the order of
  // their first declaration. Callable from any thread, also while updates run.
  std::string Exposition() const;

 private:
  struct Shard;
  struct Series;
  Shard& Local();
  Shard& SlowLocal();
  std::uint32_t Declare(Series series, std::uint32_t slots);

  const std::uint64_t id_;  // told apart from other registries by the threads' caches
  mutable std::mutex mu_;
  std::vector<Series> series_;
  std::vector<std::unique_ptr<std::vector<double>>> bounds_;
  std::uint32_t slots_ = 0;
  bool frozen_ = false;
  std::vector<std::pair<std::thread::id, std::unique_ptr<Shard>>> shards_;
};

}  // namespace tp::metrics
