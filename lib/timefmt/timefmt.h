// Time stamps as the ingest path reads and writes them.
//
// ParseRFC3339 reads the time of an event ("2024-03-01T10:00:00.5+02:00"), keeping the offset
// and the calendar date written in it; FormatIngestTime writes the time of receipt in UTC.
// The calendar helpers use the proleptic Gregorian calendar and count days from 1970-01-01.
//
// Everything here is a pure function of its arguments (no locale, no time zone database):
// safe from any thread. ParseRFC3339 does not allocate.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tp::timefmt {

// An instant together with the offset and the calendar date it was written with.
struct Timestamp {
  int64_t unix_seconds;      // seconds since 1970-01-01T00:00:00Z
  int32_t nanos;             // 0..999'999'999, added to unix_seconds
  int32_t offset_seconds;    // the written offset east of UTC ("+02:00" is 7200; "Z" is 0)
  int32_t year, month, day;  // the date as written, in the written offset
};

// A calendar date.
struct CivilDate {
  int32_t year, month, day;
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Reads "YYYY-MM-DDTHH:MM:SS", then optionally "." or "," and one or more digits (only the
// first nine count; the rest are dropped, not rounded), then "Z" or "+hh:mm" / "-hh:mm", and
// nothing after. Fields are exactly two digits (the year four); the date must exist and the
// time be 00:00:00..23:59:59. An offset may go up to 24 hours and 60 minutes. "T" and "Z" are
// upper case only. Returns nullopt for anything else.
std::optional<Timestamp> ParseRFC3339(std::string_view text);

// Nanoseconds since 1970-01-01T00:00:00Z. Instants beyond what int64 holds (before
// 1677-09-21 or after 2262-04-11) give INT64_MIN or INT64_MAX: the value saturates instead
// of wrapping.
int64_t UnixNano(const Timestamp& t);
int64_t UnixNano(std::chrono::system_clock::time_point t);

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" in UTC: up to nine fraction digits, trailing zeros
// dropped, and no "." at all when the fraction is zero.
std::string FormatIngestTime(std::chrono::system_clock::time_point t);

// `t` as a Timestamp in UTC (offset 0, the UTC date).
Timestamp UtcTimestamp(std::chrono::system_clock::time_point t);

// The UTC calendar date of `t`.
CivilDate UtcDate(std::chrono::system_clock::time_point t);

// Days from 1970-01-01 to the given date (negative before it). `month` is 1..12 and `day`
// 1..31; other values give a meaningless but defined result.
int64_t DaysFromCivil(int64_t year, int32_t month, int32_t day);

// The date `days` after 1970-01-01 (before it when negative). Exact for years that fit in
// int32_t.
CivilDate CivilFromDays(int64_t days);

// Appends `value` in decimal, zero-padded to at least `width` digits, after a '-' when it is
// negative (-5 at width 2 is "-05").
void AppendPadded(std::string& out, int64_t value, int width);

// True when `year` is a leap year; the number of days in a month (1..12) of a year.
bool IsLeapYear(int64_t year);
int32_t DaysInMonth(int64_t year, int32_t month);

}  // namespace tp::timefmt
