/*
 * Brings the stored copies of the bundled plugins up to date at start without downgrading or
 * displacing others. install_builtin_plugins walks a fixed table, asks the manager what sits at
 * each path, and deploys an entry when nothing is there or the stored record differs and is not
 * newer. Which one is newer comes from SemanticVersion: parse cuts a version text into three
 * numbers and two identifier lists, and the ordering operator compares the numbers first, then the
 * pre-release list, then the build list. The table is the sole state kept between calls.
 */
#include "zarndb-lib/plugins/builtin_plugins.h"

#include <array>

#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/plugins/builtin/builtin_modules.h"

namespace zarndb::plugins {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool identifier_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Leading zeros are refused, so "0" parses but "01" does not. The 19-digit limit is what lets the
// loop go without an overflow check: the largest such value, 9999999999999999999, still fits in 64
// unsigned bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// Splits at dots and fails as a whole if one piece is bad. An empty piece is bad too, so "",
// "a..b" and "a." give no list. With pre set, digit-only pieces may not have leading zeros:
// "rc.01" fails as a pre-release but passes as build metadata.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!identifier_ok(id)) return std::nullopt;
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Digits by value (leading zeros ignored, then fewer digits first); digits
// below other text; other text by ASCII; a longer list above its prefix.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool da = all_digits(a[i]), db = all_digits(b[i]);
    if (da && db) {
      // The zeros are stripped so that length can stand for magnitude: "010" becomes "10", longer
      // than "9", hence greater. An identifier of zeros alone has no other digit to find, and min
      // turns that into an empty view.
      const std::string_view va = std::string_view(a[i]).substr(std::min(a[i].find_first_not_of('0'), a[i].size()));
      const std::string_view vb = std::string_view(b[i]).substr(std::min(b[i].find_first_not_of('0'), b[i].size()));
      if (va.size() != vb.size()) return va.size() <=> vb.size();
      if (auto c = va.compare(vb); c != 0) return c <=> 0;
      // Equal values written differently must still not compare equal, or two different texts
      // would count as one version; "7" sorts below "007".
      if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
      continue;
    }
    if (da != db) return da ? std::strong_ordering::less : std::strong_ordering::greater;
    if (auto c = a[i].compare(b[i]); c != 0) return c <=> 0;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  std::optional<std::string_view> pre, build;
  // The plus sign has to be cut off before the hyphen is looked for, because build metadata may
  // contain hyphens: "1.0.0+a-b" has build "a-b" and no pre-release. A separator with nothing
  // after it leaves an empty but present part, which identifiers then rejects.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
  }
  std::array<std::uint64_t*, 3> parts = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(core.substr(start, i < 2 ? dot - start : std::string_view::npos));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    start = dot + 1;
  }
  if (pre) {
    auto ids = identifiers(*pre, true);
    if (!ids) return std::nullopt;
    v.pre = std::move(*ids);
  }
  if (build) {
    auto ids = identifiers(*build, false);
    if (!ids) return std::nullopt;
    v.build = std::move(*ids);
  }
  return v;
}

std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // An empty list ranks in opposite ways for the two parts: 1.0.0-rc.1 is below 1.0.0, which is
  // below 1.0.0+1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_identifiers(a.build, b.build);
}

// The array is static, so the returned span stays valid after the call.
std::span<const BuiltinPlugin> builtin_plugins() {
  static const std::array<BuiltinPlugin, 2> table = {
      BuiltinPlugin{"/org/zarndev/zarndb/plugins/extract", "extract", "extract", "0.1.0", "ZarnDB",
                    builtin::extract_module()},
      BuiltinPlugin{"/org/zarndev/zarndb/plugins/jq", "jq", "jq", "0.1.0", "ZarnDB", builtin::jq_module()},
  };
  return table;
}

PluginResult<std::vector<PluginSummary>> install_builtin_plugins(PluginManager& manager) {
  std::vector<PluginSummary> deployed;
  for (const BuiltinPlugin& entry : builtin_plugins()) {
    const std::string checksum = plugin_checksum(entry.module);
    auto stored = manager.get_plugin(entry.path);
    // A failed lookup or deployment ends the run at once; entries deployed before it stay
    // deployed, though their summaries are not returned.
    if (!stored) return std::unexpected(stored.error());
    bool deploy = !*stored;
    if (*stored) {
      const PluginRecord& r = **stored;
      const bool same_id = r.plugin_id == entry.plugin_id;
      const auto bundled = SemanticVersion::parse(entry.version);
      const auto current = r.version ? SemanticVersion::parse(*r.version) : std::nullopt;
      // A stored 0.1.0+local outranks a bundled 0.1.0 and is kept. A bundled version that does not
      // parse also counts as older, while a stored version that is absent or unparsable does not
      // count as newer and gets replaced.
      const bool older = !bundled || (current && *current > *bundled);
      const bool identical = r.checksum == checksum && r.version == entry.version && r.author == entry.author &&
                             r.name == entry.name;
      const bool wasm = r.plugin_type == PluginType::Wasm;
      if (same_id && older) {
        std::vector<logging::Field> fields = {logging::field("path", entry.path),
                                              logging::field("bundled_version", entry.version)};
        if (r.version) fields.push_back(logging::field("current_version", *r.version));
        logging::warn(kPluginManagerLogTarget,
                      "Bundled plugin version is older than stored plugin version; leaving stored plugin untouched",
                      std::move(fields));
      } else if (same_id) {
        deploy = !(identical && wasm);
      } else if (identical && wasm) {
        deploy = true;
      } else {
        logging::warn(kPluginManagerLogTarget, "Bundled plugin path is occupied by a different plugin ID; leaving it untouched",
                      {logging::field("path", entry.path), logging::field("bundled_plugin_id", entry.plugin_id),
                       logging::field("current_plugin_id", r.plugin_id)});
      }
    }
    if (!deploy) continue;
    auto record = manager.deploy_plugin(std::string(entry.name), std::string(entry.path), PluginType::Wasm,
                                        core::Bytes(entry.module.begin(), entry.module.end()),
                                        std::string(entry.version), std::string(entry.author),
                                        std::string(entry.plugin_id));
    if (!record) return std::unexpected(record.error());
    deployed.push_back(PluginSummary::from_record(*record));
  }
  return deployed;
}

}  // namespace zarndb::plugins
