/*
 * Tests the metrics registry through its Exposition text: the exact output for each kind of
 * series, series sharing a name, exact sums under concurrent updates and scrapes, two registries
 * on one thread, the aborts on misuse, and the process figures checked against the system.
 */
#include "lib/metrics/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/metrics/process.h"

namespace tp::metrics {
namespace {

// The value of the one line of `text` that starts with `series` and a blank.
std::string ValueOf(const std::string& text, const std::string& series) {
  // Looks for the series after a line feed, which each sample line has because a # HELP line
  // precedes it; the 2 skips that line feed and the blank, so "\nt_total 5\n" gives "5".
  std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) {
    return "(absent)";
  }
  at += series.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

TEST(Registry, WritesEachKindInTheTextFormat) {
  Registry r;
  Counter stored = r.AddCounter("t_events_stored_total", "Events stored.");
  CodeCounter requests = r.AddCodeCounter("t_requests_total", "Requests.", {{"route", "/a"}});
  Gauge open = r.AddGauge("t_open", "Open.", {{"protocol", "h1"}});
  Histogram took = r.AddHistogram("t_seconds", "Took.", {}, {0.1, 1});
  r.AddReadout("t_build_info", "Build.", Kind::kGauge, {{"version", "1.2.3"}}, [] { return 1.0; });
  r.AddReadout("t_never", "Gives nothing.", Kind::kGauge, {}, [] { return std::nullopt; });

  r.Add(stored, 7);
  r.Add(requests, 202);
  r.Add(requests, 202);
  r.Add(requests, 401);
  r.Add(requests, 99);  // not a status code: not counted
  r.Add(open, 2);
  r.Add(open, -1);
  r.Observe(took, 0.05);
  r.Observe(took, 0.1);  // a bound belongs to its bucket
  r.Observe(took, 5);

  // Families come in declaration order and the code label follows the declared ones; the gauge is
  // 2 - 1 = 1; buckets are cumulative (0.05 and 0.1 in the first, none more up to 1, 5 only in
  // +Inf) and the sum is 5.15; t_never gave nothing, so its whole family is left out.
  EXPECT_EQ(r.Exposition(),
            "# HELP t_events_stored_total Events stored.\n"
            "# TYPE t_events_stored_total counter\n"
            "t_events_stored_total 7\n"
            "# HELP t_requests_total Requests.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{route=\"/a\",code=\"202\"} 2\n"
            "t_requests_total{route=\"/a\",code=\"401\"} 1\n"
            "# HELP t_open Open.\n"
            "# TYPE t_open gauge\n"
            "t_open{protocol=\"h1\"} 1\n"
            "# HELP t_seconds Took.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_count 3\n"
            "t_seconds_sum 5.15\n"
            "t_seconds_bucket{le=\"0.1\"} 2\n"
            "t_seconds_bucket{le=\"1\"} 2\n"
            "t_seconds_bucket{le=\"+Inf\"} 3\n"
            "# HELP t_build_info Build.\n"
            "# TYPE t_build_info gauge\n"
            "t_build_info{version=\"1.2.3\"} 1\n");
}

TEST(Registry, SeriesOfOneNameAreOneFamily) {
  Registry r;
  Counter ok = r.AddCounter("t_calls_total", "Calls.", {{"outcome", "ok"}});
  // A second declaration under the same name joins the first family, under one HELP and one TYPE.
  Counter failed = r.AddCounter("t_calls_total", "Calls.", {{"outcome", "error"}});
  r.Add(failed);
  // ok was never updated yet shows 0: a plain counter is always written, unlike a code counter's
  // codes.
  EXPECT_EQ(r.Exposition(),
            "# HELP t_calls_total Calls.\n"
            "# TYPE t_calls_total counter\n"
            "t_calls_total{outcome=\"ok\"} 0\n"
            "t_calls_total{outcome=\"error\"} 1\n");
  (void)ok;
}

// Every thread writes its own shard; the exposition must add them all up, also while a
// scraper reads concurrently.
TEST(Registry, UpdatesFromManyThreadsAddUpExactly) {
  Registry r;
  Counter c = r.AddCounter("t_total", "T.");
  CodeCounter codes = r.AddCodeCounter("t_codes_total", "T.");
  Gauge g = r.AddGauge("t_gauge", "T.");
  Histogram h = r.AddHistogram("t_h", "T.", {}, {1});
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::atomic<bool> done{false};
  // Scrapes in a loop while the writers run, so slots are read while other threads write them.
  std::thread scraper([&] {
    while (!done) {
      (void)r.Exposition();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        r.Add(c);
        r.Add(codes, 500 + t);
        r.Add(g, +1);
        r.Observe(h, 0.5);
      }
      // Each thread adds 20000 and takes back 19999, leaving 1 per thread and 4 in all.
      for (int i = 0; i < kEach - 1; ++i) {
        r.Add(g, -1);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  done = true;
  scraper.join();
  std::string text = r.Exposition();
  EXPECT_EQ(ValueOf(text, "t_total"), std::to_string(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(ValueOf(text, "t_codes_total{code=\"" + std::to_string(500 + t) + "\"}"),
              std::to_string(kEach));
  }
  EXPECT_EQ(ValueOf(text, "t_gauge"), std::to_string(kThreads));
  EXPECT_EQ(ValueOf(text, "t_h_count"), std::to_string(kThreads * kEach));
  // 80000 observations of 0.5 sum to 40000, which the integer expression also yields.
  EXPECT_EQ(ValueOf(text, "t_h_sum"), std::to_string(kThreads * kEach / 2));
}

TEST(Registry, TwoRegistriesOnOneThreadKeepTheirOwnCounts) {
  auto a = std::make_unique<Registry>();
  Counter ca = a->AddCounter("t_total", "T.");
  a->Add(ca, 3);
  {
    Registry b;
    Counter cb = b.AddCounter("t_total", "T.");
    b.Add(cb, 5);
    // Updating a after b moves the thread's cached shard back to a's, which still holds 3, so a
    // ends at 4.
    a->Add(ca, 1);
    EXPECT_EQ(ValueOf(b.Exposition(), "t_total"), "5");
  }
  EXPECT_EQ(ValueOf(a->Exposition(), "t_total"), "4");
  // Destroying a on this thread clears the thread's cache entry; shards are found by registry id,
  // not by address, and ids are not reused.
  a.reset();
  Registry c;  // may take the address of a freed one: must not inherit its shards
  Counter cc = c.AddCounter("t_total", "T.");
  c.Add(cc);
  EXPECT_EQ(ValueOf(c.Exposition(), "t_total"), "1");
}

TEST(RegistryDeathTest, DeclaringAfterTheFirstUpdateAborts) {
  EXPECT_DEATH(
      {
        Registry r;
        r.Add(r.AddCounter("t_a_total", "A."));
        r.AddCounter("t_b_total", "B.");
      },
      "declared after the first update");
  // A hyphen is not allowed in a Prometheus metric name.
  EXPECT_DEATH({ Registry().AddCounter("bad-name", "x"); }, "bad metric name");
}

TEST(ProcessFigures, AreReadFromTheSystem) {
  ProcessFigures before = ReadProcessFigures();
  ASSERT_TRUE(before.open_fds && before.resident_bytes && before.cpu_seconds && before.start_time);
  int fds[3];
  for (int& fd : fds) {
    fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
  }
  ProcessFigures after = ReadProcessFigures();
  for (int fd : fds) {
    close(fd);
  }
  // Three more descriptors are open at the second reading, so the count must rise by exactly 3.
  EXPECT_EQ(*after.open_fds, *before.open_fds + 3);
  EXPECT_GT(*after.resident_bytes, 1 << 20);
  EXPECT_GE(*after.cpu_seconds, *before.cpu_seconds);
  // Started before now, and after the machine booted (checked by a second reader: ps).
  EXPECT_LE(*after.start_time, static_cast<double>(std::time(nullptr)) + 1);
  auto ps = std::string("ps -o lstart= -p ") + std::to_string(getpid());
  // ps prints the start time as local-time text; date -d turns it back into Unix seconds.
  FILE* p = popen(("date -d \"$(" + ps + ")\" +%s").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  // ps prints whole seconds; /proc's start is in clock ticks.
  EXPECT_NEAR(*after.start_time, std::stod(buf), 1.0);

  Registry r;
  AddProcessMetrics(r);
  std::string text = r.Exposition();
  for (const char* name : {"process_resident_memory_bytes", "process_cpu_seconds_total",
                           "process_open_fds", "process_start_time_seconds"}) {
    // None of these series has labels, so its sample line is the name, a blank and a number in
    // plain or exponent form.
    EXPECT_TRUE(std::regex_search(text, std::regex(std::string("\n") + name + " [0-9.e+]+\n")))
        << name << " in\n" << text;
  }
}

}  // namespace
}  // namespace tp::metrics
