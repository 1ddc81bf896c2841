/*
 * Follows a symlink to its end and answers with what is found there, a directory listing or a
 * file. resolve_symlink_chain walks the links and knows nothing of the caller;
 * symlink_target_response turns its errors into status codes and then applies the access checks to
 * the resolved path, since a link may lead where the caller has no rights. A target that fails one
 * of these checks is answered as not found under the requested path.
 */
#include "zarndb-lib/server/routes/symlink_follow.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/routes/file_errors.h"

namespace zarndb::server::routes {

namespace {

// A non-root user must hold r on what the link leads to; others pass (their
// key rules apply separately).
bool target_readable(const ListingContext& ctx, std::string_view resolved) {
  const Subject s = subject_of(ctx.claims);
  if (s.kind != SubjectKind::User) return true;
  auto allowed = check_permission(ctx.state, s.user, resolved, Op::Read);
  // A check that fails with an error counts as a refusal.
  return allowed && *allowed;
}

}  // namespace

// `visited` answers whether a path was seen, `order` keeps the sequence for the cycle message.
// Both hold normalized paths, so two spellings of one path count as the same stop.
core::Result<SymlinkResolution> resolve_symlink_chain(const tree::DirectoryOps& ops, std::string_view path) {
  std::string current = tree::normalize_path(path);
  int followed = 0;
  std::unordered_set<std::string> visited;
  std::vector<std::string> order;
  while (true) {
    // Tested before the next lookup: after 31 links the path reached is still read and may be a
    // file, after 32 the walk fails without looking at what it reached.
    if (followed >= kMaxSymlinkHops) {
      return core::fail(core::EngineError::symlink_depth_exceeded("Exceeded maximum symlink depth of " +
                                                                   std::to_string(kMaxSymlinkHops) + " following '" +
                                                                   std::string(path) + "'"));
    }
    visited.insert(current);
    order.push_back(current);
    std::optional<tree::SymlinkRecord> link = ZARN_TRY(ops.get_symlink(current));
    if (!link) break;
    current = tree::normalize_path(link->target);
    ++followed;
    // Comes before the next depth test, so a loop closed by the 32nd hop is still reported as a
    // cycle. For /a to /b and back to /a, `order` gets /a once more and the message reads "/a ->
    // /b -> /a".
    if (visited.contains(current)) {
      order.push_back(current);
      std::string message;
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i) message += " -> ";
        message += order[i];
      }
      return core::fail(core::EngineError::cyclic_symlink(std::move(message)));
    }
  }
  std::optional<tree::FileRecord> record = ZARN_TRY(ops.get_file_record(current));
  if (record) return SymlinkResolution(std::move(*record));
  // The listing itself is thrown away; it only shows whether the path is a directory. NotFound
  // here means neither a file nor a directory exists at the end of the chain.
  auto listed = ops.list_directory(current);
  if (listed) return SymlinkResolution(ResolvedDirectory{std::move(current)});
  if (listed.error().is(core::EngineError::Kind::NotFound))
    return core::fail(core::EngineError::not_found("Dangling symlink: target '" + current + "' does not exist"));
  return core::fail(std::move(listed).error());
}

http::Response symlink_record_response(const tree::SymlinkRecord& link) {
  nlohmann::ordered_json j;
  j["created_at"] = static_cast<std::int64_t>(link.created_at);
  j["entry_type"] = 8;
  j["path"] = link.path;
  j["target"] = link.target;
  j["updated_at"] = static_cast<std::int64_t>(link.updated_at);
  return http::Response::json(200, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

http::Response symlink_target_response(const ListingContext& ctx, std::string_view path, std::string_view target,
                                       const ListingQuery& q) {
  tree::DirectoryOps ops(ctx.state.database->tree());
  auto resolved = resolve_symlink_chain(ops, path);
  if (!resolved) {
    const core::EngineError& e = resolved.error();
    switch (e.kind()) {
      case core::EngineError::Kind::SymlinkDepthExceeded:
        return error_reply(400, e.text());
      case core::EngineError::Kind::CyclicSymlink:
        return error_reply(400, "Symlink cycle detected: " + e.text());
      case core::EngineError::Kind::NotFound:
        return error_reply(404, e.text());
      default:
        // Unexpected engine errors go to the log in full, while the client gets a general text
        // without the engine's message.
        logging::error(kEngineRoutesLogTarget,
                       "Engine: failed to resolve symlink '" + std::string(path) + "': " + e.message());
        return error_reply(500, "Failed to resolve symlink '" + std::string(path) +
                                    "'. The symlink or its target may be corrupted \u2014 contact your administrator");
    }
  }

  if (auto* dir = std::get_if<ResolvedDirectory>(&*resolved)) {
    // These checks use the resolved path, but the reply names the path the caller asked for, so it
    // does not reveal where the link leads.
    if (tree::is_system_path(dir->path)) return not_found_reply(path);
    if (!target_readable(ctx, dir->path)) return not_found_reply(path);
    auto children = ops.list_directory(dir->path);
    if (!children) {
      logging::error(kEngineRoutesLogTarget, "Engine: failed to list resolved directory: " + children.error().message());
      return error_reply(500, "Failed to list directory after resolving symlink '" + std::string(path) +
                                  "'. If this persists, check GET /system/health for system status");
    }
    std::vector<ListingItemJson> items;
    items.reserve(children->size());
    for (const tree::ChildEntry& child : *children) items.push_back(listing_item_from_child(ops, dir->path, child));
    // Key rules are applied to the children, not to the directory; an empty rule list means no
    // narrowing. The filters run before paging, so limit and offset count only entries the caller
    // gets to see.
    if (ctx.key_rules && !ctx.key_rules->rules.empty()) key_rule_filter(items, ctx.key_rules->rules, Op::List);
    hidden_entry_filter(items);
    if (ctx.filtered) name_filter(items, *ctx.filtered);
    // A followed directory is always by name, ascending.
    return sort_and_page_listing(std::move(items), q.limit, q.offset, std::nullopt, std::nullopt);
  }

  const tree::FileRecord& file = std::get<tree::FileRecord>(*resolved);
  if (tree::is_system_path(file.path)) return not_found_reply(path);
  // A single file cannot be filtered out of a list, so the first matching rule must grant read.
  // With rules present, a path that none of them matches is refused.
  if (ctx.key_rules && !ctx.key_rules->rules.empty()) {
    const auth::KeyRule* rule = routes::first_matching_rule(ctx.key_rules->rules, file.path);
    if (rule == nullptr || !rule_permits(rule->permitted, Op::Read)) return not_found_reply(path);
  }
  if (!target_readable(ctx, file.path)) return not_found_reply(path);
  FileReplyHeaders headers;
  // Line breaks are removed because they would end the header line early. For /a to /b to /c.txt,
  // `path` is /c.txt, while the link header carries the stored target passed in for /a, which is
  // /b.
  headers.path = strip_line_breaks(file.path);
  headers.extra.emplace_back("X-ZarnDB-Link-Target", strip_line_breaks(target));
  return file_reply(ctx.state, file, headers, /*include_deleted=*/false);
}

}  // namespace zarndb::server::routes
