/*
 * Converts between Unix time and the proleptic Gregorian calendar in UTC: DaysFromCivil and
 * CivilFromDays map dates to day counts since 1970-01-01 and back, Split breaks a system_clock
 * time into floored seconds and non-negative nanoseconds, and the UTC functions and
 * FormatIngestTime build on those two. ParseRFC3339 reads a strict date-time with an optional
 * fraction and a Z or ±hh:mm zone into a Timestamp. UnixNano widens to __int128 and clamps to the
 * int64 range instead of overflowing.
 */
#include "lib/timefmt/timefmt.h"

#include <limits>

namespace tp::timefmt {

namespace {

constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Reads exactly `n` ASCII digits at `p`; -1 when one of them is not a digit.
int ReadDigits(const char* p, int n) {
  int value = 0;
  for (int i = 0; i < n; ++i) {
    // Characters below '0' wrap to large unsigned values, so the single d > 9 test rejects both
    // sides of the digit range.
    const unsigned d = static_cast<unsigned char>(p[i]) - '0';
    if (d > 9) {
      return -1;
    }
    value = value * 10 + static_cast<int>(d);
  }
  return value;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  // C++ division truncates toward zero; this rounds down instead, e.g. FloorDiv(-1, 86400) is -1,
  // so one second before the epoch falls on day -1, 1969-12-31.
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

int64_t Saturate(__int128 v) {
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  if (v < kMin) {
    return kMin;
  }
  if (v > kMax) {
    return kMax;
  }
  return static_cast<int64_t>(v);
}

// Splits a time point into whole seconds (rounded down) and the nanoseconds after them.
void Split(std::chrono::system_clock::time_point t, int64_t* seconds, int32_t* nanos) {
  const auto d = t.time_since_epoch();
  // Flooring keeps the nanoseconds non-negative: half a second before the epoch splits into -1
  // seconds and 500000000 nanoseconds.
  const auto s = std::chrono::floor<std::chrono::seconds>(d);
  *seconds = s.count();
  *nanos =
      static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d - s).count());
}

}  // namespace

void AppendPadded(std::string& out, int64_t value, int width) {
  // The magnitude as unsigned, so that the most negative value has one too.
  uint64_t v = static_cast<uint64_t>(value);
  if (value < 0) {
    out.push_back('-');
    v = 0 - v;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  // The width counts digits only, so -5 at width 4 prints "-0005"; a value with more digits than
  // the width is not cut.
  for (int i = n; i < width; ++i) {
    out.push_back('0');
  }
  while (n > 0) {
    out.push_back(buf[--n]);
  }
}

bool IsLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int32_t DaysInMonth(int64_t year, int32_t month) {
  static constexpr int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) {
    return 0;
  }
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Counts in 400-year eras that start on March 1st, so the leap day is the last day of the
// shifted year and the month lengths repeat regularly.
int64_t DaysFromCivil(int64_t year, int32_t month, int32_t day) {
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;                          // [0, 399]
  const int64_t mp = month > 2 ? month - 3 : month + 9;       // [0, 11]
  // Days before the month in the shifted year: mp = 1 (April) gives 155 / 5 = 31, mp = 10
  // (January) gives 1532 / 5 = 306.
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;           // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;  // [0, 146096]
  // 146097 is the days in 400 years (400 * 365 + 97); 719468 makes 1970-01-01 day 0, since for
  // that date era = 4 and doe = 135080, and 4 * 146097 + 135080 = 719468.
  return era * 146'097 + doe - 719'468;
}

CivilDate CivilFromDays(int64_t days) {
  const int64_t z = days + 719'468;
  const int64_t era = FloorDiv(z, 146'097);
  const int64_t doe = z - era * 146'097;                                        // [0, 146096]
  // The three divisions remove the leap days counted so far in the era, so dividing by 365 gives
  // the year within it.
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                  // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                       // [0, 11]
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;                               // [1, 31]
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;                                  // [1, 12]
  // January and February belong to the next civil year, since the shifted year starts in March.
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return CivilDate{static_cast<int32_t>(y), static_cast<int32_t>(m), static_cast<int32_t>(d)};
}

std::optional<Timestamp> ParseRFC3339(std::string_view text) {
  constexpr size_t kDateTimeLen = 19;  // "2006-01-02T15:04:05"
  if (text.size() < kDateTimeLen) {
    return std::nullopt;
  }
  const char* p = text.data();
  if (p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' || p[16] != ':') {
    return std::nullopt;
  }
  const int year = ReadDigits(p, 4);
  const int month = ReadDigits(p + 5, 2);
  const int day = ReadDigits(p + 8, 2);
  const int hour = ReadDigits(p + 11, 2);
  const int minute = ReadDigits(p + 14, 2);
  const int second = ReadDigits(p + 17, 2);
  // DaysInMonth checks the day against the real month length, so 2023-02-29 fails; second 60 is
  // rejected and a year of 0000 is accepted.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }

  size_t i = kDateTimeLen;
  int32_t nanos = 0;
  // A separator must be followed by a digit; otherwise nothing is consumed and the zone check
  // below rejects the leftover text.
  if (i + 1 < text.size() && (text[i] == '.' || text[i] == ',') && IsDigit(text[i + 1])) {
    ++i;
    int digits = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      // Digits past the ninth are read but dropped, which truncates rather than rounds; fewer
      // digits are scaled up, so ".5" gives 500000000.
      if (digits < 9) {
        nanos = nanos * 10 + (text[i] - '0');
        ++digits;
      }
    }
    for (; digits < 9; ++digits) {
      nanos *= 10;
    }
  }

  int32_t offset = 0;
  const std::string_view zone = text.substr(i);
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int oh = ReadDigits(zone.data() + 1, 2);
    const int om = ReadDigits(zone.data() + 4, 2);
    // Offsets up to 24:60 are let through, as lenient readers of this format do.
    if (oh < 0 || om < 0 || oh > 24 || om > 60) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60;
    if (zone[0] == '-') {
      offset = -offset;
    }
  } else {
    return std::nullopt;
  }

  const int64_t local =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // Local time minus the offset is UTC: 10:00+02:00 is stored as 08:00 UTC, while year, month and
  // day stay those written in the text.
  return Timestamp{local - offset, nanos, offset, year, month, day};
}

int64_t UnixNano(const Timestamp& t) {
  // The product is formed in 128 bits so Saturate can clamp instead of the multiplication
  // overflowing.
  return Saturate(static_cast<__int128>(t.unix_seconds) * kNanosPerSecond + t.nanos);
}

int64_t UnixNano(std::chrono::system_clock::time_point t) {
  using Period = std::chrono::system_clock::period;
  static_assert((kNanosPerSecond * Period::num) % Period::den == 0,
                "the system clock ticks in whole nanoseconds");
  // Example: a clock with a microsecond period (1/1000000) gives 1000 nanoseconds per tick.
  constexpr int64_t kNanosPerTick = kNanosPerSecond * Period::num / Period::den;
  return Saturate(static_cast<__int128>(t.time_since_epoch().count()) * kNanosPerTick);
}

Timestamp UtcTimestamp(std::chrono::system_clock::time_point t) {
  int64_t seconds = 0;
  int32_t nanos = 0;
  Split(t, &seconds, &nanos);
  const CivilDate date = CivilFromDays(FloorDiv(seconds, kSecondsPerDay));
  return Timestamp{seconds, nanos, 0, date.year, date.month, date.day};
}

CivilDate UtcDate(std::chrono::system_clock::time_point t) {
  int64_t seconds = 0;
  int32_t nanos = 0;
  Split(t, &seconds, &nanos);
  return CivilFromDays(FloorDiv(seconds, kSecondsPerDay));
}

std::string FormatIngestTime(std::chrono::system_clock::time_point t) {
  int64_t seconds = 0;
  int32_t nanos = 0;
  Split(t, &seconds, &nanos);
  const int64_t days = FloorDiv(seconds, kSecondsPerDay);
  // of_day is in [0, 86399] because days was rounded down, even before the epoch.
  const int64_t of_day = seconds - days * kSecondsPerDay;
  const CivilDate date = CivilFromDays(days);

  std::string out;
  out.reserve(32);
  AppendPadded(out, date.year, 4);
  out.push_back('-');
  AppendPadded(out, date.month, 2);
  out.push_back('-');
  AppendPadded(out, date.day, 2);
  out.push_back('T');
  AppendPadded(out, of_day / 3600, 2);
  out.push_back(':');
  AppendPadded(out, of_day / 60 % 60, 2);
  out.push_back(':');
  AppendPadded(out, of_day % 60, 2);
  if (nanos != 0) {
    char digits[9];
    int32_t n = nanos;
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    // nanos is non-zero, so some digit is non-zero and this loop stops; 120000000 becomes ".12".
    while (digits[len - 1] == '0') {
      --len;
    }
    out.push_back('.');
    out.append(digits, static_cast<size_t>(len));
  }
  out.push_back('Z');
  return out;
}

}  // namespace tp::timefmt
