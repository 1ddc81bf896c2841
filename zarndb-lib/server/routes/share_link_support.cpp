#include "zarndb-lib/server/routes/share_link_support.h"

#include <utility>

#include "zarndb-lib/engine/system/api_key_rules.h"
#include "zarndb-lib/engine/system/utc_time.h"

namespace zarndb::server::routes {

namespace {

constexpr std::string_view kGlobSpecial = "\\*?[]{},!";

bool grants_something(const system::KeyRule& rule) { return rule.permitted != system::kNoFlags; }

// The glob less its trailing "/**" and then "**" (each repeatedly).
std::string_view strip_recursive_tail(std::string_view glob) {
  while (glob.ends_with("/**")) glob.remove_suffix(3);
  while (glob.ends_with("**")) glob.remove_suffix(2);
  return glob;
}

}  // namespace

// "/a[1]" becomes "/a\[1\]". A literal "**" becomes "\*\*", which no longer ends in "**" and so is
// not taken for a recursive tail.
std::string escape_glob(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (kGlobSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string unescape_glob(std::string_view glob) {
  std::string out;
  out.reserve(glob.size());
  for (std::size_t i = 0; i < glob.size(); ++i) {
    // Stepping past the backslash copies the next character unexamined, so an escaped backslash
    // yields one. A lone backslash at the end is kept.
    if (glob[i] == '\\' && i + 1 < glob.size()) ++i;
    out.push_back(glob[i]);
  }
  return out;
}

std::string share_link_glob(std::string_view normalized, bool directory) {
  if (!directory) return escape_glob(normalized);
  if (normalized == "/") return "/**";
  return escape_glob(normalized) + "/**";
}

std::string share_link_preset_label(std::string_view permissions) {
  if (permissions == "-r--l---") return "View only";
  if (permissions == "crudl---") return "Can edit";
  if (permissions == "crudlify") return "Full access";
  return "Custom";
}

std::vector<system::ApiKeyRecord> active_share_link_keys(std::vector<system::ApiKeyRecord> keys, std::int64_t now_ms) {
  std::erase_if(keys, [now_ms](const system::ApiKeyRecord& k) {
    // A key expiring exactly now already counts as expired.
    return k.user_id.has_value() || k.is_revoked || k.expires_at <= now_ms;
  });
  return keys;
}

std::vector<system::ApiKeyRecord> filter_keys_by_rule_path(std::vector<system::ApiKeyRecord> keys,
                                                           std::string_view path) {
  std::erase_if(keys, [path](const system::ApiKeyRecord& k) {
    for (const system::KeyRule& rule : k.rules) {
      if (!grants_something(rule)) continue;
      const std::string glob = unescape_glob(rule.glob);
      if (glob.starts_with(path)) return false;
      if (path.starts_with(unescape_glob(strip_recursive_tail(rule.glob)))) return false;
    }
    return true;
  });
  return keys;
}

std::vector<std::string> share_link_rule_paths(const std::vector<system::KeyRule>& rules) {
  std::vector<std::string> out;
  for (const system::KeyRule& rule : rules) {
    if (!grants_something(rule) || !rule.glob.ends_with("**")) continue;
    out.push_back(unescape_glob(strip_recursive_tail(rule.glob)));
  }
  return out;
}

nlohmann::json share_link_list_entry_json(const system::ApiKeyRecord& record) {
  std::string created = system::format_rfc3339(record.created_at);
  if (created.ends_with('Z')) created.replace(created.size() - 1, 1, "+00:00");
  // The first rule holds the link's letters because plan_link puts the catch-all last.
  return nlohmann::json{{"created_at", created},
                        {"expires_at", record.expires_at},
                        {"key_id", record.key_id.to_string()},
                        {"label", record.label ? nlohmann::json(*record.label) : nlohmann::json(nullptr)},
                        {"paths", share_link_rule_paths(record.rules)},
                        {"permissions", record.rules.empty() ? std::string(system::kNoFlags) : record.rules.front().permitted}};
}

}  // namespace zarndb::server::routes
