/*
 * Turns stored directory children, or the entries of a recursive walk, into JSON items, narrows
 * them by access rules and answers with one sorted page. Both response functions pass a single
 * item vector through the same order of steps: build, key rules, hidden entries, user permissions,
 * then sort and page. The filters edit that vector in place, and the key rules run before the user
 * step because letters they have set are left alone there. Paging comes last, so the reported
 * total counts just the items that got through the filters.
 */
#include "zarndb-lib/server/routes/listing.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/fuzzy/unicode.h"
#include "zarndb-lib/engine/fuzzy/utf8.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/routes/file_read.h"

namespace zarndb::server::routes {

namespace {

// Upper bound for a requested depth, so 1000 becomes 256. Negative depths are folded to -1
// instead.
constexpr std::int32_t kMaxWalkDepth = 256;
// Slots follow kPositions: 'r' sits at index 1 and 'l' at index 4, so this grants read and list
// alone.
constexpr std::string_view kLeadsToRulePermissions = "-r--l---";
// The leading slash ties the match to the root: "/.zarndb-a/b" matches, "/docs/.zarndb-a" does
// not.
constexpr std::string_view kHiddenRootPrefix = "/.zarndb-";

// The positions of effective_permissions and the operation each one asks.
struct PermissionPosition {
  char letter;
  Op op;
};
// The order is part of the reply format: entry i fills character i of the letters string. A new
// entry also needs a longer "--------" in effective_permissions and a matching
// kLeadsToRulePermissions.
constexpr PermissionPosition kPositions[] = {
    {'c', Op::Create}, {'r', Op::Read},  {'u', Op::Update}, {'d', Op::Delete},
    {'l', Op::List},   {'i', Op::Index}, {'f', Op::Deploy}, {'y', Op::Configure},
};

// A missing key, a non-string value and a non-object item all give an empty string, so callers
// cannot tell these cases apart.
std::string string_member(const ListingItemJson& item, const char* key) {
  if (!item.is_object()) return {};
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

ListingItemJson make_item(std::string path, const std::string& name, std::uint8_t entry_type,
                          const core::Bytes& hash, std::uint64_t size, std::uint64_t created_at,
                          std::uint64_t updated_at, const std::optional<std::string>& content_type) {
  ListingItemJson item = ListingItemJson::object();
  // The key is present even without a content type, as null; "target", by contrast, is added only
  // when there is one.
  item["content_type"] = content_type ? ListingItemJson(*content_type) : ListingItemJson();
  item["created_at"] = static_cast<std::int64_t>(created_at);
  item["entry_type"] = entry_type;
  item["hash"] = core::to_hex(hash);
  item["name"] = name;
  item["path"] = std::move(path);
  // Stays unsigned, because sort_entry accepts a size only if is_number_unsigned holds; a signed
  // value would sort as 0.
  item["size"] = size;
  item["updated_at"] = static_cast<std::int64_t>(updated_at);
  return item;
}

// The sort key of one item, computed once.
struct SortEntry {
  bool directory = false;
  // Only the field for the chosen sort key is filled; the others keep their defaults and are not
  // compared.
  std::uint64_t size = 0;
  std::int64_t time = 0;
  std::string name;  // lower-cased
  // Position in the unsorted item vector. Sorting moves these small entries and leaves the JSON
  // objects where they are.
  std::size_t index = 0;
};

enum class SortKey { Name, Size, CreatedAt, UpdatedAt };

SortEntry sort_entry(const ListingItemJson& item, SortKey key, std::size_t index) {
  SortEntry e;
  e.index = index;
  if (!item.is_object()) return e;
  auto type = item.find("entry_type");
  // is_number_integer also accepts unsigned numbers, which matters because make_item stores
  // entry_type from a uint8_t.
  e.directory = type != item.end() && type->is_number_integer() && type->get<std::int64_t>() == 3;
  switch (key) {
    case SortKey::Size: {
      auto it = item.find("size");
      if (it != item.end() && it->is_number_unsigned()) e.size = it->get<std::uint64_t>();
      break;
    }
    case SortKey::CreatedAt:
    case SortKey::UpdatedAt: {
      auto it = item.find(key == SortKey::CreatedAt ? "created_at" : "updated_at");
      if (it != item.end() && it->is_number_integer()) e.time = it->get<std::int64_t>();
      break;
    }
    case SortKey::Name:
      // Lower-casing works on decoded text, and the result is encoded again for a plain byte
      // comparison. "Beta" thus sorts after "alpha", although 'B' comes before 'a' in raw bytes.
      e.name = fuzzy::encode_utf8(fuzzy::to_lower(fuzzy::decode_utf8(string_member(item, "name"))));
      break;
  }
  return e;
}

void log_engine(std::string message) { logging::error(kEngineRoutesLogTarget, message); }

}  // namespace

// ---------- items ----------

ListingItemJson listing_item_from_child(const tree::DirectoryOps& ops, std::string_view dir,
                                        const tree::ChildEntry& child) {
  // The root needs its own case: child "a" of "/" is "/a", where the general form would give
  // "//a".
  std::string path = dir == "/" ? "/" + child.name : std::string(dir) + "/" + child.name;
  std::optional<std::string> target;
  if (child.entry_type == 8) {
    auto link = ops.get_symlink(path);
    // A failed lookup or an absent link does not fail the listing; the item just goes out without
    // "target". This must run before path is moved into the item.
    if (link && *link) target = (*link)->target;
  }
  ListingItemJson item = make_item(std::move(path), child.name, child.entry_type, child.hash, child.total_size,
                                   child.created_at, child.updated_at, child.content_type);
  if (target) item["target"] = *target;
  return item;
}

ListingItemJson listing_item_from_walk(const tree::ListingItem& entry) {
  ListingItemJson item = make_item(entry.path, entry.name, entry.entry_type, entry.hash, entry.total_size,
                                   entry.created_at, entry.updated_at, entry.content_type);
  if (entry.entry_type == 8 && entry.target) item["target"] = *entry.target;
  return item;
}

// ---------- filters ----------

void key_rule_filter(std::vector<ListingItemJson>& items, const std::vector<auth::KeyRule>& rules, Op op) {
  std::vector<ListingItemJson> kept;
  kept.reserve(items.size());
  for (ListingItemJson& item : items) {
    const std::string p = string_member(item, "path");
    const auth::KeyRule* rule = routes::first_matching_rule(rules, p);
    // A rule whose glob is exactly "**" does not count as the item's own. Such an item goes on to
    // the test below and, if kept, shows the fixed read-and-list letters instead of the rule's
    // permitted string.
    if (rule != nullptr && rule->glob != "**") {
      // The first matching rule is final: if it refuses the operation, the item is dropped without
      // trying later rules or the lead-to test.
      if (!rule_permits(rule->permitted, op)) continue;
      if (item.is_object()) item["effective_permissions"] = rule->permitted;
      kept.push_back(std::move(item));
      continue;
    }
    // No rule of its own: kept only on the way to a rule's base.
    if (!routes::rules_match_or_lead_to(rules, p)) continue;
    if (item.is_object()) item["effective_permissions"] = std::string(kLeadsToRulePermissions);
    kept.push_back(std::move(item));
  }
  items = std::move(kept);
}

void hidden_entry_filter(std::vector<ListingItemJson>& items) {
  std::erase_if(items, [](const ListingItemJson& item) {
    // Items with no string path are kept, since there is nothing to compare.
    if (!item.is_object()) return false;
    auto it = item.find("path");
    if (it == item.end() || !it->is_string()) return false;
    const auto& p = it->get_ref<const std::string&>();
    return p.size() >= kHiddenRootPrefix.size() && p.starts_with(kHiddenRootPrefix);
  });
}

void name_filter(std::vector<ListingItemJson>& items, const auth::FilteredListing& names) {
  // Compares the bare name, not the path, which is enough where all items share one parent
  // directory.
  std::erase_if(items,
                [&](const ListingItemJson& item) { return !names.names.contains(string_member(item, "name")); });
}

void effective_permissions(const AppState& state, const system::Uuid& user, std::vector<ListingItemJson>& items) {
  for (ListingItemJson& item : items) {
    // Letters already set by key_rule_filter stand, so a key's rule is not overwritten by the
    // user's own permissions.
    if (!item.is_object() || item.contains("effective_permissions")) continue;
    std::string check = string_member(item, "path");
    auto type = item.find("entry_type");
    const bool directory = type != item.end() && type->is_number_integer() && type->get<std::int64_t>() == 3;
    // Directories are asked about with a trailing slash, "/docs" as "/docs/", and an empty path
    // becomes "/".
    if (directory && (check.empty() || !check.ends_with('/'))) check.push_back('/');
    std::string letters = "--------";
    for (std::size_t i = 0; i < std::size(kPositions); ++i) {
      // Each item costs eight lookups, plus up to two grant checks. This runs before paging, so
      // the cost grows with the whole listing and not with the page size.
      auto allowed = resolve_permission(state, user, check, kPositions[i].op);
      // A failed lookup leaves the dash, so an error shows as no permission.
      if (!allowed) continue;
      if (*allowed) {
        letters[i] = kPositions[i].letter;
        continue;
      }
      // Read and list get a second chance through has_grant_at_or_below. An item refused on all
      // eight direct checks can still end as "-r--l---"; the other six letters need a direct yes.
      if (kPositions[i].op == Op::Read || kPositions[i].op == Op::List) {
        auto grant = has_grant_at_or_below(state, user, check);
        if (grant && *grant) letters[i] = kPositions[i].letter;
      }
    }
    item["effective_permissions"] = std::move(letters);
  }
}

// ---------- sort and page ----------

http::Response sort_and_page_listing(std::vector<ListingItemJson> items, std::optional<std::uint64_t> limit,
                                     std::optional<std::uint64_t> offset, const std::optional<std::string>& sort,
                                     const std::optional<std::string>& order) {
  SortKey key = SortKey::Name;
  // An empty optional equals no string, so an absent sort stays on Name just as an unknown one
  // does.
  if (sort == "size") key = SortKey::Size;
  if (sort == "created_at") key = SortKey::CreatedAt;
  if (sort == "updated_at") key = SortKey::UpdatedAt;
  const bool descending = order == "desc";

  std::vector<SortEntry> entries;
  entries.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) entries.push_back(sort_entry(items[i], key, i));
  // Stable, and descending flips the test instead of reversing the result, so ties keep their
  // incoming order both ways: sizes a=5, b=5, c=9 descending give c, a, b.
  std::stable_sort(entries.begin(), entries.end(), [&](const SortEntry& a, const SortEntry& b) {
    // Decided before the direction is looked at, so directories stay in front for "desc" too.
    if (a.directory != b.directory) return a.directory;
    int c = 0;
    switch (key) {
      case SortKey::Size:
        c = a.size < b.size ? -1 : a.size > b.size ? 1 : 0;
        break;
      case SortKey::CreatedAt:
      case SortKey::UpdatedAt:
        c = a.time < b.time ? -1 : a.time > b.time ? 1 : 0;
        break;
      case SortKey::Name:
        c = a.name.compare(b.name);
        break;
    }
    return descending ? c > 0 : c < 0;
  });

  const std::uint64_t total = items.size();
  // An offset past the end is clamped: 50 with 20 items gives start 20 and an empty page, and the
  // reply then reports offset 20.
  const std::uint64_t start = offset ? std::min(*offset, total) : 0;
  std::uint64_t end = total;
  // Compares the remainder, which cannot underflow because start <= total; start + limit could
  // overflow for a huge limit. With total 10 and start 4, limit 3 gives end 7, while limit 20
  // leaves end at 10.
  if (limit && total - start > *limit) end = start + *limit;

  std::string body = "{\"items\":[";
  for (std::uint64_t i = start; i < end; ++i) {
    if (i != start) body.push_back(',');
    // Only the items on the page are serialized. The replace handler swaps invalid UTF-8 in names
    // or paths for U+FFFD, where the default handler would throw.
    body += items[entries[i].index].dump(-1, ' ', false, ListingItemJson::error_handler_t::replace);
  }
  body += "],\"limit\":";
  body += limit ? std::to_string(*limit) : std::string("null");
  body += ",\"offset\":" + std::to_string(start) + ",\"total\":" + std::to_string(total) + "}";
  return http::Response::json(200, std::move(body));
}

// ---------- the two listings ----------

http::Response directory_listing_response(const ListingContext& ctx, std::string_view path, const ListingQuery& q) {
  tree::DirectoryOps ops(ctx.state.database->tree());
  // The normalized form is the base for child paths; the replies and the log quote the path as it
  // was received.
  const std::string dir = tree::normalize_path(path);
  auto children = ops.list_directory(dir);
  if (!children) {
    if (children.error().is(core::EngineError::Kind::NotFound)) return not_found_reply(path);
    // The engine's own message goes to the log only; the client gets a general text.
    log_engine("Engine: failed to list directory '" + std::string(path) + "': " + children.error().message());
    return error_reply(500, "Failed to list directory '" + std::string(path) +
                                "'. If this persists, check GET /system/health for system status");
  }
  std::vector<ListingItemJson> items;
  items.reserve(children->size());
  for (const tree::ChildEntry& child : *children) items.push_back(listing_item_from_child(ops, dir, child));

  // A null pointer and an empty rule list both skip this filter.
  if (ctx.key_rules && !ctx.key_rules->rules.empty()) key_rule_filter(items, ctx.key_rules->rules, Op::List);
  hidden_entry_filter(items);
  if (ctx.filtered) name_filter(items, *ctx.filtered);
  const Subject subject = subject_of(ctx.claims);
  if (subject.kind == SubjectKind::User) effective_permissions(ctx.state, subject.user, items);
  return sort_and_page_listing(std::move(items), q.limit, q.offset, q.sort, q.order);
}

http::Response recursive_listing_response(const ListingContext& ctx, std::string_view path, const ListingQuery& q) {
  std::int32_t depth = q.depth.value_or(0);
  // Examples: absent gives 0, -5 gives -1, 1000 gives 256.
  if (depth < 0) depth = -1;
  if (depth > kMaxWalkDepth) depth = kMaxWalkDepth;

  tree::DirectoryOps ops(ctx.state.database->tree());
  auto walked = tree::list_directory_recursive(ops, path, depth, q.glob, std::nullopt);
  if (!walked) {
    if (walked.error().is(core::EngineError::Kind::NotFound)) return not_found_reply(path);
    log_engine("Engine: failed to list directory '" + std::string(path) + "': " + walked.error().message());
    return error_reply(500, "Failed to list directory '" + std::string(path) +
                                "' with recursive traversal. If this persists, check GET /system/health for system "
                                "status");
  }
  std::vector<ListingItemJson> items;
  items.reserve(walked->size());
  for (const tree::ListingItem& entry : *walked) {
    if (is_root_only_path(ctx.claims, entry.path)) continue;  // index files and logs: root only
    items.push_back(listing_item_from_walk(entry));
  }

  if (ctx.key_rules && !ctx.key_rules->rules.empty()) key_rule_filter(items, ctx.key_rules->rules, Op::List);
  hidden_entry_filter(items);
  const Subject subject = subject_of(ctx.claims);
  if (subject.kind == SubjectKind::User) {
    // Here the user step removes items instead of labelling them. Each path needs a direct Read
    // permission, a failed lookup counts as a refusal, and grants further down are not consulted.
    std::erase_if(items, [&](const ListingItemJson& item) {
      auto it = item.is_object() ? item.find("path") : item.end();
      if (!item.is_object() || it == item.end() || !it->is_string()) return true;
      auto allowed = resolve_permission(ctx.state, subject.user, it->get_ref<const std::string&>(), Op::Read);
      return !allowed || !*allowed;
    });
  }
  return sort_and_page_listing(std::move(items), q.limit, q.offset, q.sort, q.order);
}

}  // namespace zarndb::server::routes
