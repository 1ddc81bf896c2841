// Shares with users and groups. A grant is a PermissionLink in the
// permissions file of a directory: a shared directory gets a link of its own,
// a shared file a link narrowed to its name in its parent's file. Every edit
// of a permissions file happens under the database's permission-edit lock, so
// concurrent shares and revokes never drop each other's links, and a share
// reads and checks everything before it writes anything.

#include "zarndb-lib/server/routes/share_routes.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/event_bus.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/system/group.h"
#include "zarndb-lib/engine/system/permissions.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/system/user.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/engine/tree/recursive_listing.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/notify/email_config.h"
#include "zarndb-lib/notify/email_sender.h"
#include "zarndb-lib/notify/share_email.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/routes/merge_patch.h"
#include "zarndb-lib/server/routes/share_support.h"

namespace zarndb::server::routes {

namespace {

namespace SystemStore = system::SystemStore;
using system::PathPermissions;
using system::PermissionLink;

// Goes out as "from" in share events and as the sharer in mails. A constant is enough because the
// share handler admits nobody but the root user.
constexpr std::string_view kSharerName = "Root";
// The deny string of a newly created link. An existing link keeps its own deny when it is shared
// again.
constexpr std::string_view kNothingDenied = "........";
// A user is granted access through a group named by this prefix and the user's id. Grants add the
// prefix, and listings strip it to find the user name.
constexpr std::string_view kUserGroupPrefix = "user:";
// The walk of the shared-with-me listing.
constexpr std::int32_t kSharedWithMeDepth = 10;
// Together with the depth, this bounds the work of one listing, since the walk starts at the root
// of the whole tree.
constexpr std::size_t kSharedWithMeLimit = 1000;

// ---------------------------------------------------------------------------
// Request bodies
// ---------------------------------------------------------------------------

struct ShareRequest {
  // Checked by byte count, then reduced by normalize_share_permissions before it is used.
  std::string permissions;
  std::vector<std::string> paths;
  // User ids without the "user:" prefix. An absent list and an empty one count the same, and the
  // request needs at least one entry in users or groups.
  std::optional<std::vector<std::string>> users;
  // Taken over as link subjects unchanged, without a prefix.
  std::optional<std::vector<std::string>> groups;
};

// (Outside the coroutines: g++ 12 miscompiles braced initializer lists inside them.)
std::vector<JsonMember<ShareRequest>> share_members() {
  return {json_member::required("permissions", &ShareRequest::permissions),
          json_member::required("paths", &ShareRequest::paths),
          json_member::optional("users", &ShareRequest::users),
          json_member::optional("groups", &ShareRequest::groups)};
}

// Names a single link by its stored values, unlike ShareRequest, which takes plain user ids.
struct UnshareRequest {
  std::string path;
  // Compared with the link's group as stored, so revoking a user's grant needs the "user:" prefix
  // here.
  std::string group;
  // Absent selects the link without a pattern, not every link of the group.
  std::optional<std::string> path_pattern;
};

std::vector<JsonMember<UnshareRequest>> unshare_members() {
  return {json_member::required("path", &UnshareRequest::path),
          json_member::required("group", &UnshareRequest::group),
          json_member::optional("path_pattern", &UnshareRequest::path_pattern)};
}

// ---------------------------------------------------------------------------
// Editing permissions files
// ---------------------------------------------------------------------------

// One directory's record while a share or revoke edits it.
struct DirectoryEdit {
  // Unique among the edits of one share: paths that are kept in the same directory's file share
  // one edit.
  std::string dir;
  std::optional<PathPermissions> before;  // none: the directory had no file
  // Starts as a copy of `before`, or as an empty record, and collects every change until store_all
  // writes it once.
  PathPermissions after;
};

// The record of `dir`: none when it has no file; an error when the file is
// there but cannot be read or parsed.
core::Result<std::optional<PathPermissions>> read_permissions(tree::TreeHandle tree, const std::string& dir) {
  // The two layers must be told apart: an error has to stop a share, while an empty optional lets
  // it start a fresh record.
  return SystemStore::load_path_permissions(tree, dir);
}

// Stores every edit in order; when one fails, the ones stored before it get
// their previous content back, so that the edit applies to all directories or
// to none. The error is the failed store's.
core::Status store_all(system::SystemHandle system, const std::vector<DirectoryEdit>& edits) {
  // The writes run under the system's context and not the caller's, so callers must have finished
  // their own permission checks before they get here.
  const events::RequestContext ctx = events::RequestContext::system();
  for (std::size_t i = 0; i < edits.size(); ++i) {
    core::Status stored = SystemStore::store_path_permissions(system, ctx, edits[i].dir, edits[i].after);
    if (stored) continue;
    // Walks back from the edit before the failed one: a failure at index 2 restores index 1, then
    // 0. The failed edit itself is not touched, and a failure at index 0 leaves nothing to undo.
    for (std::size_t j = i; j-- > 0;) {
      const DirectoryEdit& undo = edits[j];
      std::optional<core::EngineError> failed;
      // A directory that had a record gets it back. One that had none gets its new file deleted,
      // because writing an empty record would leave a file that was not there before.
      if (undo.before) {
        if (auto restored = SystemStore::store_path_permissions(system, ctx, undo.dir, *undo.before); !restored) {
          failed = restored.error();
        }
      } else if (auto removed = SystemStore::delete_raw(system, ctx, system::permissions_file_path(undo.dir));
                 !removed) {
        failed = removed.error();
      }
      // Runs whether or not the restore worked, so that permissions derived from the undone
      // content are not kept.
      system::invalidate_after_permissions_change(system, undo.dir);
      // A failed restore is only logged. The loop goes on to the remaining directories, and the
      // caller still gets the error of the store that started the rollback.
      if (failed) {
        logging::error(kShareRoutesLogTarget,
                       "Failed to restore permissions of " + undo.dir + ": " + failed->message());
      }
    }
    return stored;
  }
  return {};
}

// Two absent patterns are equal, and an absent one differs from every name. A directory-wide link
// and a link for one file are therefore separate grants, even for the same group.
bool same_pattern(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// The link of `subject` with `pattern` gets `allow`; a new one is appended.
void grant(PathPermissions& record, const std::string& subject, const std::optional<std::string>& pattern,
           const std::string& allow) {
  // The letters are replaced, not merged: sharing "-r------" with a subject that holds "cr------"
  // takes the create letter away. Only the first match is changed, and its deny string stays as it
  // is.
  for (PermissionLink& link : record.links) {
    if (link.group == subject && same_pattern(link.path_pattern, pattern)) {
      link.allow = allow;
      return;
    }
  }
  PermissionLink link;
  link.group = subject;
  link.allow = allow;
  link.deny = std::string(kNothingDenied);
  link.path_pattern = pattern;
  record.links.push_back(std::move(link));
}

// Carries one path, so a share of several paths needs one payload for each.
std::string event_payload(const std::string& path, const std::string& permissions) {
  nlohmann::json payload = {{"from", kSharerName}, {"path", path}, {"permissions", permissions}};
  return write_json_compact(payload);
}

// ---------------------------------------------------------------------------
// POST /files/share
// ---------------------------------------------------------------------------

struct ShareOutcome {
  // A path sent twice appears twice here, although its grant is stored only once.
  std::vector<std::string> paths;  // normalized, in request order
};

// Works in two phases under one lock: the loop checks each path and collects edits in memory, then
// store_all writes them. An early return from the loop therefore leaves every permissions file as
// it was.
std::expected<ShareOutcome, http::Response> apply_share(system::SystemHandle system, const ShareRequest& body,
                                                        const std::string& allow) {
  // Users and groups end up in one list of link subjects. A user id U becomes "user:U", so a group
  // sent as "user:U" addresses the same link.
  std::vector<std::string> subjects;
  if (body.users) {
    for (const std::string& u : *body.users) subjects.push_back(std::string(kUserGroupPrefix) + u);
  }
  if (body.groups) subjects.insert(subjects.end(), body.groups->begin(), body.groups->end());

  // Held until the function returns, so the records read in the loop are still current when
  // store_all writes them back.
  core::MutexLock lock(SystemStore::permission_edit_mutex(system));
  ShareOutcome outcome;
  std::vector<DirectoryEdit> edits;
  for (const std::string& sent : body.paths) {
    // The reserved check, the lookup and the reply all use the normalized form, so they all judge
    // the same path.
    const std::string p = tree::normalize_path(sent);
    if (is_reserved_share_path(p)) return std::unexpected(error_reply(400, "Cannot share system paths"));
    // The path must exist here. Without that demand an unknown path would pass as a directory and
    // get a permissions file.
    auto target = locate_grant(system, p, true);
    if (!target) return std::unexpected(error_reply(404, "Path not found: " + p));

    // Sharing "/a/x.txt" and "/a/y.txt" yields one edit of "/a" with both links. Reading the
    // record again for the second path would miss the first link, which is not stored yet, and the
    // later store would overwrite it.
    auto edit = std::find_if(edits.begin(), edits.end(), [&](const DirectoryEdit& e) { return e.dir == target->dir; });
    if (edit == edits.end()) {
      auto before = read_permissions(system, target->dir);
      // An unreadable record ends the share. Treating it as empty would replace the links it holds
      // with just the new ones.
      if (!before) {
        logging::error(kShareRoutesLogTarget, "Failed to read permissions of " + target->dir + ": " +
                                                  before.error().message());
        return std::unexpected(
            error_reply(500, "Failed to read permissions of " + target->dir + ": " + before.error().message()));
      }
      // `before` stays empty when the directory had no file, which tells the rollback to delete
      // rather than rewrite.
      DirectoryEdit fresh{target->dir, *before, before->value_or(PathPermissions{})};
      edits.push_back(std::move(fresh));
      // push_back may move the elements, so the iterator has to be taken anew.
      edit = edits.end() - 1;
    }
    // Every subject gets a link of its own. Because grant updates a matching link, repeated
    // subjects or paths add no duplicates.
    for (const std::string& subject : subjects) grant(edit->after, subject, target->pattern, allow);
    outcome.paths.push_back(p);
  }
  // No edit is meant to remain after a failure: store_all has already tried to put the earlier
  // directories back.
  if (auto stored = store_all(system, edits); !stored) {
    logging::error(kShareRoutesLogTarget, "Failed to store permissions: " + stored.error().message());
    return std::unexpected(error_reply(500, "Failed to store permissions: " + stored.error().message()));
  }
  return outcome;
}

}  // namespace

http::Task<http::Response> share_paths_handler(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  auto body = co_await read_json_body<ShareRequest>(request, "ShareRequest", share_members());
  // The body is parsed before the root check, so a malformed request is answered with its parse
  // error whoever sends it.
  if (!body) co_return std::move(body).error();
  if (auto refused = require_share_root(claims, "Only root can share files")) co_return std::move(*refused);
  if (body->paths.empty()) co_return error_reply(400, "At least one path is required");
  const bool has_users = body->users && !body->users->empty();
  const bool has_groups = body->groups && !body->groups->empty();
  if (!has_users && !has_groups) co_return error_reply(400, "At least one user or group is required");
  // normalize_share_permissions would quietly pad or cut another length, so it is refused first.
  if (body->permissions.size() != kPermissionStringBytes) co_return error_reply(400, std::string(kPermissionLengthMessage));
  // Letters out of place are dropped, not refused. The normalized string is what gets stored,
  // announced and mailed.
  const std::string allow = normalize_share_permissions(body->permissions);

  // The job owns copies of what it needs. The original body stays with the coroutine, which reads
  // its users again after the job.
  auto work = [database = state.database, request_body = *body, allow] {
    return apply_share(database->system(), request_body, allow);
  };
  auto job = co_await http::run_job(std::move(work));
  // Two layers of failure: the outer one means that the job itself did not complete, the inner one
  // carries the response apply_share chose.
  if (!job) co_return task_failure_response("Share paths", job.error(), "Failed to store permissions");
  if (!*job) co_return std::move(*job).error();
  const std::vector<std::string> shared = std::move((*job)->paths);

  // Events and mails go only to users named directly. Members of the named groups are not looked
  // up.
  const std::vector<std::string> users = body->users.value_or(std::vector<std::string>{});
  // The grants are stored by now, so nobody is told about a share that failed.
  if (state.event_bus) {
    for (const std::string& user : users) {
      for (const std::string& p : shared) {
        // One event per user and path: two users and three paths make six events.
        state.event_bus->publish(
            events::EngineEvent::make_for_recipient("files_shared", claims.sub, user, event_payload(p, allow)));
      }
    }
  }

  // Positional initialization, so the order must follow the fields of ShareNotification. A
  // configured public URL wins over the one derived from the request headers.
  ShareNotification notification{state.database,
                                 shared,
                                 allow,
                                 users,
                                 std::string(kSharerName),
                                 state.public_url ? state.public_url : public_base_url(request.headers)};
  // The closure owns the notification, since the request may be gone when the task runs. Nothing
  // waits for it, so mail trouble cannot change the reply.
  boost::asio::post(http::blocking_pool(), [notification = std::move(notification)] {
    share_notification_task(notification);
  });

  nlohmann::json reply = {{"paths", shared}, {"shared", shared.size()}};
  co_return http::Response::json(200, write_json_compact(reply));
}

namespace {

// ---------------------------------------------------------------------------
// GET /files/shares
// ---------------------------------------------------------------------------

// The user name behind a per-user group, when there is one.
std::optional<std::string> username_of_group(tree::TreeHandle tree, const std::string& group) {
  // Plain groups, ids that do not parse, failed lookups and unknown users all give no name, and
  // the entry is then listed without one.
  if (!group.starts_with(kUserGroupPrefix)) return std::nullopt;
  auto id = system::Uuid::parse(std::string_view(group).substr(kUserGroupPrefix.size()));
  if (!id) return std::nullopt;
  auto user = SystemStore::get_user(tree, *id);
  if (!user || !*user) return std::nullopt;
  return (*user)->username;
}

// "path_pattern" and "username" are left out when there is no value, whereas the shared-with-me
// listing writes a null pattern.
nlohmann::json share_entry_json(tree::TreeHandle tree, const PermissionLink& link) {
  nlohmann::json entry = {{"allow", link.allow}, {"deny", link.deny}, {"group", link.group}};
  if (link.path_pattern) entry["path_pattern"] = *link.path_pattern;
  if (auto name = username_of_group(tree, link.group)) entry["username"] = *name;
  return entry;
}

nlohmann::json list_shares_of(tree::TreeHandle tree, const std::string& p) {
  // With must_exist false locate_grant always returns a target, which makes the dereference valid.
  // A path that does not exist is read as a directory.
  const GrantTarget target = *locate_grant(tree, p, false);
  nlohmann::json entries = nlohmann::json::array();
  auto record = read_permissions(tree, target.dir);
  // A missing record and an unreadable one both give an empty list.
  if (record && *record) {
    // For "/a/x.txt" the links of "/a" are read: those without a pattern and those for "x.txt" are
    // kept, one for "y.txt" is skipped.
    for (const PermissionLink& link : (*record)->links) {
      // A file sees the directory-wide links and its own; a directory sees all.
      if (target.pattern && link.path_pattern && *link.path_pattern != *target.pattern) continue;
      entries.push_back(share_entry_json(tree, link));
    }
  }
  return entries;
}

}  // namespace

http::Task<http::Response> list_shares_handler(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  auto query = read_query(request, {"path"});
  if (!query) co_return std::move(query).error();
  const std::string* path = query->get("path");
  if (path == nullptr) co_return query_error_response("missing field `path`");
  if (claims.is_share()) co_return error_reply(403, "Not available for share links");
  const std::string p = tree::normalize_path(*path);
  auto user = subject_uuid(claims);
  if (!user) co_return error_reply(403, "Invalid user identity");

  // An empty optional means that the caller may not see the path, while an empty array means that
  // it has no shares.
  auto work = [state, user = *user, p]() -> std::optional<nlohmann::json> {
    // The nil id is the root user, who skips the checks. For others read or list permission is
    // enough, and a check that fails with an error counts as a refusal.
    if (!user.is_nil()) {
      auto readable = check_permission(state, user, p, Op::Read);
      if (!readable || !*readable) {
        auto listable = check_permission(state, user, p, Op::List);
        if (!listable || !*listable) return std::nullopt;
      }
    }
    return list_shares_of(state.database->tree(), p);
  };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return task_failure_response("List shares", job.error(), "Failed to list shares");
  // A caller without permission gets the not-found reply instead of a 403.
  if (!*job) co_return not_found_reply(p);
  nlohmann::json reply = {{"path", p}, {"shares", std::move(**job)}};
  co_return http::Response::json(200, write_json_compact(reply));
}

namespace {

// ---------------------------------------------------------------------------
// DELETE /files/shares
// ---------------------------------------------------------------------------

std::optional<http::Response> apply_revoke(system::SystemHandle system, const UnshareRequest& body,
                                           const std::string& p) {
  // Taken before the read, so the record written back is the one that was just filtered.
  core::MutexLock lock(SystemStore::permission_edit_mutex(system));
  // Only target.dir matters here. The pattern to revoke comes from the request, so a file's own
  // grant needs path_pattern set to the file's name.
  const GrantTarget target = *locate_grant(system, p, false);
  auto before = read_permissions(system, target.dir);
  if (!before || !*before) return error_reply(404, "No permissions found for this path");
  // `before` serves both the rollback and the comparison of link counts below.
  DirectoryEdit edit{target.dir, **before, **before};
  // Group and pattern must both match exactly. All matching links go, even if the record holds
  // several.
  std::erase_if(edit.after.links, [&](const PermissionLink& link) {
    return link.group == body.group && same_pattern(link.path_pattern, body.path_pattern);
  });
  // An unchanged count means that nothing matched, and the file is not rewritten.
  if (edit.after.links.size() == edit.before->links.size()) {
    return error_reply(404, "No matching permission link found");
  }
  // Removing the last link stores a record with an empty list. The permissions file itself stays.
  if (auto stored = store_all(system, {edit}); !stored) {
    return error_reply(500, "Failed to update permissions: " + stored.error().message());
  }
  // Here an empty optional is success and a value is the error reply to send.
  return std::nullopt;
}

}  // namespace

http::Task<http::Response> revoke_share_handler(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  auto body = co_await read_json_body<UnshareRequest>(request, "UnshareRequest", unshare_members());
  if (!body) co_return std::move(body).error();
  if (auto refused = require_share_root(claims, "Only root can revoke shares")) co_return std::move(*refused);
  const std::string p = tree::normalize_path(body->path);
  auto work = [database = state.database, request_body = *body, p] {
    return apply_revoke(database->system(), request_body, p);
  };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return task_failure_response("Revoke share", job.error(), "Failed to update permissions");
  if (*job) co_return std::move(**job);
  nlohmann::json reply = {{"group", body->group}, {"revoked", true}};
  co_return http::Response::json(200, write_json_compact(reply));
}

namespace {

// ---------------------------------------------------------------------------
// GET /files/shared-with-me
// ---------------------------------------------------------------------------

std::string granted_file_path(const std::string& dir, const std::string& name) {
  // The root already ends in a slash: "/" and "x" give "/x", while "/a" and "x" give "/a/x".
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Goes the opposite way from list_shares_of: it starts from the user's groups and scans
// permissions files for links that name one of them. Whatever cannot be read shortens the list
// instead of failing the request.
nlohmann::json shared_with(const AppState& state, const system::Uuid& user) {
  nlohmann::json entries = nlohmann::json::array();
  tree::TreeHandle tree = state.database->tree();
  auto groups = state.group_cache->get_groups_of_user(user, tree);
  // Without groups no link can match, so the tree walk is skipped.
  if (!groups || !*groups || (*groups)->empty()) return entries;
  const tree::DirectoryOps ops(tree);
  auto files = tree::list_directory_recursive(ops, "/", kSharedWithMeDepth, std::string(system::kPermissionsFileName),
                                              kSharedWithMeLimit);
  if (!files) return entries;
  const std::string suffix = "/" + std::string(system::kPermissionsFileName);
  for (const tree::ListingItem& file : *files) {
    // The leading slash makes the whole file name count, not just its ending, and it also
    // guarantees that the cut below stays in range.
    if (!file.path.ends_with(suffix)) continue;
    auto bytes = SystemStore::read_raw(tree, file.path);
    // One unreadable or unparsable file is passed over, and the shares in the other directories
    // are still listed.
    if (!bytes || !*bytes) continue;
    auto record = SystemStore::parse_path_permissions(**bytes);
    if (!record) continue;
    // Cutting the suffix turns "/docs/" plus the file name into "/docs". For the file in the root
    // nothing is left, hence the "/" below.
    std::string dir = file.path.substr(0, file.path.size() - suffix.size());
    if (dir.empty()) dir = "/";
    for (const PermissionLink& link : record->links) {
      // Each matching link makes its own entry, so a directory shared through two of the user's
      // groups appears twice. The letters are not merged.
      if (!(*groups)->contains(link.group)) continue;
      nlohmann::json entry = {{"path", dir}, {"permissions", link.allow}, {"path_pattern", nullptr}};
      if (link.path_pattern) {
        entry["path_pattern"] = *link.path_pattern;
        // The details are added only if the pattern names an existing file. A link whose file is
        // gone is still listed, without size, times or content type.
        auto granted = ops.get_file_record(granted_file_path(dir, *link.path_pattern));
        if (granted && *granted) {
          const tree::FileRecord& r = **granted;
          entry["content_type"] = r.content_type ? nlohmann::json(*r.content_type) : nlohmann::json(nullptr);
          entry["created_at"] = r.created_at;
          entry["size"] = r.total_size;
          entry["updated_at"] = r.updated_at;
        }
      }
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

}  // namespace

http::Task<http::Response> shared_with_me_handler(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  if (claims.is_share()) co_return error_reply(403, "Not available for share links");
  auto user = subject_uuid(claims);
  if (!user) co_return error_reply(403, "Invalid identity");
  nlohmann::json paths = nlohmann::json::array();
  // For the root user, whose id is nil, the list stays empty and no walk is started.
  if (!user->is_nil()) {
    auto work = [state, user = *user] { return shared_with(state, user); };
    auto job = co_await http::run_job(std::move(work));
    // A failed job leaves the empty array in place, and the reply is still a 200.
    if (job) paths = std::move(*job);
  }
  nlohmann::json reply = {{"paths", std::move(paths)}};
  co_return http::Response::json(200, write_json_compact(reply));
}

// ---------------------------------------------------------------------------
// The notification
// ---------------------------------------------------------------------------

std::optional<std::string> public_base_url(const http::Headers& headers) {
  std::optional<std::string_view> host = headers.get("x-forwarded-host");
  // The forwarded host comes first because behind a proxy "host" may name the inner server. Values
  // with other than visible ASCII are ignored, as the result ends up in a link.
  if (!host || !http::is_visible_ascii(*host)) {
    host = headers.get("host");
    if (host && !http::is_visible_ascii(*host)) host.reset();
  }
  if (!host || host->empty()) return std::nullopt;
  std::string scheme;
  if (auto proto = headers.get("x-forwarded-proto"); proto && http::is_visible_ascii(*proto)) {
    // A chain of proxies may send a list: "https, http" gives "https". Without a comma, find
    // returns npos and substr keeps the whole value.
    std::string_view first = proto->substr(0, proto->find(','));
    while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.remove_prefix(1);
    while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
    scheme = std::string(first);
  } else {
    // Nine characters is the length of both local names, so a port after them does not matter:
    // "localhost:8080" gets http.
    const std::string_view start = host->substr(0, 9);
    scheme = start == "localhost" || start == "127.0.0.1" ? "http" : "https";
  }
  // A port in the host header is carried over unchanged.
  return scheme + "://" + std::string(*host);
}

void share_notification_task(const ShareNotification& n) {
  tree::TreeHandle tree = n.database->tree();
  auto config = notify::load_email_config(tree);
  // Without stored e-mail settings the task ends before the warning about relative links, which
  // would be pointless then.
  if (!config || !*config) return;
  // The link part begins with a slash, so trailing ones are removed to avoid a double slash.
  std::string base = n.base_url.value_or("");
  while (base.ends_with('/')) base.pop_back();
  if (!n.base_url) {
    logging::warn(kShareRoutesLogTarget,
                  "Share email link will be relative \xE2\x80\x94 could not derive a public base URL from request "
                  "headers. Set X-Forwarded-Proto + X-Forwarded-Host at your reverse proxy, or ensure Host is "
                  "reachable.");
  }
  // The mail receives all paths, but its link opens only the first one. Without a base the link
  // starts at "/?page=files".
  const std::string link =
      base + "/?page=files&path=" + notify::percent_encode_path(n.paths.empty() ? "/" : n.paths.front());
  // Built once and sent to everyone, so it holds nothing specific to a recipient.
  const notify::ShareEmail mail = notify::build_share_notification_email(n.sharer_name, n.paths, n.permissions, link);
  // Recipients are the raw strings of the request. Those that are no UUID, no known user or have
  // no address are skipped silently.
  for (const std::string& recipient : n.users) {
    auto id = system::Uuid::parse(recipient);
    if (!id) continue;
    auto user = SystemStore::get_user(tree, *id);
    if (!user || !*user) continue;
    const std::optional<std::string>& address = (*user)->email;
    if (!address || address->empty()) continue;
    auto sent = notify::send_email(**config, *address, mail.subject, mail.html_body, mail.text_body);
    // The loop goes on after a failure, so one bad address does not keep the others from their
    // mail.
    if (!sent) logging::warn(kShareRoutesLogTarget, "Failed to notify " + *address + ": " + sent.error());
  }
}

}  // namespace zarndb::server::routes
