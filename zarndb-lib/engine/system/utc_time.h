#pragma once
// Instants in UTC with nanosecond precision and their RFC 3339 text, the form
// in which key, refresh-token and magic-link records keep their times.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zarndb::system {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime utc_now();
// "2025-01-15T10:20:30.123456700Z": the fraction with 3, 6 or 9 digits, the
// fewest that hold it exactly, left out when zero.
std::string format_rfc3339(UtcTime t);
// RFC 3339 date-time with "Z" or a numeric offset (converted to UTC), "T" or
// "t" or a space between date and time, any number of fraction digits
// (digits past the ninth are dropped); nullopt on anything else.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace zarndb::system
