/*
 * Implements Registry. A declaration checks its names with the Prometheus client library's checks,
 * then, under mu_, appends a Series and reserves the next run of slots. The first update on a
 * thread freezes that layout and gives the thread a Shard with one atomic per slot; later updates
 * reach it through a thread-local cache keyed by registry id, without the lock. Exposition, also
 * under mu_, adds up each slot over all shards, groups the series into metric families by name and
 * lets the library's text serializer write them.
 */
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include <prometheus/check_names.h>
#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "lib/log/log.h"
#include "lib/metrics/metrics.h"

namespace tp::metrics {

namespace {

// Code counters cover HTTP status codes 100 through 599: one slot per code, 100 at offset 0 and
// 599 at offset 499.
constexpr int kFirstCode = 100;
constexpr int kCodes = 500;

// Ids start at 1 and are never reused, so the 0 of an empty cache matches no registry, and a new
// registry at a freed one's address still gets a new id.
std::atomic<std::uint64_t> next_registry_id{1};

// The registry this thread's shard was last looked up for. A thread mostly updates one.
struct LocalCache {
  std::uint64_t registry = 0;
  void* shard = nullptr;
};
// Per thread, the shard of the registry it last looked up; Local uses it to skip the lock while
// the thread keeps updating that registry.
thread_local LocalCache local_cache;

[[noreturn]] void misuse(const std::string& what) {
  // Goes to the process-wide logger, so standard error, before the abort; the death tests match
  // this text.
  log::Print("internal error: metrics: " + what);
  std::abort();
}

}  // namespace

struct Registry::Shard {
  // One atomic per slot, each set to zero. The count is the registry's slot total at the shard's
  // creation, which can no longer grow once updates have begun.
  explicit Shard(std::uint32_t n) : values(new std::atomic<std::uint64_t>[n]) {
    for (std::uint32_t i = 0; i < n; ++i) {
      values[i].store(0, std::memory_order_relaxed);
    }
  }
  // Only the owning thread writes, so a load and a store lose no update.
  void Bump(std::uint32_t slot, std::uint64_t n) {
    // A relaxed load then store, with no read-modify-write: Exposition only reads, so the single
    // writer loses no update and a reader sees either the old or the new value.
    values[slot].store(values[slot].load(std::memory_order_relaxed) + n,
                       std::memory_order_relaxed);
  }
  std::unique_ptr<std::atomic<std::uint64_t>[]> values;
};

struct Registry::Series {
  enum class Type { kCounter, kCodeCounter, kGauge, kHistogram, kReadout };
  std::string name;
  std::string help;
  Type type = Type::kCounter;
  Kind readout_kind = Kind::kGauge;
  Labels labels;
  std::uint32_t slot = 0;
  // Points into bounds_, whose unique_ptr entries keep each vector at one address while bounds_
  // grows.
  const std::vector<double>* bounds = nullptr;
  std::function<std::optional<double>()> read;

  static Series Of(const std::string& name, const std::string& help, Type type, Kind kind,
                   Labels labels) {
    Series s;
    s.name = name;
    s.help = help;
    s.type = type;
    s.readout_kind = kind;
    s.labels = std::move(labels);
    return s;
  }
};

Registry::Registry() : id_(next_registry_id.fetch_add(1)) {}

// Clears only the destroying thread's cache; other threads may keep the old id, which no later
// registry matches.
Registry::~Registry() {
  if (local_cache.registry == id_) {
    local_cache = {};
  }
}

std::uint32_t Registry::Declare(Series series, std::uint32_t slots) {
  if (!prometheus::CheckMetricName(series.name)) {
    misuse("bad metric name " + series.name);
  }
  for (const auto& [name, value] : series.labels) {
    if (!prometheus::CheckLabelName(name)) {
      misuse("bad label name " + name + " of " + series.name);
    }
  }
  std::lock_guard lock(mu_);
  // Readouts take no slots and may come at any time; a slotted declaration after SlowLocal set
  // frozen_ would need slots that the existing shards lack.
  if (frozen_ && slots != 0) {
    misuse(series.name + " declared after the first update");
  }
  // Each series gets the next consecutive range: a counter 1 slot, a code counter 500, a histogram
  // with two bounds 4.
  series.slot = slots_;
  slots_ += slots;
  std::uint32_t slot = series.slot;
  series_.push_back(std::move(series));
  return slot;
}

Counter Registry::AddCounter(const std::string& name, const std::string& help, Labels labels) {
  return {Declare(
      Series::Of(name, help, Series::Type::kCounter, Kind::kCounter, std::move(labels)), 1)};
}

CodeCounter Registry::AddCodeCounter(const std::string& name, const std::string& help,
                                     Labels labels) {
  return {Declare(
      Series::Of(name, help, Series::Type::kCodeCounter, Kind::kCounter, std::move(labels)),
      kCodes)};
}

Gauge Registry::AddGauge(const std::string& name, const std::string& help, Labels labels) {
  return {
      Declare(Series::Of(name, help, Series::Type::kGauge, Kind::kGauge, std::move(labels)), 1)};
}

Histogram Registry::AddHistogram(const std::string& name, const std::string& help, Labels labels,
                                 std::vector<double> bounds) {
  const std::vector<double>* kept = nullptr;
  {
    std::lock_guard lock(mu_);
    bounds_.push_back(std::make_unique<std::vector<double>>(std::move(bounds)));
    kept = bounds_.back().get();
  }
  Series s =
      Series::Of(name, help, Series::Type::kHistogram, Kind::kCounter, std::move(labels));
  s.bounds = kept;
  // One slot per bucket, one for +Inf, one for the sum (a double's bits).
  std::uint32_t slot = Declare(std::move(s), static_cast<std::uint32_t>(kept->size()) + 2);
  return {slot, kept};
}

void Registry::AddReadout(const std::string& name, const std::string& help, Kind kind,
                          Labels labels, std::function<std::optional<double>()> read) {
  Series s = Series::Of(name, help, Series::Type::kReadout, kind, std::move(labels));
  s.read = std::move(read);
  Declare(std::move(s), 0);
}

Registry::Shard& Registry::Local() {
  // No lock when this thread's last lookup was for this registry.
  if (local_cache.registry == id_) {
    return *static_cast<Shard*>(local_cache.shard);
  }
  return SlowLocal();
}

Registry::Shard& Registry::SlowLocal() {
  std::lock_guard lock(mu_);
  // Set on the first lookup on any thread, because from here on shards are sized to slots_.
  frozen_ = true;
  const auto me = std::this_thread::get_id();
  Shard* shard = nullptr;
  for (auto& [thread, s] : shards_) {
    if (thread == me) {
      shard = s.get();
    }
  }
  if (shard == nullptr) {
    shards_.emplace_back(me, std::make_unique<Shard>(slots_));
    shard = shards_.back().second.get();
  }
  local_cache = {id_, shard};
  return *shard;
}

void Registry::Add(Counter c, std::uint64_t n) { Local().Bump(c.slot, n); }

void Registry::Add(CodeCounter c, int code) {
  if (code >= kFirstCode && code < kFirstCode + kCodes) {
    Local().Bump(c.slot + static_cast<std::uint32_t>(code - kFirstCode), 1);
  }
}

void Registry::Add(Gauge g, std::int64_t delta) {
  // Two's complement: the sum over the shards comes out right whatever the order.
  Local().Bump(g.slot, static_cast<std::uint64_t>(delta));
}

void Registry::Observe(Histogram h, double value) {
  Shard& shard = Local();
  const std::vector<double>& bounds = *h.bounds;
  std::uint32_t bucket = 0;
  // Stops at the first bound at or above value, so a value equal to a bound counts in that bucket;
  // above every bound it lands in the +Inf slot at index bounds.size(). With bounds {0.1, 1}, 0.1
  // goes to 0 and 5 to 2.
  while (bucket < bounds.size() && value > bounds[bucket]) {
    ++bucket;
  }
  shard.Bump(h.slot + bucket, 1);
  // The sum slot follows the +Inf slot and holds the double's bits; only this thread writes it, so
  // load, add and store suffice.
  auto& sum = shard.values[h.slot + bounds.size() + 1];
  double total = std::bit_cast<double>(sum.load(std::memory_order_relaxed)) + value;
  sum.store(std::bit_cast<std::uint64_t>(total), std::memory_order_relaxed);
}

std::string Registry::Exposition() const {
  // Held throughout, so shards_ and series_ stay fixed during the scrape, and each readout's
  // read() runs with it held.
  std::lock_guard lock(mu_);
  auto total = [&](std::uint32_t slot) {
    std::uint64_t n = 0;
    for (const auto& entry : shards_) {
      n += entry.second->values[slot].load(std::memory_order_relaxed);
    }
    return n;
  };
  auto labels_of = [](const Labels& labels) {
    std::vector<prometheus::ClientMetric::Label> out;
    for (const auto& [name, value] : labels) {
      out.push_back({name, value});
    }
    return out;
  };

  std::vector<prometheus::MetricFamily> families;
  std::map<std::string, std::size_t> family_of;
  auto family = [&](const Series& s, prometheus::MetricType type) -> prometheus::MetricFamily& {
    // Keyed by name: the first series of a name sets the family's help, type and place in the
    // output; later ones add their metrics to it.
    auto [it, added] = family_of.try_emplace(s.name, families.size());
    if (added) {
      families.push_back({s.name, s.help, type, {}});
    }
    return families[it->second];
  };

  for (const Series& s : series_) {
    switch (s.type) {
      case Series::Type::kCounter: {
        prometheus::ClientMetric m;
        m.label = labels_of(s.labels);
        m.counter.value = static_cast<double>(total(s.slot));
        family(s, prometheus::MetricType::Counter).metric.push_back(std::move(m));
        break;
      }
      case Series::Type::kCodeCounter: {
        auto& f = family(s, prometheus::MetricType::Counter);
        for (int i = 0; i < kCodes; ++i) {
          std::uint64_t n = total(s.slot + static_cast<std::uint32_t>(i));
          if (n == 0) {
            continue;
          }
          prometheus::ClientMetric m;
          m.label = labels_of(s.labels);
          m.label.push_back({"code", std::to_string(kFirstCode + i)});
          m.counter.value = static_cast<double>(n);
          f.metric.push_back(std::move(m));
        }
        break;
      }
      case Series::Type::kGauge: {
        prometheus::ClientMetric m;
        m.label = labels_of(s.labels);
        // Cast to signed first, so a wrapped total of 2^64 - 1 reads as -1.
        m.gauge.value = static_cast<double>(static_cast<std::int64_t>(total(s.slot)));
        family(s, prometheus::MetricType::Gauge).metric.push_back(std::move(m));
        break;
      }
      case Series::Type::kHistogram: {
        prometheus::ClientMetric m;
        m.label = labels_of(s.labels);
        const auto& bounds = *s.bounds;
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b <= bounds.size(); ++b) {
          // Running sums: slot counts 2, 0, 1 are written as 2, 2, 3, and the last is the sample
          // count.
          cumulative += total(s.slot + static_cast<std::uint32_t>(b));
          m.histogram.bucket.push_back(
              {cumulative,
               b < bounds.size() ? bounds[b] : std::numeric_limits<double>::infinity()});
        }
        m.histogram.sample_count = cumulative;
        double sum = 0;
        for (const auto& entry : shards_) {
          sum += std::bit_cast<double>(entry.second->values[s.slot + bounds.size() + 1].load(
              std::memory_order_relaxed));
        }
        m.histogram.sample_sum = sum;
        family(s, prometheus::MetricType::Histogram).metric.push_back(std::move(m));
        break;
      }
      case Series::Type::kReadout: {
        auto& f = family(s, s.readout_kind == Kind::kCounter ? prometheus::MetricType::Counter
                                                             : prometheus::MetricType::Gauge);
        std::optional<double> v = s.read();
        if (!v) {
          break;
        }
        prometheus::ClientMetric m;
        m.label = labels_of(s.labels);
        (s.readout_kind == Kind::kCounter ? m.counter.value : m.gauge.value) = *v;
        f.metric.push_back(std::move(m));
        break;
      }
    }
  }
  // A family whose readouts all gave nothing is left out rather than written empty.
  std::erase_if(families, [](const prometheus::MetricFamily& f) { return f.metric.empty(); });
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace tp::metrics
