/*
 * Converts between nanosecond UTC instants and RFC 3339 text. Formatting splits an instant into
 * its calendar day and the time since midnight, then adds the shortest exact fraction. Parsing
 * reads date and time at fixed positions, then moves a cursor over the optional fraction and the
 * zone, and must end exactly at the end of the text. No state is kept between calls, and text that
 * does not fit gives nullopt.
 */
#include "zarndb-lib/engine/system/utc_time.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace zarndb::system {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The bounds check comes first, so callers may pass positions past the end. out is written only on
// success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

UtcTime utc_now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

std::string format_rfc3339(UtcTime t) {
  // Rounds down instead of toward zero, so instants before 1970 keep a non-negative time of day:
  // one nanosecond before the epoch is 1969-12-31 with 23:59:59.999999999.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const auto since_midnight = t - day;
  const auto secs = std::chrono::floor<seconds>(since_midnight);
  const std::int64_t frac = (since_midnight - secs).count();
  const std::int64_t s = secs.count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), s / 3600,
                                (s / 60) % 60, s % 60);
  if (frac != 0) {
    // 120000000 ns prints as .120, 123456000 as .123456 and 123456700 as .123456700.
    if (frac % 1000000 == 0) {
      out += fmt::format(".{:03}", frac / 1000000);
    } else if (frac % 1000 == 0) {
      out += fmt::format(".{:06}", frac / 1000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  out += 'Z';
  return out;
}

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test must precede the first plain index such as s[4]. The shortest text is 20
  // characters: 19 of date and time plus the zone letter.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses dates such as 30 February. Second 60 is refused too, so a leap second does not
  // parse.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The first digit counts 100 ms, so .5 gives 500000000. After nine digits scale is 0 and
    // further digits add nothing, however many follow.
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset_s = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below, as local time is UTC plus offset: 10:00+02:00 gives 7200 and
    // ends as 08:00Z.
    offset_s = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  const std::int64_t total_s = days * 86400 + hour * 3600 + minute * 60 + second - offset_s;
  // Outside the span of 64-bit nanoseconds (about 1677 to 2262).
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  // The one second taken off kLimit leaves room for frac_ns, so the product and sum below fit in
  // 64 bits.
  if (total_s > kLimit || total_s < -kLimit) return std::nullopt;
  return UtcTime(nanoseconds(total_s * 1000000000 + frac_ns));
}

}  // namespace zarndb::system
