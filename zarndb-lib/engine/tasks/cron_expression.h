#pragma once
// Cron expressions in the seconds-first form the schedules are turned into:
// six or seven fields separated by white space, seconds (0-59), minutes
// (0-59), hours (0-23), day of month (1-31), month (1-12, or names), day of
// week (1-7 with 1 = Sunday, or names) and optionally year (1970-2100). A
// field is "*", a value, a range a-b, a step x/n (x being "*", a value or a
// range), or a comma list of these; "?" stands for any day in the two day
// fields. When both day fields are restricted a day matches either (as
// crontab has it); otherwise the restricted one decides. Times are UTC.
//
// Refusals read "Invalid expression: " and what is wrong.

#include <bitset>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zarndb::tasks {

inline constexpr int kCronFirstYear = 1970;
inline constexpr int kCronLastYear = 2100;

class CronExpression {
 public:
  [[nodiscard]] static std::expected<CronExpression, std::string> parse(std::string_view text);

  // Whether the expression fires at this second (seconds since the Unix epoch).
  bool fires_at(std::int64_t epoch_seconds) const;
  // The first fire time strictly after `epoch_seconds`; none when there is no
  // later one up to the last year.
  std::optional<std::int64_t> next_after(std::int64_t epoch_seconds) const;

 private:
  bool day_matches(int year, int month, int day, int weekday) const;

  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_;  // 1..31
  std::bitset<13> months_;         // 1..12
  std::bitset<8> days_of_week_;    // 1..7, 1 = Sunday
  std::bitset<kCronLastYear - kCronFirstYear + 1> years_;
  bool any_day_of_month_ = true;
  bool any_day_of_week_ = true;
};

}  // namespace zarndb::tasks
