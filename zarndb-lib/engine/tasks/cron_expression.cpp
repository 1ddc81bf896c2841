/*
 * Turns a cron text into one bitset per field, then tests points in time against those bits. parse
 * splits the text and has read_field mark each admitted value, and read_value checks single
 * numbers and names against the field's entry in kFields. fires_at and next_after split epoch
 * seconds into a day number and a second of the day, get the civil date from civil_from_days and
 * share day_matches for the date rule. The two flags parse records for unrestricted day fields
 * decide how day_matches combines the day bitsets.
 */
#include "zarndb-lib/engine/tasks/cron_expression.h"

#include <array>
#include <cctype>
#include <vector>

#include <fmt/format.h>

namespace zarndb::tasks {

namespace {

enum class Names { None, Months, Days };

// Both bounds are inclusive. min also picks the wording of the range refusal in read_value.
struct FieldSpec {
  std::string_view name;
  int min;
  int max;
  Names names;
};

// In the order of the fields in the text, as parse pairs them by position. The names appear
// verbatim in refusals.
constexpr std::array<FieldSpec, 7> kFields = {{
    {"Seconds", 0, 59, Names::None},
    {"Minutes", 0, 59, Names::None},
    {"Hours", 0, 23, Names::None},
    {"Days of Month", 1, 31, Names::None},
    {"Months", 1, 12, Names::Months},
    {"Days of Week", 1, 7, Names::Days},
    {"Years", kCronFirstYear, kCronLastYear, Names::None},
}};

std::string invalid(std::string_view detail) { return "Invalid expression: " + std::string(detail); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only the three-letter and the full names match, in either case, so "sept" is refused.
std::optional<int> month_number(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kShort = {"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
  static constexpr std::array<std::string_view, 12> kLong = {"january", "february", "march",     "april",
                                                             "may",     "june",     "july",      "august",
                                                             "september", "october", "november", "december"};
  const std::string n = lower(name);
  for (int i = 0; i < 12; ++i) {
    if (n == kShort[i] || n == kLong[i]) return i + 1;
  }
  return std::nullopt;
}

// Sunday is 1, as in the numeric form, so "tue" at index 2 gives 3; the two extra spellings below
// must agree with that.
std::optional<int> day_number(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kShort = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  static constexpr std::array<std::string_view, 7> kLong = {"sunday",   "monday", "tuesday", "wednesday",
                                                            "thursday", "friday", "saturday"};
  const std::string n = lower(name);
  for (int i = 0; i < 7; ++i) {
    if (n == kShort[i] || n == kLong[i]) return i + 1;
  }
  if (n == "tues") return 3;
  if (n == "thurs") return 5;
  return std::nullopt;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
bool all_letters(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// `named` only affects the wording when a range is refused.
struct Value {
  int number = 0;
  bool named = false;
};

// Takes a text that is all digits or all letters. Anything else, such as "5L" or the empty end of
// "5-", falls through to the general refusal.
std::expected<Value, std::string> read_value(std::string_view text, const FieldSpec& f) {
  if (all_digits(text)) {
    // Nine digits always fit an int; std::stoi would throw on a number too large for one.
    if (text.size() > 9) return std::unexpected(invalid("Invalid cron expression."));
    const int v = std::stoi(std::string(text));
    if (v > f.max) {
      if (f.min == 0) return std::unexpected(invalid(fmt::format("{} must be less than {}. ('{}' specified.)", f.name, f.max + 1, v)));
      if (f.min == 1) return std::unexpected(invalid(fmt::format("{} must be between 1 and {}. ('{}' specified.)", f.name, f.max, v)));
      return std::unexpected(invalid(fmt::format("{} must be less than {}. ('{}' specified.)", f.name, f.max + 1, v)));
    }
    // Reached by 0 in the fields that start at 1 and by years before the first one.
    if (v < f.min) {
      return std::unexpected(
          invalid(fmt::format("{} must be greater than or equal to {}. ('{}' specified.)", f.name, f.min, v)));
    }
    return Value{v, false};
  }
  if (all_letters(text)) {
    if (f.names == Names::None) {
      return std::unexpected(
          invalid(fmt::format("The '{}' field does not support using names. '{}' specified.", f.name, text)));
    }
    if (f.names == Names::Months) {
      auto m = month_number(text);
      if (!m) return std::unexpected(invalid(fmt::format("'{}' is not a valid month name.", text)));
      return Value{*m, true};
    }
    auto d = day_number(text);
    if (!d) return std::unexpected(invalid(fmt::format("'{}' is not a valid day of the week.", text)));
    return Value{*d, true};
  }
  return std::unexpected(invalid("Invalid cron expression."));
}

// One field into `bits` (index = value). `any` is set for "*" and "?" alone.
template <std::size_t N>
std::optional<std::string> read_field(std::string_view text, const FieldSpec& f, bool day_field, std::bitset<N>& bits,
                                      int offset, bool& any) {
  any = text == "*" || (day_field && text == "?");
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? text.size() - start : comma - start);
    // A leading, trailing or doubled comma gives an empty item, as in "1,,2".
    if (item.empty()) return invalid("Invalid cron expression.");
    std::string_view base = item;
    int step = 1;
    bool stepped = false;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      base = item.substr(0, slash);
      const std::string_view s = item.substr(slash + 1);
      if (!all_digits(s) || s.size() > 9) return invalid("Invalid cron expression.");
      step = std::stoi(std::string(s));
      // With a step of zero the loop that sets the bits would never end.
      if (step == 0) return invalid("range step cannot be zero");
      stepped = true;
    }
    int lo = f.min;
    int hi = f.max;
    if (base == "*" || (day_field && base == "?")) {
      // the whole range
    } else if (const std::size_t dash = base.find('-'); dash != std::string_view::npos) {
      auto a = read_value(base.substr(0, dash), f);
      if (!a) return a.error();
      auto b = read_value(base.substr(dash + 1), f);
      if (!b) return b.error();
      // Ranges do not wrap: "22-2" for hours is refused, and so is "fri-mon", which reads as 6-2.
      if (a->number > b->number) {
        const bool named = a->named || b->named;
        return invalid(fmt::format("Invalid {}range for {}: {}-{}", named ? "named " : "", f.name,
                                   base.substr(0, dash), base.substr(dash + 1)));
      }
      lo = a->number;
      hi = b->number;
    } else {
      auto v = read_value(base, f);
      if (!v) return v.error();
      lo = v->number;
      // A single value with a step runs on to the end of the field: "5/20" in minutes sets 5, 25
      // and 45.
      hi = stepped ? f.max : v->number;
    }
    // Items add to the same bits, so overlaps do no harm. read_value has kept both ends within the
    // field, which keeps the index inside the bitset; for years the offset makes 1970 bit 0 and
    // 2100 bit 130.
    for (int v = lo; v <= hi; v += step) bits.set(static_cast<std::size_t>(v - offset));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::nullopt;
}

// Days since 1970-01-01 to a civil date.
void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula. Day 0 of the epoch becomes 719468: era 4, day 135080 of the era,
  // year 369, day 306 of that year, month index 10, which is 1 January 1970.
  z += 719468;
  // An era is 400 years, or 146097 days. The adjustment for negative values makes the division
  // round down, so the day within the era is never negative.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so they belong to the next civil year.
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// Plain division rounds toward zero, which would put the second before the epoch in day 0. Here -1
// over 86400 gives -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::expected<CronExpression, std::string> CronExpression::parse(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // White space at the end of the text leaves an empty run, which must not count as a field.
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  if (fields.size() != 6 && fields.size() != 7) return std::unexpected(invalid("Invalid cron expression."));
  CronExpression e;
  bool any = false;
  if (auto err = read_field(fields[0], kFields[0], false, e.seconds_, 0, any)) return std::unexpected(*err);
  if (auto err = read_field(fields[1], kFields[1], false, e.minutes_, 0, any)) return std::unexpected(*err);
  if (auto err = read_field(fields[2], kFields[2], false, e.hours_, 0, any)) return std::unexpected(*err);
  if (auto err = read_field(fields[3], kFields[3], true, e.days_of_month_, 0, e.any_day_of_month_)) {
    return std::unexpected(*err);
  }
  if (auto err = read_field(fields[4], kFields[4], false, e.months_, 0, any)) return std::unexpected(*err);
  if (auto err = read_field(fields[5], kFields[5], true, e.days_of_week_, 0, e.any_day_of_week_)) {
    return std::unexpected(*err);
  }
  if (fields.size() == 7) {
    if (auto err = read_field(fields[6], kFields[6], false, e.years_, kCronFirstYear, any)) {
      return std::unexpected(*err);
    }
  } else {
    // Without a year field each year in the supported span is admitted.
    e.years_.set();
  }
  return e;
}

// The year is checked against the span first because bitset::test throws on an index out of range.
// With both day fields restricted, as in "0 0 0 13 * 6", the 13th matches and so does every
// Friday.
bool CronExpression::day_matches(int year, int month, int day, int weekday) const {
  if (year < kCronFirstYear || year > kCronLastYear || !years_.test(static_cast<std::size_t>(year - kCronFirstYear))) {
    return false;
  }
  if (!months_.test(static_cast<std::size_t>(month))) return false;
  const bool dom = days_of_month_.test(static_cast<std::size_t>(day));
  const bool dow = days_of_week_.test(static_cast<std::size_t>(weekday));
  if (any_day_of_month_ && any_day_of_week_) return true;
  if (any_day_of_month_) return dow;
  if (any_day_of_week_) return dom;
  return dom || dow;
}

bool CronExpression::fires_at(std::int64_t epoch_seconds) const {
  const std::int64_t days = floor_div(epoch_seconds, 86400);
  // Lies in 0 to 86399 even before 1970, since the day was rounded down.
  const std::int64_t sec = epoch_seconds - days * 86400;
  int y = 0, m = 0, d = 0;
  civil_from_days(days, y, m, d);
  // The remainder can be as low as -6; adding 11 makes it positive and sets the phase. Day 0 gives
  // 5 and day -1 gives 4, a Wednesday.
  const int weekday = static_cast<int>(((days % 7) + 11) % 7) + 1;  // 1970-01-01 was a Thursday (5)
  return day_matches(y, m, d, weekday) && hours_.test(static_cast<std::size_t>(sec / 3600)) &&
         minutes_.test(static_cast<std::size_t>(sec / 60 % 60)) && seconds_.test(static_cast<std::size_t>(sec % 60));
}

// Walks forward day by day and looks at hours, minutes and seconds only on days that match. A date
// that never occurs, such as 30 February, is walked to the end of the last year and then gives
// none.
std::optional<std::int64_t> CronExpression::next_after(std::int64_t epoch_seconds) const {
  const std::int64_t from = epoch_seconds + 1;
  std::int64_t days = floor_div(from, 86400);
  std::int64_t first_second = from - days * 86400;
  // Only the first day starts part-way through; each later one starts at midnight.
  for (;; ++days, first_second = 0) {
    int y = 0, m = 0, d = 0;
    civil_from_days(days, y, m, d);
    if (y > kCronLastYear) return std::nullopt;
    const int weekday = static_cast<int>(((days % 7) + 11) % 7) + 1;
    if (!day_matches(y, m, d, weekday)) continue;
    for (std::int64_t h = first_second / 3600; h < 24; ++h) {
      if (!hours_.test(static_cast<std::size_t>(h))) continue;
      // The starting minute and second bind only in the starting hour and minute. From 10:15:30
      // the search tries 10:15 from second 30, 10:16 from second 0 and 11:00 from minute 0.
      const std::int64_t m0 = h == first_second / 3600 ? first_second / 60 % 60 : 0;
      for (std::int64_t mi = m0; mi < 60; ++mi) {
        if (!minutes_.test(static_cast<std::size_t>(mi))) continue;
        const std::int64_t s0 = (h == first_second / 3600 && mi == m0 && m0 == first_second / 60 % 60) ? first_second % 60 : 0;
        for (std::int64_t s = s0; s < 60; ++s) {
          if (seconds_.test(static_cast<std::size_t>(s))) return days * 86400 + h * 3600 + mi * 60 + s;
        }
      }
    }
  }
}

}  // namespace zarndb::tasks
