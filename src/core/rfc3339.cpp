/*
 * Converts RFC 3339 timestamps to Unix milliseconds and back by pure calendar arithmetic, so the
 * system's time zone plays no part. The parser moves one position through the text with digits and
 * expect, and gives up at the first mismatch or on leftover text. Both directions count in eras of
 * 400 years, 146097 days each, with years that begin in March.
 */
#include "core/rfc3339.h"

#include <fmt/format.h>

namespace tovan {

namespace {
// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count to the year before, which puts the leap day at the very end of a
  // year.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted to round down: -1 gives era -1
  // and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here and February month 11; (153 * 1 + 2) / 5 = 31 is the number of days
  // before April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4 and doe 135080; 4 * 146097 + 135080 = 719468, so the result
  // is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : k[m - 1];
}

// Reads exactly n digits at pos.
bool digits(std::string_view t, size_t& pos, size_t n, int64_t& out) {
  // pos moves only on success, but out may hold a partial number after a failure.
  if (pos + n > t.size()) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = t[pos + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view t, size_t& pos, char c) {
  if (pos >= t.size() || t[pos] != c) return false;
  ++pos;
  return true;
}
}  // namespace

std::optional<int64_t> rfc3339_to_ms(std::string_view t) {
  size_t pos = 0;
  int64_t year, month, day, hour, minute, second;
  if (!digits(t, pos, 4, year) || !expect(t, pos, '-') || !digits(t, pos, 2, month) || !expect(t, pos, '-') ||
      !digits(t, pos, 2, day))
    return std::nullopt;
  if (pos >= t.size() || (t[pos] != 'T' && t[pos] != 't' && t[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!digits(t, pos, 2, hour) || !expect(t, pos, ':') || !digits(t, pos, 2, minute) || !expect(t, pos, ':') ||
      !digits(t, pos, 2, second))
    return std::nullopt;
  // The month is tested first because days_in_month uses it as an array index.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;
  // A leap second (60) is allowed and read as the last second of its minute.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (second == 60) second = 59;
  int64_t millis = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // Digits past the third are read but dropped, not rounded: ".1239" gives 123.
      if (n < 3) millis = millis * 10 + (t[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Pads a short fraction: ".5" becomes 500.
    for (size_t k = n; k < 3; ++k) millis *= 10;
  }
  int64_t offset_min = 0;
  if (pos >= t.size()) return std::nullopt;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    const int sign = t[pos] == '-' ? -1 : 1;
    ++pos;
    int64_t oh, om;
    if (!digits(t, pos, 2, oh) || !expect(t, pos, ':') || !digits(t, pos, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The sign covers hours and minutes alike: "-03:30" is -210. The offset is subtracted below,
    // so 12:00+02:00 becomes 10:00 UTC.
    offset_min = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  const int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_min * 60;
  return secs * 1000 + millis;
}

std::string ms_to_rfc3339(int64_t ms) {
  int64_t secs = ms / 1000, millis = ms % 1000;
  // Remainders must not be negative for times before 1970: -1 becomes second -1 with 999 ms, then
  // day -1 with 86399 seconds, which is 1969-12-31T23:59:59.999Z.
  if (millis < 0) millis += 1000, secs -= 1;
  int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) rem += 86400, days -= 1;
  // Civil date from days (inverse of days_from_civil).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing; the last day of an era, 146096, gives 145999 / 365 =
  // 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Back from March-based months: 0 to 9 are March to December, 10 and 11 are January and
  // February, which belong to the next calendar year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, rem / 3600, rem % 3600 / 60, rem % 60,
                     millis);
}

}  // namespace tovan
