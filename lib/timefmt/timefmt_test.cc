/*
 * Checks the time stamp helpers against fixed cases: ParseRFC3339 on text it must accept and text
 * it must refuse, UnixNano's saturation at the int64 edges, FormatIngestTime's shortest fraction
 * and its round trip through the parser, the UTC date of instants on either side of midnight, and
 * the day-number conversions over every day of years 0000 to 9999. Instants enter through At,
 * which turns nanoseconds into a system_clock time point. Tests that depend on the clock's tick do
 * one of three things: compare against values made from the same time point, round the expectation
 * to the tick, or skip what the clock cannot hold.
 */
#include "lib/timefmt/timefmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace tp::timefmt {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// duration_cast truncates toward zero when the clock ticks coarser than a nanosecond: on a
// microsecond clock 1709287200123456789 becomes ...123456000 and -1 becomes 0, which is why later
// tests round their expectation or skip a case.
system_clock::time_point At(int64_t unix_nanos) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      nanoseconds(unix_nanos)));
}

// One accepted text with every field ParseRFC3339 should fill, in the order of Timestamp's
// members.
struct GoodCase {
  const char* text;
  int64_t unix_seconds;
  int32_t nanos;
  int32_t offset_seconds;
  int32_t year, month, day;
};

TEST(ParseRFC3339Test, AcceptsTheFormWithItsVariants) {
  // The UTC seconds are the written time minus the offset: +05:30 is 19800, so 10:00:00+05:30 is
  // 1709287200 - 19800; -24:60 is -(86400 + 3600) = -90000, so 10:00 written is 11:00 UTC the next
  // day, 1709287200 + 90000 = 1709377200.
  const GoodCase cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, 1970, 1, 1},
      {"2024-03-01T10:00:00Z", 1709287200, 0, 0, 2024, 3, 1},
      {"2024-03-01T10:00:00.5Z", 1709287200, 500000000, 0, 2024, 3, 1},
      {"2024-03-01T10:00:00,5Z", 1709287200, 500000000, 0, 2024, 3, 1},
      {"2024-03-01T10:00:00.123456789Z", 1709287200, 123456789, 0, 2024, 3, 1},
      {"2024-03-01T10:00:00.000000001Z", 1709287200, 1, 0, 2024, 3, 1},
      {"2024-03-01T10:00:00.0Z", 1709287200, 0, 0, 2024, 3, 1},
      // Digits past the ninth are dropped, not rounded.
      {"2024-03-01T10:00:00.1234567899999999999999Z", 1709287200, 123456789, 0, 2024, 3, 1},
      {"2024-03-01T10:00:00.9999999999Z", 1709287200, 999999999, 0, 2024, 3, 1},
      // The date is the one written, whatever the UTC date is.
      {"2024-03-01T00:30:00+02:00", 1709245800, 0, 7200, 2024, 3, 1},
      {"2024-02-29T23:30:00-05:00", 1709267400, 0, -18000, 2024, 2, 29},
      {"2024-03-01T10:00:00.25+05:30", 1709287200 - 19800, 250000000, 19800, 2024, 3, 1},
      {"2024-12-31T23:59:59-00:00", 1735689599, 0, 0, 2024, 12, 31},
      {"2024-12-31T23:59:59+00:00", 1735689599, 0, 0, 2024, 12, 31},
      // Lenient offsets up to 24 hours and 60 minutes.
      {"2024-03-01T10:00:00+24:00", 1709200800, 0, 86400, 2024, 3, 1},
      {"2024-03-01T10:00:00+00:60", 1709283600, 0, 3600, 2024, 3, 1},
      {"2024-03-01T10:00:00-24:60", 1709377200, 0, -90000, 2024, 3, 1},
      {"2000-02-29T12:00:00Z", 951825600, 0, 0, 2000, 2, 29},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0, 2024, 2, 29},
      {"1969-12-31T23:59:59.5Z", -1, 500000000, 0, 1969, 12, 31},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0, 0, 1, 1},
      {"0000-02-29T00:00:00Z", -62167219200 + 59 * 86400, 0, 0, 0, 2, 29},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0, 9999, 12, 31},
      {"2023-06-30T23:59:59Z", 1688169599, 0, 0, 2023, 6, 30},
  };
  for (const auto& c : cases) {
    // The loop shares one test, so each assertion's message names the text that failed.
    SCOPED_TRACE(c.text);
    const auto got = ParseRFC3339(c.text);
    // Fatal, so a refused text ends the test before the lines below dereference an empty optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->unix_seconds, c.unix_seconds);
    EXPECT_EQ(got->nanos, c.nanos);
    EXPECT_EQ(got->offset_seconds, c.offset_seconds);
    EXPECT_EQ(got->year, c.year);
    EXPECT_EQ(got->month, c.month);
    EXPECT_EQ(got->day, c.day);
  }
}

TEST(ParseRFC3339Test, RejectsEverythingElse) {
  using namespace std::string_view_literals;
  // The sv literal keeps the trailing NUL inside the view's length, where a plain literal would
  // stop before it and hand over a valid text. Splitting the literal after the three escaped bytes
  // ends the hex escape, which would otherwise take in the year's digits.
  const std::string_view cases[] = {
      "",
      "2024-03-01",
      "2024-03-01T10:00:00",
      "2024-03-01T10:00Z",
      "2024-03-01T10:00:00z",
      "2024-03-01t10:00:00Z",
      "2024-03-01 10:00:00Z",
      "2024-03-01_10:00:00Z",
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2024-02-30T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-32T00:00:00Z",
      "2024-03-01T24:00:00Z",
      "2024-03-01T10:60:00Z",
      "2024-03-01T10:00:60Z",
      "2024-3-01T10:00:00Z",
      "2024-03-1T10:00:00Z",
      "2024-03-01T1:00:00Z",
      "24-03-01T10:00:00Z",
      "+2024-03-01T10:00:00Z",
      "20240-03-01T10:00:00Z",
      "2024/03/01T10:00:00Z",
      "2024-03-01T10.00.00Z",
      "2024-03-01T10:00:00.Z",
      "2024-03-01T10:00:00,Z",
      "2024-03-01T10:00:00.5",
      "2024-03-01T10:00:00.5.5Z",
      "2024-03-01T10:00:00..5Z",
      "2024-03-01T10:00:00:5Z",
      "2024-03-01T10:00:00+0200",
      "2024-03-01T10:00:00+02",
      "2024-03-01T10:00:00+2:00",
      "2024-03-01T10:00:00+02:0",
      "2024-03-01T10:00:00+02:00:00",
      "2024-03-01T10:00:00+25:00",
      "2024-03-01T10:00:00+02:61",
      "2024-03-01T10:00:00+a2:00",
      "2024-03-01T10:00:00 02:00",
      "2024-03-01T10:00:00+02;00",
      "2024-03-01T10:00:00Z ",
      " 2024-03-01T10:00:00Z",
      "2024-03-01T10:00:00 Z",
      "2024-03-01T10:00:00ZZ",
      "2024-03-01T10:00:00+02:00Z",
      "2024-03-01T10:00:00UTC",
      "2024-03-01T10:00:00Z\0"sv,
      "2024-0a-01T10:00:00Z",
      "2024-03-01T10:00:0\xd9Z",
      "\xef\xbc\x92" "024-03-01T10:00:00Z",
      "-001-03-01T10:00:00Z",
  };
  for (const auto text : cases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(ParseRFC3339(text).has_value());
  }
}

// INT64_MAX nanoseconds is 9223372036 s plus 854775807 ns, 2262-04-11T23:47:16.854775807Z, and one
// nanosecond more still gives kMax. INT64_MIN is -9223372037 s plus 145224192 ns, because a
// negative instant's fraction counts up from the earlier second.
TEST(UnixNanoTest, CombinesSecondsAndNanosAndSaturates) {
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* text;
    int64_t want;
  } const cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-03-01T10:00:00.123456789Z", 1709287200123456789},
      {"2024-03-01T12:00:00.123456789+02:00", 1709287200123456789},
      {"1969-12-31T23:59:59.5Z", -500000000},
      {"2262-04-11T23:47:16.854775806Z", kMax - 1},
      {"2262-04-11T23:47:16.854775807Z", kMax},
      {"2262-04-11T23:47:16.854775808Z", kMax},
      {"9999-12-31T23:59:59.999999999Z", kMax},
      {"1677-09-21T00:12:43.145224193Z", kMin + 1},
      {"1677-09-21T00:12:43.145224192Z", kMin},
      {"1677-09-21T00:12:43.145224191Z", kMin},
      {"0000-01-01T00:00:00Z", kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(UnixNano(*t), c.want);
  }
}

TEST(UnixNanoTest, OfTimePoint) {
  EXPECT_EQ(UnixNano(system_clock::time_point()), 0);
  // The system clock on this platform may tick coarser than a nanosecond.
  const int64_t tick = std::chrono::duration_cast<nanoseconds>(system_clock::duration(1)).count();
  // n / tick * tick truncates toward zero just as At's duration_cast does: with a 1000 ns tick,
  // 100 gives 0 on both sides.
  for (const int64_t n : {int64_t{1709287200123456700}, int64_t{-500000000}, int64_t{100}}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(UnixNano(At(n)), n / tick * tick);
  }
}

struct FormatCase {
  int64_t unix_nanos;
  const char* want;
};

TEST(FormatIngestTimeTest, WritesUtcWithShortestFraction) {
  // Trailing zeros are dropped: 500000000 ns writes .5 and 123456700 writes .1234567. 1709164800 s
  // is 2024-02-29T00:00:00Z, so 1000 ns before it is 23:59:59.999999000, written .999999.
  const FormatCase cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1709287200000000000, "2024-03-01T10:00:00Z"},
      {1709287200500000000, "2024-03-01T10:00:00.5Z"},
      {1709287200100000000, "2024-03-01T10:00:00.1Z"},
      {1709287200120000000, "2024-03-01T10:00:00.12Z"},
      {1709287200123456700, "2024-03-01T10:00:00.1234567Z"},
      {1709164800000000000 - 1000, "2024-02-28T23:59:59.999999Z"},
      {1735689599000000000, "2024-12-31T23:59:59Z"},
      {-500000000, "1969-12-31T23:59:59.5Z"},
      {-86400000000000, "1969-12-31T00:00:00Z"},
      {951825600000000000, "2000-02-29T12:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatIngestTime(At(c.unix_nanos)), c.want);
  }
}

TEST(FormatIngestTimeTest, NanosecondDigitsWhereTheClockHasThem) {
  // A period denominator below 10^9 means a tick longer than a nanosecond, which cannot hold the
  // ninth digit.
  if (system_clock::period::den < 1'000'000'000) {
    GTEST_SKIP() << "the system clock is coarser than a nanosecond";
  }
  EXPECT_EQ(FormatIngestTime(At(1709287200123456789)), "2024-03-01T10:00:00.123456789Z");
  EXPECT_EQ(FormatIngestTime(At(1709287200000000001)), "2024-03-01T10:00:00.000000001Z");
}

TEST(FormatIngestTimeTest, ReadsBackToTheSameInstant) {
  // The check compares UnixNano(t) rather than n, so it holds whatever the clock's tick. On a
  // clock of 100 ns or finer, -1'000'000'100 formats as 1969-12-31T23:59:58.9999999Z: a negative
  // instant whose fraction counts up from the earlier second.
  for (const int64_t n : {int64_t{0}, int64_t{1709287200123456700}, int64_t{-1'000'000'100},
                          int64_t{4102444799999999900}, int64_t{-2208988800000000000}}) {
    SCOPED_TRACE(n);
    const auto t = At(n);
    const auto parsed = ParseRFC3339(FormatIngestTime(t));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(UnixNano(*parsed), UnixNano(t));
    EXPECT_EQ(parsed->offset_seconds, 0);
    const CivilDate date = UtcDate(t);
    EXPECT_EQ((CivilDate{parsed->year, parsed->month, parsed->day}), date);
  }
}

TEST(UtcDateTest, DayChangesAtUtcMidnight) {
  const struct {
    int64_t unix_nanos;
    CivilDate want;
  } cases[] = {
      {0, {1970, 1, 1}},
      {-1, {1969, 12, 31}},
      {1709164800000000000 - 1, {2024, 2, 28}},
      {1709164800000000000, {2024, 2, 29}},
      {1709251200000000000 - 1, {2024, 2, 29}},
      {1709251200000000000, {2024, 3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix_nanos);
    const auto t = At(c.unix_nanos);
    // On a coarser clock At truncates toward zero, so -1 ns would become the epoch and its date
    // 1970-01-01. Such cases are skipped rather than failed.
    if (UnixNano(t) != c.unix_nanos) {
      continue;  // not representable on a coarser clock
    }
    EXPECT_EQ(UtcDate(t), c.want);
    const Timestamp ts = UtcTimestamp(t);
    EXPECT_EQ((CivilDate{ts.year, ts.month, ts.day}), c.want);
    EXPECT_EQ(ts.offset_seconds, 0);
    // UtcTimestamp has to keep the whole instant, not only the date.
    EXPECT_EQ(UnixNano(ts), c.unix_nanos);
  }
}

// Each case is checked in both directions. {0, 3, 1} is -719468 and {0, 1, 1} is 60 days earlier,
// since year 0 is a leap year with 31 + 29 days before March 1.
TEST(CivilDaysTest, KnownDates) {
  const struct {
    CivilDate date;
    int64_t days;
  } cases[] = {
      {{1970, 1, 1}, 0},         {{1969, 12, 31}, -1},      {{2000, 3, 1}, 11017},
      {{2024, 2, 29}, 19782},    {{1900, 3, 1}, -25508},    {{1600, 2, 29}, -135081},
      {{1, 1, 1}, -719162},      {{0, 1, 1}, -719528},      {{0, 3, 1}, -719468},
      {{9999, 12, 31}, 2932896},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(DaysFromCivil(c.date.year, c.date.month, c.date.day), c.days);
    EXPECT_EQ(CivilFromDays(c.days), c.date);
  }
}

// Walks every day of years 0000..9999: each day number maps to the next calendar day.
TEST(CivilDaysTest, EveryDayFollowsThePrevious) {
  CivilDate expect{0, 1, 1};
  const int64_t first = DaysFromCivil(0, 1, 1);
  const int64_t last = DaysFromCivil(9999, 12, 31);
  // From -719528 to 2932896 inclusive is 3652425 days: 10000 years at the Gregorian average of
  // 365.2425 days.
  for (int64_t d = first; d <= last; ++d) {
    const CivilDate got = CivilFromDays(d);
    // FAIL() is fatal and returns from the test, so one slip gives a single message instead of one
    // for each remaining day.
    if (got != expect) {
      FAIL() << d << " gave " << got.year << "-" << got.month << "-" << got.day;
    }
    if (DaysFromCivil(got.year, got.month, got.day) != d) {
      FAIL() << "no round trip at " << d;
    }
    // The expectation advances by DaysInMonth, so CivilFromDays is also checked against the leap
    // rule IsLeapYear keeps.
    if (++expect.day > DaysInMonth(expect.year, expect.month)) {
      expect.day = 1;
      if (++expect.month > 12) {
        expect.month = 1;
        ++expect.year;
      }
    }
  }
  // Shows the loop covered exactly the days up to 9999-12-31 and none past them.
  EXPECT_EQ(expect, (CivilDate{10000, 1, 1}));
}

TEST(CivilDaysTest, LeapYears) {
  EXPECT_TRUE(IsLeapYear(2024));
  EXPECT_TRUE(IsLeapYear(2000));
  // Year 0 is divisible by 400, so it is a leap year.
  EXPECT_TRUE(IsLeapYear(0));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_FALSE(IsLeapYear(2023));
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(2100, 2), 28);
  EXPECT_EQ(DaysInMonth(2024, 4), 30);
  EXPECT_EQ(DaysInMonth(2024, 12), 31);
}

// A width narrower than the digits pads nothing (123 at 2 stays "123"). INT64_MIN, whose magnitude
// no int64 can hold, must still come out whole.
TEST(AppendPaddedTest, PadsToTheWidthAndKeepsTheSign) {
  const struct {
    int64_t value;
    int width;
    const char* want;
  } cases[] = {
      {5, 2, "05"},
      {0, 4, "0000"},
      {2026, 4, "2026"},
      {123, 2, "123"},
      {-5, 2, "-05"},
      {std::numeric_limits<int64_t>::min(), 1, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    // The leading "x" shows that AppendPadded appends rather than replacing out.
    std::string out = "x";
    AppendPadded(out, c.value, c.width);
    EXPECT_EQ(out, std::string("x") + c.want) << c.value << " at width " << c.width;
  }
}

}  // namespace
}  // namespace tp::timefmt
