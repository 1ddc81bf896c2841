/*
 * Reads, writes and updates the cron schedules stored as JSON in the tree, and decides whether a
 * schedule is due in a given minute. Expressions are written as in crontab, with 0 or 7 for
 * Sunday, while the parser wants a seconds field and counts days from Sunday as 1, so validation
 * and the due check both go through normalize_cron_expression first. The strict loader reports
 * errors and is the base of updates; the lenient one falls back to an empty list. An update loads,
 * changes and saves under one mutex of the process.
 */
#include "zarndb-lib/engine/tasks/cron_config.h"

#include <cctype>
#include <mutex>

#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/tasks/cron_expression.h"
#include "zarndb-lib/engine/tasks/json_read.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::tasks {

namespace {

using detail::Json;
using detail::shape_error;

// Takes a schedule as an object or as an array in the order id, task_type, schedule, args,
// enabled. Only enabled may be left out, and then the default of CronSchedule stands. args may be
// any JSON value, null included, and is kept as text.
std::expected<CronSchedule, JsonReadError> schedule_from(const Json& j) {
  CronSchedule s;
  if (j.is_array()) {
    if (j.size() < 4 || j.size() > 5) {
      return std::unexpected(shape_error("invalid length " + std::to_string(j.size()) + ", expected struct CronSchedule with 5 elements"));
    }
    for (int i = 0; i < 3; ++i) {
      if (!j[i].is_string()) return std::unexpected(shape_error("invalid type: expected a string"));
    }
    s.id = j[0].get<std::string>();
    s.task_type = j[1].get<std::string>();
    s.schedule = j[2].get<std::string>();
    s.args_json = j[3].dump();
    if (j.size() == 5) {
      if (!j[4].is_boolean()) return std::unexpected(shape_error("invalid type: expected a boolean"));
      s.enabled = j[4].get<bool>();
    }
    return s;
  }
  if (!j.is_object()) return std::unexpected(shape_error("invalid type: expected struct CronSchedule"));
  // Presence is checked for all the keys before any type, so a missing field is reported ahead of
  // a mistyped one.
  for (const char* key : {"id", "task_type", "schedule", "args"}) {
    if (!j.contains(key)) return std::unexpected(shape_error(std::string("missing field `") + key + "`"));
  }
  for (const char* key : {"id", "task_type", "schedule"}) {
    if (!j.at(key).is_string()) {
      return std::unexpected(shape_error(std::string("invalid type for `") + key + "`: expected a string"));
    }
  }
  s.id = j.at("id").get<std::string>();
  s.task_type = j.at("task_type").get<std::string>();
  s.schedule = j.at("schedule").get<std::string>();
  s.args_json = j.at("args").dump();
  if (auto it = j.find("enabled"); it != j.end()) {
    if (!it->is_boolean()) return std::unexpected(shape_error("invalid type for `enabled`: expected a boolean"));
    s.enabled = it->get<bool>();
  }
  return s;
}

// Text that is not JSON becomes null instead of throwing, so one bad args text does not keep the
// whole config from being written.
Json args_value(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  return j.is_discarded() ? Json(nullptr) : j;
}

// The pieces are views into text, which must outlive them.
std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Digits with one optional leading '+', as an unsigned 32-bit number.
std::optional<std::uint32_t> day_value(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v is below 2^32 before the next multiplication and cannot wrap,
    // however long the text is.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Bytes from 0x80 up count as letters, so a field with non-ASCII text reaches the parser as
// written.
bool has_alpha(std::string_view s) {
  for (unsigned char c : s) {
    if (std::isalpha(c) || c >= 0x80) return true;
  }
  return false;
}

// A crontab range a-7 (Sunday at its end) in the parser's numbering, where
// it would otherwise wrap: "a'-7,1".
std::optional<std::string> range_to_sunday(std::string_view start, std::string_view end) {
  const auto a = day_value(start);
  const auto b = day_value(end);
  if (!a || !b || *b != 7 || *a > 7) return std::nullopt;
  // 0-7 is the whole week, 1-7 for the parser; 7-7 is Sunday alone.
  if (*a == 0 || *a == 7) return std::string(*a == 0 ? "1-7" : "1");
  // 5-7, Friday to Sunday, becomes 6-7,1. Shifting both ends would give 6-1, which runs backwards.
  return std::to_string(*a + 1) + "-7,1";
}

// "a-7/n" written out as the list of the days it names.
std::optional<std::string> stepped_range_to_sunday(std::string_view base, std::string_view step) {
  const std::size_t dash = base.find('-');
  if (dash == std::string_view::npos || base.find(',') != std::string_view::npos) return std::nullopt;
  const auto a = day_value(base.substr(0, dash));
  const auto b = day_value(base.substr(dash + 1));
  const auto n = day_value(step);
  // A step of 0 has to be refused here, since the loop below would never advance.
  if (!a || !b || !n || *n == 0 || *b != 7 || *a > 7) return std::nullopt;
  std::string out;
  // Steps in crontab numbering and converts each day on its own: 1-7/2 visits 1, 3, 5 and 7 and
  // gives 2,4,6,1.
  for (std::uint32_t d = *a; d <= 7; d += *n) {
    if (!out.empty()) out += ",";
    out += convert_cron_day_number(std::to_string(d));
  }
  return out;
}

bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
  // nlohmann's own == holds 1 and 1.0 equal; comparing the types first keeps them apart, at every
  // depth.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_json(a[i], b[i])) return false;
      }
      return true;
    case nlohmann::json::value_t::object:
      // With equal sizes, finding each key of a in b proves that the key sets match, whatever
      // their order.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !same_json(*it, *other)) return false;
      }
      return true;
    default: return a == b;
  }
}

// Held by update_cron_config alone. Code that changes the config based on what it read has to go
// through that function, or it can overwrite another thread's change.
std::mutex& cron_update_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::expected<CronSchedule, JsonReadError> parse_cron_schedule(std::string_view text) {
  auto j = detail::read_json(text);
  if (!j) return std::unexpected(j.error());
  return schedule_from(*j);
}

std::expected<CronConfig, JsonReadError> parse_cron_config(std::string_view text) {
  auto j = detail::read_json(text);
  if (!j) return std::unexpected(j.error());
  // Points into the value held by j, so j must stay alive and unchanged until the loop below is
  // done.
  const Json* list = nullptr;
  if (j->is_object()) {
    auto it = j->find("schedules");
    if (it == j->end()) return std::unexpected(shape_error("missing field `schedules`"));
    list = &*it;
  } else if (j->is_array() && j->size() == 1) {
    list = &(*j)[0];
  } else {
    return std::unexpected(shape_error("invalid type: expected struct CronConfig"));
  }
  if (!list->is_array()) return std::unexpected(shape_error("invalid type for `schedules`: expected a sequence"));
  CronConfig config;
  for (const Json& item : *list) {
    auto s = schedule_from(item);
    // One bad schedule fails the whole config; no partial list is returned.
    if (!s) return std::unexpected(s.error());
    config.schedules.push_back(std::move(*s));
  }
  return config;
}

std::string serialize_cron_config(const CronConfig& config) {
  Json list = Json::array();
  for (const CronSchedule& s : config.schedules) {
    Json o = Json::object();
    o["id"] = s.id;
    o["task_type"] = s.task_type;
    o["schedule"] = s.schedule;
    o["args"] = args_value(s.args_json);
    o["enabled"] = s.enabled;
    list.push_back(std::move(o));
  }
  Json doc = Json::object();
  doc["schedules"] = std::move(list);
  // Invalid UTF-8 is written as the replacement character, where the default handler would throw.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string cron_schedule_json(const CronSchedule& s) {
  nlohmann::json o = nlohmann::json::object();  // sorted keys
  o["args"] = nlohmann::json::parse(s.args_json, nullptr, false);
  // A discarded value must not stay in the object, as dump() would print it as text that is not
  // JSON.
  if (o["args"].is_discarded()) o["args"] = nullptr;
  o["enabled"] = s.enabled;
  o["id"] = s.id;
  o["schedule"] = s.schedule;
  o["task_type"] = s.task_type;
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A missing file counts as an empty config. Other read errors and text that does not parse go back
// to the caller.
core::Result<CronConfig> load_cron_config_strict(tree::TreeHandle tree) {
  auto bytes = tree::DirectoryOps(tree).read_file(kCronConfigPath);
  if (!bytes) {
    if (bytes.error().kind() == core::EngineError::Kind::NotFound) return CronConfig{};
    return core::fail(bytes.error());
  }
  auto parsed = parse_cron_config(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) {
    return core::fail(core::EngineError::invalid_input("/.zarndb-config/cron.json does not parse: " +
                                                       parsed.error().message));
  }
  return std::move(*parsed);
}

// Gives an empty config on any failure: read errors pass silently, parse errors are logged. The
// result must not be changed and saved back, since that would replace a file that merely failed to
// parse.
CronConfig load_cron_config(tree::TreeHandle tree) {
  auto bytes = tree::DirectoryOps(tree).read_file(kCronConfigPath);
  if (!bytes) return {};
  auto parsed = parse_cron_config(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) {
    logging::warn(kCronLogTarget, "Failed to parse /.zarndb-config/cron.json: " + parsed.error().message +
                                      " \xE2\x80\x94 schedules disabled");
    return {};
  }
  return std::move(*parsed);
}

// Replaces the whole file as the system user. Expressions are not checked here;
// validate_cron_expression does that.
core::Status save_cron_config(tree::TreeHandle tree, const CronConfig& config) {
  const std::string text = serialize_cron_config(config);
  const core::ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  ZARN_TRY(tree::DirectoryOps(tree).store_file(events::RequestContext::system(), kCronConfigPath, bytes,
                                               std::string("application/json")));
  return {};
}

core::Status update_cron_config(tree::TreeHandle tree, const std::function<bool(CronConfig&)>& change) {
  std::lock_guard lock(cron_update_mutex());
  // The strict load makes the update fail on a broken file instead of overwriting it with the new
  // change alone.
  CronConfig config = ZARN_TRY(load_cron_config_strict(tree));
  // A change that returns false saves nothing and still counts as success. It runs under the lock,
  // which is not recursive, so it must not call update_cron_config itself.
  if (!change(config)) return {};
  return save_cron_config(tree, config);
}

// Maps 0 and 7 to 1, and 1 to 6 to 2 to 7. Anything else, such as 9 or *, comes back unchanged and
// is left to the parser.
std::string convert_cron_day_number(std::string_view text) {
  const auto v = day_value(text);
  if (!v) return std::string(text);
  if (*v == 0 || *v == 7) return "1";
  if (*v <= 6) return std::to_string(*v + 1);
  return std::string(text);
}

// Splits at commas first, then at a dash, then converts single days: "1,3-5" gives "2,4-6". Pieces
// hold no comma, so the recursion is one level deep. An empty piece stays empty.
std::string convert_cron_day_list(std::string_view field) {
  if (field.find(',') != std::string_view::npos) {
    std::string out;
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = field.find(',', start);
      const std::string_view piece =
          field.substr(start, comma == std::string_view::npos ? field.size() - start : comma - start);
      out += convert_cron_day_list(piece);
      if (comma == std::string_view::npos) break;
      out += ",";
      start = comma + 1;
    }
    return out;
  }
  if (const std::size_t dash = field.find('-'); dash != std::string_view::npos) {
    const std::string_view start = field.substr(0, dash);
    const std::string_view end = field.substr(dash + 1);
    if (auto wrapped = range_to_sunday(start, end)) return *wrapped;
    return convert_cron_day_number(start) + "-" + convert_cron_day_number(end);
  }
  return convert_cron_day_number(field);
}

// Puts a seconds field of 0 in front and renumbers the weekdays: "30 9 * * 1-5" becomes "0 30 9 *
// * 2-6". With a field count other than 5 or 6 the weekday cannot be located, so only the seconds
// field is added.
std::string normalize_cron_expression(std::string_view expression) {
  std::vector<std::string_view> fields = split_ws(expression);
  if (fields.size() != 5 && fields.size() != 6) return "0 " + std::string(expression);
  std::string dow(fields[4]);
  if (dow == "*" || dow == "?" || has_alpha(dow)) {
    // stays as written (names are the parser's)
  } else if (const std::size_t slash = dow.find('/'); slash != std::string::npos) {
    const std::string base = dow.substr(0, slash);
    const std::string step = dow.substr(slash + 1);
    // A range ending in 7 is written out as a list and loses its step. Other bases keep it: 1-5/2
    // becomes 2-6/2, which names the same days.
    if (auto listed = stepped_range_to_sunday(base, step)) {
      dow = *listed;
    } else {
      dow = (base == "*" ? base : convert_cron_day_list(base)) + "/" + step;
    }
  } else {
    dow = convert_cron_day_list(dow);
  }
  std::string out = "0";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    out += " ";
    out += i == 4 ? std::string_view(dow) : fields[i];
  }
  return out;
}

// Returns the parser's error text, or nullopt for a valid expression. It checks the same
// normalized form that cron_is_due evaluates.
std::optional<std::string> validate_cron_expression(std::string_view expression) {
  auto parsed = CronExpression::parse(normalize_cron_expression(expression));
  if (!parsed) return parsed.error();
  return std::nullopt;
}

// Tells whether the expression fires in the minute that contains now_ms. Repeated calls within
// that minute give the same answer, so the caller has to prevent a second start. An expression
// that does not parse is never due.
bool cron_is_due(std::string_view expression, std::int64_t now_ms) {
  auto parsed = CronExpression::parse(normalize_cron_expression(expression));
  if (!parsed) return false;
  // Start of the minute in seconds. The negative branch rounds down, as plain division would round
  // toward zero: -1 ms gives -60000 / 60000 = -1 and so -60.
  const std::int64_t minute_start = (now_ms >= 0 ? now_ms / 60000 : (now_ms - 59999) / 60000) * 60;
  // Starts one second early so that a firing at second 0 of this minute lies after from.
  const std::int64_t from = minute_start - 1;
  const std::optional<std::int64_t> next = parsed->next_after(from);
  if (!next) return false;
  const std::int64_t diff = *next - from;
  // Normalized expressions fire at second 0, so a firing in this minute gives 1, and one in the
  // next minute gives 61 and is not due yet.
  return diff >= 0 && diff < 60;
}

// Spacing and key order make no difference. Text that does not parse gives a discarded value,
// which equals nothing, so two identical broken texts are still unequal.
bool json_args_equal(std::string_view a, std::string_view b) {
  const nlohmann::json ja = nlohmann::json::parse(a, nullptr, false);
  const nlohmann::json jb = nlohmann::json::parse(b, nullptr, false);
  return same_json(ja, jb);
}

}  // namespace zarndb::tasks
