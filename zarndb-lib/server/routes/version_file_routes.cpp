// One file across versions: GET /versions/history/{*path} reports, newest
// first, the snapshots in which the file appeared, changed or went away;
// POST /versions/restore/{*path} writes the file's record of an earlier
// version back as its newest version, after a safety snapshot of HEAD.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/system/uuid.h"
#include "zarndb-lib/engine/tree/batch_commit.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/engine/versions/version_access.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/routes/version_routes.h"
#include "zarndb-lib/server/routes/version_support.h"

namespace zarndb::server::routes {

namespace {

using core::EngineError;
using versions::SnapshotInfo;

// Each endpoint is a coroutine that reads the request, checks the caller and hands a plain
// function to http::run_job; that function does the engine work and builds the whole reply, so
// engine errors are already responses when the job returns. History walks a window of snapshots
// from oldest to newest and compares the file's identity hash with the one before. Restore picks a
// source version, reads the file's record there, takes the safety snapshot, writes the record and
// drops the path's cached entries, in that order.
constexpr std::uint64_t kDefaultHistoryWindow = 200;
// A larger limit is lowered to this value, not refused: limit=5000 examines 1000 snapshots.
constexpr std::uint64_t kMaxHistoryWindow = 1000;

// --- GET /versions/history/{*path} ---

struct Observation {
  // Borrowed from the sorted vector in history_reply, so it holds only while that vector is
  // neither resized nor destroyed.
  const SnapshotInfo* snapshot = nullptr;
  std::optional<versions::FileAtVersion> file;
};

// A "deleted" entry is built from an observation without a file, so it carries only the snapshot's
// fields and no content_hash, content_type or size.
Json change_json(std::string_view change, const Observation& seen) {
  Json item{{"change_type", std::string(change)},
            {"id", core::to_hex(seen.snapshot->root_hash)},
            {"snapshot", seen.snapshot->name},
            {"timestamp", seen.snapshot->created_at}};
  if (seen.file) {
    item["content_hash"] = core::to_hex(seen.file->identity_hash);
    if (seen.file->record.content_type) item["content_type"] = *seen.file->record.content_type;
    item["size"] = seen.file->record.total_size;
  }
  return item;
}

// The window counts snapshots examined, not changes reported, so 200 snapshots in which the file
// stayed the same yield at most one entry.
http::Response history_reply(const AppState& state, const std::string& path, std::uint64_t window) {
  auto listed = version_manager(state).list_snapshots();
  if (!listed) {
    const std::string message = "Failed to list snapshots: " + listed.error().message();
    logging::error(kEngineRoutesLogTarget, message);
    return error_reply(500, message);
  }
  std::vector<SnapshotInfo> snapshots = std::move(*listed);
  // The comparison loop needs oldest first; the name settles equal timestamps, so their order does
  // not depend on the listing.
  std::stable_sort(snapshots.begin(), snapshots.end(), [](const SnapshotInfo& a, const SnapshotInfo& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.name < b.name;
  });
  // Taking the smaller value keeps the subtraction from wrapping below zero: 250 snapshots with a
  // window of 200 start at index 50, 30 snapshots start at 0.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(window, snapshots.size()));
  const std::size_t first = snapshots.size() - keep;

  const versions::VersionsHandle versions = state.database->versions();
  Json history = Json::array();
  // False at the start, so a file found in the first examined snapshot is listed as added there.
  // It also guards previous_hash, which is compared only after an earlier pass has set it.
  bool present_before = false;
  core::Bytes previous_hash;
  for (std::size_t i = first; i < snapshots.size(); ++i) {
    Observation seen{&snapshots[i], std::nullopt};
    auto file = versions::resolve_file_at_version(versions, snapshots[i].root_hash, path);
    // A failed resolve does not end the walk: it is logged below, and the snapshot counts as one
    // without the file.
    if (file) {
      seen.file = std::move(*file);
    } else {
      logging::warn(kEngineRoutesLogTarget, "file_history: resolve failed for snapshot",
                    {logging::field("snapshot", snapshots[i].name),
                     logging::field("root_hash", core::to_hex(snapshots[i].root_hash)), logging::field("path", path),
                     logging::field("error", file.error().message())});
    }
    // Identity hashes A, A, B, none, B over five snapshots give added at the first, modified at
    // the third, deleted at the fourth and added at the fifth; an unchanged hash adds nothing.
    if (seen.file) {
      if (!present_before) {
        history.push_back(change_json("added", seen));
      } else if (seen.file->identity_hash != previous_hash) {
        history.push_back(change_json("modified", seen));
      }
      previous_hash = seen.file->identity_hash;
      present_before = true;
    } else if (present_before) {
      history.push_back(change_json("deleted", seen));
      // Cleared so that a run of snapshots without the file yields one deletion, and a later
      // return counts as added even with the old hash.
      present_before = false;
    }
  }
  std::reverse(history.begin(), history.end());
  return json_reply(200, Json{{"history", std::move(history)}, {"path", path}});
}

// Once the query is read, refusals come in a fixed order: a system path, a share caller, a sub
// that is no UUID, a missing read right. Apart from the bad identity, each is answered as not
// found instead of forbidden.
http::Task<http::Response> get_history(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  const std::string path(request.param("path").value_or(""));
  auto query = read_query(request, {"limit"});
  if (!query) co_return std::move(query).error();
  std::uint64_t window = kDefaultHistoryWindow;
  if (const std::string* limit = query->get("limit")) {
    auto parsed = parse_query_u64(*limit);
    if (!parsed) co_return query_error_response(parsed.error());
    window = std::min(*parsed, kMaxHistoryWindow);
  }

  if (tree::is_system_path(path)) co_return not_found_reply(path);
  if (claims.is_share()) co_return not_found_reply("/" + path);
  const std::optional<system::Uuid> user = system::Uuid::parse(claims.sub);
  if (!user) co_return error_reply(403, "Invalid user identity");
  // The nil UUID stands for root and skips the permission check.
  if (!user->is_nil()) {
    const std::string permission_path = path.starts_with('/') ? path : "/" + path;
    auto allowed = check_permission(state, *user, permission_path, Op::Read);
    // A check that fails with an error refuses just as a plain no does.
    if (!allowed || !*allowed) co_return not_found_reply("/" + path);
  }

  auto work = [state, path, window] { return history_reply(state, path, window); };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return error_reply(500, "File history task panicked unexpectedly: " + job.error());
  co_return std::move(*job);
}

// --- POST /versions/restore/{*path} ---

struct RestoreRequest {
  std::optional<std::string> id;
  std::optional<std::string> snapshot;
  std::optional<std::string> version;
};

// Built outside the coroutine: g++ 12 mishandles braced temporaries inside co_await.
std::vector<JsonMember<RestoreRequest>> restore_request_members() {
  return {json_member::optional("id", &RestoreRequest::id), json_member::optional("snapshot", &RestoreRequest::snapshot),
          json_member::optional("version", &RestoreRequest::version)};
}

struct VersionSource {
  core::Bytes root;
  std::string label;  // names the source in a failed read's message
};

// The first field present decides, in the order id, snapshot, version; a lookup that fails is
// answered at once and does not fall back to the next field.
std::expected<VersionSource, http::Response> find_source(const AppState& state, const RestoreRequest& body) {
  versions::VersionManager manager = version_manager(state);
  if (body.id) {
    auto found = manager.get_snapshot(*body.id);
    if (!found) return std::unexpected(error_reply(404, "Snapshot not found: '" + *body.id + "'"));
    return VersionSource{found->root_hash,
                         "snapshot '" + found->name + "' (" + core::to_hex(found->root_hash) + ")"};
  }
  if (body.snapshot) {
    auto root = manager.resolve_version_root(body.snapshot);
    if (!root) {
      return std::unexpected(error_reply(404, "Snapshot '" + *body.snapshot +
                                                  "' not found. Use GET /versions/snapshots to list available "
                                                  "snapshots"));
    }
    return VersionSource{std::move(*root), "snapshot '" + *body.snapshot + "'"};
  }
  if (body.version) {
    // Decoding checks the hex only; whether a version with this root can be read shows when the
    // file is resolved.
    auto root = tree::decode_hex_text(*body.version);
    if (!root) {
      return std::unexpected(error_reply(
          400, "Invalid version hash: value is not valid hex. Use the root_hash from a snapshot or version response"));
    }
    return VersionSource{std::move(*root), "version '" + *body.version + "'"};
  }
  return std::unexpected(error_reply(400,
                                     "Request must include 'snapshot' or 'version' field. Provide {\"snapshot\": "
                                     "\"<name>\"} or {\"version\": \"<hex_hash>\"}"));
}

// Source and file are resolved before anything is written, so an unknown version or a missing file
// leaves neither a new snapshot nor a changed HEAD.
http::Response restore_file_reply(const AppState& state, const events::RequestContext& ctx,
                                  const std::string& path, const RestoreRequest& body) {
  auto source = find_source(state, body);
  if (!source) return std::move(source).error();
  auto file = versions::resolve_file_at_version(state.database->versions(), source->root, path);
  if (!file) {
    if (file.error().is(EngineError::Kind::NotFound)) return error_reply(404, file.error().text());
    return error_reply(500, "Failed to resolve file at " + source->label + ": " + file.error().message());
  }
  auto safety = take_safety_snapshot(state, ctx, "restore",
                                     {{"reason", "auto-snapshot before file restore"}, {"restored_path", path}});
  // Without the safety snapshot this route would have no pinned copy of the current state to point
  // back to, so the write is not attempted.
  if (!safety) {
    return error_reply(500, "Failed to create safety snapshot: " + safety.error().message() + ". Restore aborted.");
  }
  if (auto written = tree::DirectoryOps(state.database->tree()).store_file_from_record(ctx, path, file->record);
      !written) {
    return error_reply(500, "Failed to write restored file: " + written.error().message());
  }
  // Must follow the write: entries dropped earlier could be filled again from the old record.
  invalidate_caches_for_path(state, path);
  Json reply{{"auto_snapshot", *safety}, {"path", path}, {"restored", true}, {"size", file->record.total_size}};
  if (body.snapshot) reply["from_snapshot"] = *body.snapshot;
  if (body.version) reply["from_version"] = *body.version;
  return json_reply(200, reply);
}

http::Task<http::Response> restore_file_version(AppState state, http::Request& request) {
  auto body = co_await read_json_body<RestoreRequest>(request, "RestoreRequest", restore_request_members());
  if (!body) co_return std::move(body).error();
  const auth::TokenClaims claims = caller(request);
  const std::string path(request.param("path").value_or(""));
  if (tree::is_system_path(path)) co_return not_found_reply(path);
  const std::optional<system::Uuid> user = system::Uuid::parse(claims.sub);
  if (!user) co_return error_reply(403, "Invalid user ID: token 'sub' claim is not a valid UUID");
  if (!user->is_nil()) {
    co_return error_reply(403, "root access required. File restore requires root permissions (snapshot + write access)");
  }
  auto work = [state, ctx = caller_context(state, claims), path, b = std::move(*body)] {
    return restore_file_reply(state, ctx, path, b);
  };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return error_reply(500, "File restore task panicked unexpectedly: " + job.error());
  co_return std::move(*job);
}

}  // namespace

http::Task<http::Response> file_history(AppState state, http::Request& request) {
  return get_history(std::move(state), request);
}
http::Task<http::Response> restore_file_version_handler(AppState state, http::Request& request) {
  return restore_file_version(std::move(state), request);
}

}  // namespace zarndb::server::routes
