// The write routes of the file API: PUT of a streamed body, PATCH as a merge
// patch or a rename, POST /files/mkdir and POST /files/copy.

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/tasks/task_queue.h"
#include "zarndb-lib/engine/tasks/task_worker.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/permissions.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/errors.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/routes/file_routes.h"
#include "zarndb-lib/server/routes/file_write.h"
#include "zarndb-lib/server/routes/merge_patch.h"
#include "zarndb-lib/server/routes/upload_body.h"

namespace zarndb::server::routes {

namespace {

constexpr std::string_view kPermissionDenied = "Permission denied";
constexpr std::string_view kMergePatchType = "application/merge-patch+json";
constexpr std::string_view kJsonType = "application/json";
// Counted in bytes and passed to read_bounded_body, so a rename body of exactly 65536 bytes is
// still read and one of 65537 is refused.
constexpr std::uint64_t kRenameBodyLimit = 65536;

// ---------- shared steps ----------

std::string path_capture(const http::Request& request) { return std::string(request.param("path").value_or("")); }

// Called while a job's captures are being built, so the caller's identity and the event bus are
// fixed before the job starts and the job never has to look at the request.
events::RequestContext write_context(const AppState& state, const auth::TokenClaims& claims) {
  return events::RequestContext{claims.sub, state.event_bus};
}

// The first value of a header, when every byte of it is a tab or visible ASCII.
std::optional<std::string> printable_header(const http::Request& request, std::string_view name) {
  auto value = request.headers.get(name);
  // An absent header and one holding a control or non-ASCII byte give the same nullopt. A PUT with
  // such a content type is therefore stored as if none had been sent, and a PATCH with one is
  // treated as a rename.
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return std::string(*value);
}

// The key rules of the caller's API key (when it has any) and the user's own
// path permission must both allow `op` at `path` (normalized). The root user
// skips the path permission; a share subject is judged by its rules alone.
bool caller_may(const AppState& state, const http::Request& request, std::string_view path, Op op) {
  const auth::ActiveKeyRules* rules = active_key_rules(request);
  const bool has_rules = rules != nullptr && !rules->rules.empty();
  // Key rules come before the subject test, so they narrow a root caller too: a root key whose
  // rules refuse `op` never reaches the Root case.
  if (has_rules && !key_rules_allow(rules->rules, path, op)) return false;
  const Subject subject = subject_of(caller(request));
  switch (subject.kind) {
    case SubjectKind::Root:
      return true;
    case SubjectKind::User: {
      auto allowed = check_permission(state, subject.user, path, op);
      return allowed && *allowed;  // a failed check refuses
    }
    case SubjectKind::Share:
      // Reaching this point with rules means they have already allowed `op`. A share without rules
      // has nothing that grants it access and is refused.
      return has_rules;
    case SubjectKind::Invalid:
      break;
  }
  return false;
}


void log_error(std::string message) { logging::error(kEngineRoutesLogTarget, message); }

// The replies built at run time: keys in ascending byte order. (Built outside
// the coroutines: g++ 12 miscompiles braced JSON initializers inside them.)
http::Response mkdir_reply(const std::string& path) {
  nlohmann::json reply = {{"created", true}, {"entry_type", tree::kChildDirectory}, {"path", path}};
  return http::Response::json(201, write_json_compact(reply));
}

http::Response rename_reply(std::string_view entry_type, const std::string& from, const std::string& to) {
  nlohmann::json reply = {{"entry_type", std::string(entry_type)}, {"from", from}, {"to", to}};
  return http::Response::json(200, write_json_compact(reply));
}

// The status is 200 even when every source failed. A client learns of failures from `errors`, a
// member that is present only when there is at least one.
http::Response copy_reply(const CopyOutcome& outcome) {
  nlohmann::json reply = nlohmann::json::object();
  reply["copied"] = outcome.copied;
  if (!outcome.errors.empty()) reply["errors"] = outcome.errors;
  return http::Response::json(200, write_json_compact(reply));
}

// ---------- PUT ----------

// The reply of a stored version: its metadata, with `hash` when the record's
// content key can be computed. nullopt when the record no longer serializes.
std::optional<FileMetadataResponse> stored_file_metadata(tree::TreeHandle tree,
                                                         const tree::FileRecord& record) {
  // The hash is not read from the record: it is computed again by serializing the record with the
  // tree's digest length and deriving the content key. A failed key just leaves `hash` unset,
  // while a failed serialization drops the whole reply.
  FileMetadataResponse meta = file_metadata_from_record(record);
  const tree::DirectoryOps ops(tree);
  auto bytes = record.serialize(ops.digest_length());
  if (!bytes) return std::nullopt;
  if (auto key = tree::file_content_key(*bytes, ops.hash_algorithm())) meta.hash = core::to_hex(*key);
  return meta;
}

// Runs after the write has succeeded, for both PUT and merge patch. A failure here must not read
// as a failed write, which is why the 500 says that the file was saved.
http::Response stored_reply(int status, const AppState& state, const tree::FileRecord& record) {
  auto meta = stored_file_metadata(state.database->tree(), record);
  if (!meta) {
    return error_reply(500,
                       "Failed to serialize file record after storing. The file was saved but the response could "
                       "not be built \xE2\x80\x94 contact your administrator");
  }
  return file_metadata_response(status, *meta);
}

// `limit` matters for TooLarge alone. Engine details go to the log, and the client gets a fixed
// text that does not tell a middle chunk from the final one.
http::Response upload_failure(const StreamedBodyError& e, std::uint64_t limit) {
  using Kind = StreamedBodyError::Kind;
  const std::string detail = e.engine_error ? e.engine_error->message() : e.detail;
  switch (e.kind) {
    // Leaves the switch for the 400 at the end: the body broke off on its way in, so nothing is
    // logged as an engine failure.
    case Kind::BodyUnreadable:
      break;
    case Kind::TooLarge:
      return body_error_response(http::BodyError::TooLarge, limit);
    case Kind::ChunkFailed:
      log_error("Failed to store chunk: " + detail);
      return error_reply(500, "Failed to store upload chunk");
    case Kind::FinalChunkFailed:
      log_error("Failed to store final chunk: " + detail);
      return error_reply(500, "Failed to store upload chunk");
  }
  return error_reply(400, "Failed to read request body: the upload stream was interrupted or contained invalid data");
}

// What the PUT job hands back: a failure to store the lone chunk, or the
// stored version (or why it was refused).
struct StoredOutcome {
  // Must be looked at before `record`. When the lone chunk fails, `record` holds the same engine
  // error, because a Result needs some value, and reading it first would give the reply for a
  // failed finalize instead of the upload reply.
  std::optional<StreamedBodyError> chunk_failure;
  core::Result<tree::FileRecord> record;
};

http::Task<http::Response> put_file(AppState state, http::Request& request) {
  const std::string path = path_capture(request);
  // System paths are answered as missing, not as forbidden, and before any of the body is read.
  if (tree::is_system_path(path)) co_return not_found_reply(path);
  const auth::TokenClaims claims = caller(request);
  // Permission files, configuration and functions need their own right,
  // whatever the right to write there otherwise is.
  const std::string normalized = tree::normalize_path(path);
  // For an ordinary path the required operation is Update itself and no further test is made here.
  // Only a path that asks for a different operation goes through caller_may. This stands before
  // the upload, so a refused caller stores no chunks.
  if (const Op special = required_op_for_write(normalized, Op::Update);
      special != Op::Update && !caller_may(state, request, normalized, special)) {
    co_return error_reply(403, std::string(kPermissionDenied));
  }

  // Chunks are stored while the body arrives, but no version of the file exists until the job
  // finalizes it. The result may carry a lone chunk that is not stored yet; the job below stores
  // it.
  auto body = co_await store_streamed_body(state.database, *request.body, request.body_limit, true);
  if (!body) co_return upload_failure(body.error(), request.body_limit);

  const std::optional<std::string> content_type = printable_header(request, "content-type");
  const bool permissions_file = tree::leaf_name(normalized) == system::kPermissionsFileName;
  // One job stores a lone chunk, writes the version and waits until it is
  // durable. It mostly waits (for the run that writes its version, then for
  // the flush), so it runs on the waiting pool: as many writers as are
  // waiting join one run and one flush, instead of as many as the blocking
  // pool has threads.
  auto work = [db = state.database, ctx = write_context(state, claims), path, permissions_file,
               upload = std::move(*body), content_type]() mutable -> StoredOutcome {
    // A permissions file written whole must not race a share's edit of it,
    // which would store its own older reading over this one.
    std::optional<core::MutexLock> edit;
    // The optional lives until the lambda returns, so the lock covers both the chunk store and
    // finalize_file. Other files never take it and do not wait for each other here.
    if (permissions_file) edit.emplace(system::SystemStore::permission_edit_mutex(db->system()));
    tree::DirectoryOps ops(db->tree());
    if (upload.lone_chunk) {
      auto key = ops.store_chunk(*upload.lone_chunk);
      if (!key) {
        return StoredOutcome{StreamedBodyError{StreamedBodyError::Kind::FinalChunkFailed, key.error(), {}},
                             core::fail(key.error())};
      }
      // The key has to be in the list before finalize_file, which builds the version from
      // `chunk_hashes`. On a chunk failure the job returns above, and no version is written.
      upload.chunk_hashes.push_back(std::move(*key));
    }
    return StoredOutcome{std::nullopt, ops.finalize_file(ctx, path, std::move(upload.chunk_hashes), upload.total_size,
                                                         content_type, upload.sniff)};
  };
  auto outcome = co_await http::run_job(std::move(work), http::waiting_pool());
  // Three failures are told apart in this order: the job itself did not complete, the lone chunk
  // could not be stored, and the version was refused.
  if (!outcome) co_return task_failure_response("Engine: finalize_file", outcome.error(), "Failed to store file");
  if (outcome->chunk_failure) co_return upload_failure(*outcome->chunk_failure, request.body_limit);
  core::Result<tree::FileRecord>* job = &outcome->record;
  if (!*job) {
    log_error("Engine: failed to store file at '" + path + "': " + job->error().message());
    co_return engine_error_response("Failed to store file", job->error());
  }
  constexpr std::string_view kConfigSuffix = "/.zarndb-config/indexes.json";
  // A new index configuration changes what the directory's indexes should hold, so the reindex is
  // restarted once the file is stored. Without a task queue this step is skipped and the PUT still
  // succeeds.
  if (state.task_queue && path.size() >= kConfigSuffix.size() && path.ends_with(kConfigSuffix)) {
    // For "/docs/.zarndb-config/indexes.json", dropping the suffix leaves "/docs", dropping
    // leading slashes leaves "docs", and the line after puts one slash back to give "/docs". A
    // configuration directly under the root leaves an empty rest and so gives "/".
    std::string_view rest = path;
    while (rest.ends_with(kConfigSuffix)) rest.remove_suffix(kConfigSuffix.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const std::string dir = "/" + std::string(rest);
    auto kinds = state.task_kinds;
    // The lambda holds its own copy of `kinds`. When no kinds are registered it answers false for
    // each type, so no task type is reported as stopping on cancel.
    tasks::restart_directory_reindex(*state.task_queue, dir, [kinds](std::string_view type) {
      return kinds && kinds->stops_when_cancelled(type);
    });
  }
  http::Response reply = stored_reply(201, state, **job);
  // Reached only after the version is stored; the error returns above leave the caches as they
  // are. It also runs when the reply turned out to be the 500 about metadata, since the file has
  // changed all the same.
  invalidate_caches_for_path(state, path);
  co_return reply;
}

// ---------- PATCH: merge patch ----------

bool is_merge_patch_request(const http::Request& request) {
  // Decides between the two PATCH forms. Parameters after ';' are cut, blanks trimmed and case
  // ignored, so "Application/Merge-Patch+JSON ; charset=utf-8" matches. Anything else, including a
  // missing header, means a rename.
  auto value = printable_header(request, "content-type");
  if (!value) return false;
  std::string_view media(*value);
  media = media.substr(0, media.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  std::string lower(media);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  return lower == kMergePatchType;
}

// The body whole, or nullopt when it is longer than `limit` or breaks off.
http::Task<std::optional<std::string>> read_bounded_body(http::Request& request, std::uint64_t limit) {
  // A declared length over the limit is refused without reading. A body that declares none, or
  // sends more than it declared, is caught by the running total below.
  if (auto declared = request.body->declared_length(); declared && *declared > limit) co_return std::nullopt;
  std::string text;
  for (;;) {
    auto piece = co_await request.body->next();
    if (!piece) co_return std::nullopt;
    // An empty optional marks the regular end of the body, while an error in `piece` means it
    // broke off. Only the former hands back the text.
    if (!*piece) co_return text;
    // Tested before the append, so `text` never grows past `limit`, however large a single piece
    // is.
    if (text.size() + (*piece)->size() > limit) co_return std::nullopt;
    text.append((*piece)->begin(), (*piece)->end());
  }
}

// Every kind but Engine returns inside the switch. That matters because `engine_error` is
// dereferenced right after it, and merge_patch_job fills it in for Engine failures alone.
http::Response patch_failure_reply(const std::string& path, const MergePatchFailure& failure) {
  using Kind = MergePatchFailure::Kind;
  switch (failure.kind) {
    case Kind::StoredTooLarge:
      return error_reply(413, failure.message);
    case Kind::StoredNotJson:
      return error_reply(415, failure.message);
    case Kind::NotSerializable:
      return error_reply(400, failure.message);
    case Kind::CreateRefused:
      return error_reply(403, std::string(kPermissionDenied));
    case Kind::Engine:
      break;
  }
  const core::EngineError& e = *failure.engine_error;
  // Invalid input is the caller's mistake: it gets the engine's own text with a 400 and is not
  // logged as an engine failure.
  if (e.is(core::EngineError::Kind::InvalidInput)) return error_reply(400, e.text());
  log_error("Engine: failed merge-patch at '" + path + "': " + e.message());
  return engine_error_response("Merge-patch failed", e);
}

http::Task<http::Response> merge_patch(AppState state, http::Request& request, const std::string& path,
                                       MergeDepth depth) {
  if (tree::is_system_path(path)) co_return not_found_reply(path);
  const std::string normalized = tree::normalize_path(path);
  if (const Op special = required_op_for_write(normalized, Op::Update);
      special != Op::Update && !caller_may(state, request, normalized, special)) {
    co_return error_reply(403, std::string(kPermissionDenied));
  }
  // The middleware granted an update; a patch that creates the file needs the
  // right to create it. Decided here, enforced in the job.
  bool may_create = true;
  // A failed lookup counts as an absent file, so doubt leads to the stricter Create test. The
  // answer is only a permission: the job looks for the file itself and uses `may_create` only if
  // it finds none.
  if (auto existing = tree::DirectoryOps(state.database->tree()).get_file_record(normalized); !existing || !*existing) {
    may_create = caller_may(state, request, normalized, required_op_for_write(normalized, Op::Create));
  }

  // The same cap bounds the patch and the stored document. The reader does not say whether the
  // body was too long or broke off, hence the double wording of the reply. Its number is written
  // out and does not follow kMergeCap.
  auto body = co_await read_bounded_body(request, kMergeCap);
  if (!body) co_return error_reply(413, "Patch body exceeds 10485760 bytes or could not be read");
  auto patch = parse_json_value(*body);
  if (!patch) co_return error_reply(415, "Patch body is not valid JSON: " + patch.error());

  const auth::TokenClaims claims = caller(request);
  // Everything the job uses is captured by value, so it does not depend on the request or on this
  // coroutine's locals. `mutable` lets the parsed patch be moved on instead of copied.
  auto work = [db = state.database, ctx = write_context(state, claims), path,
               patch = std::move(*patch), depth, may_create]() mutable {
    return merge_patch_job(db->tree(), ctx, path, std::move(patch), depth, may_create);
  };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return task_failure_response("merge-patch", job.error(), "Merge-patch failed");
  if (!*job) co_return patch_failure_reply(path, job->error());
  invalidate_caches_for_path(state, path);
  // 200 or 201 follows what the job found when it did the merge, not the earlier lookup that set
  // `may_create`.
  co_return stored_reply((*job)->existed ? 200 : 201, state, (*job)->record);
}

// ---------- PATCH: rename ----------

struct RenameRequest {
  // Optional, so that a missing `to` still parses and gets the same explanatory 400 as an empty
  // one.
  std::optional<std::string> to;
};

std::expected<RenameRequest, http::Response> parse_rename_request(std::string_view text) {
  return parse_json_body<RenameRequest>(text, "RenameRequest", {json_member::optional("to", &RenameRequest::to)});
}

// The reader's own description from one of its plain-text refusals.
std::string reader_description(const http::Response& refusal) {
  // The rename reply puts its own wording in front, so the reader's prefix is cut off to avoid two
  // introductions. "Failed to parse the request body as JSON: X" becomes "X"; a text with neither
  // prefix is returned whole.
  static constexpr std::string_view kPrefixes[] = {
      "Failed to parse the request body as JSON: ",
      "Failed to deserialize the JSON body into the target type: ",
  };
  std::string text;
  // A refusal whose body is not plain bytes leaves `text` empty, and the reply then ends after its
  // own wording.
  if (const auto* bytes = std::get_if<core::Bytes>(&refusal.body)) text.assign(bytes->begin(), bytes->end());
  for (std::string_view prefix : kPrefixes) {
    if (text.starts_with(prefix)) return text.substr(prefix.size());
  }
  return text;
}

// `from` comes from the URL and `to` from the body, so the target's permissions cannot be judged
// until the body is read and parsed. All tests are made here on normalized paths; the job repeats
// none of the permission checks.
http::Task<http::Response> rename(AppState state, http::Request& request, const std::string& from) {
  auto body = co_await read_bounded_body(request, kRenameBodyLimit);
  if (!body) co_return error_reply(400, "Rename request body too large or unreadable");
  auto parsed = parse_rename_request(*body);
  if (!parsed) co_return error_reply(400, "Rename body must be JSON {\"to\": ...}: " + reader_description(parsed.error()));
  if (!parsed->to || parsed->to->empty()) {
    co_return error_reply(400, "Request must include non-empty 'to' field. Rename requires {\"to\": \"/new/path\"}");
  }
  const std::string to = std::move(*parsed->to);
  // The reply names `from` even when it is `to` that is a system path.
  if (tree::is_system_path(from) || tree::is_system_path(to)) co_return not_found_reply(from);

  const auth::TokenClaims claims = caller(request);
  // caller_may would refuse an invalid identity as well; testing it first gives that case its own
  // message.
  if (subject_of(claims).kind == SubjectKind::Invalid) co_return error_reply(403, "Invalid user identity");
  const std::string to_normalized = tree::normalize_path(to);
  const std::string from_normalized = tree::normalize_path(from);
  // Moving a permission or configuration file away removes it: that takes the
  // same right as writing it.
  const Op leave = required_op_for_write(from_normalized, Op::Update);
  if (!caller_may(state, request, to_normalized, required_op_for_write(to_normalized, Op::Create)) ||
      (leave != Op::Update && !caller_may(state, request, from_normalized, leave))) {
    co_return error_reply(403, std::string(kPermissionDenied));
  }

  auto work = [db = state.database, ctx = write_context(state, claims), from, to] {
    return rename_job(db->tree(), ctx, from, to);
  };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return task_failure_response("rename", job.error(), "Rename failed");
  // The outer result says whether the job ran, the inner one whether the engine accepted the
  // rename.
  if (!*job) {
    log_error("Engine: failed to rename '" + from + "': " + job->error().message());
    co_return engine_error_response("Rename failed", job->error());
  }
  // Both ends changed: the old path no longer has the entry and the new one now does, so cached
  // answers for either would be stale.
  invalidate_caches_for_path(state, from);
  invalidate_caches_for_path(state, to);
  // The old path's entries leave the field indexes as a deleted file's do.
  if (**job == "file") state.index_cleanup_tx.notify(from_normalized);
  co_return rename_reply(**job, from_normalized, to_normalized);
}

// A signed 64-bit query value, with the parser texts of the other query fields.
std::expected<std::int64_t, std::string> parse_query_i64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  std::string_view digits = text;
  // One leading sign is accepted, so "+5" gives 5. A sign with nothing after it is an invalid
  // digit, not an empty string.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  // The largest magnitude allowed, which is one greater for negatives: 9223372036854775808 against
  // 9223372036854775807. It is kept unsigned because the former does not fit in a signed 64-bit
  // integer.
  const std::uint64_t bound =
      negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1 : std::numeric_limits<std::int64_t>::max();
  std::uint64_t value = 0;
  // Overflow is remembered instead of returned at once, so a bad character further on still wins:
  // "99999999999999999999x" is reported as an invalid digit, not as too large.
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const std::uint64_t d = std::uint64_t(c - '0');
    // Asks whether value * 10 + d would pass `bound` without computing it. With value
    // 922337203685477580 and d = 8, the right side is 922337203685477579 for a positive number, so
    // it overflows, and 922337203685477580 for a negative one, so it fits.
    if (value > (bound - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) {
    return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                : "number too large to fit in target type"));
  }
  // Negated while unsigned, since the magnitude of the smallest value has no positive signed form.
  // 0 - 9223372036854775808 wraps to the same bits, which convert to the smallest 64-bit integer.
  return negative ? static_cast<std::int64_t>(std::uint64_t(0) - value) : static_cast<std::int64_t>(value);
}

std::expected<QueryValues, http::Response> read_patch_query(const http::Request& request) {
  return read_query(request, {"depth"});
}

// Chooses between merge patch and rename by content type. The query is checked before the choice,
// so a malformed `depth` refuses a rename too, although only the merge uses it. An absent `depth`
// is passed on as nullopt.
http::Task<http::Response> patch_path(AppState state, http::Request& request) {
  auto query = read_patch_query(request);
  if (!query) co_return std::move(query).error();
  std::optional<std::int64_t> depth;
  if (const std::string* text = query->get("depth")) {
    auto parsed = parse_query_i64(*text);
    if (!parsed) co_return query_error_response(parsed.error());
    depth = *parsed;
  }
  const std::string path = path_capture(request);
  if (is_merge_patch_request(request)) co_return co_await merge_patch(state, request, path, MergeDepth::from_depth(depth));
  co_return co_await rename(state, request, path);
}

// ---------- POST /files/mkdir ----------

struct MkdirRequest {
  std::string path;
};

// Member lists are built outside the coroutines (see mkdir_reply).
std::vector<JsonMember<MkdirRequest>> mkdir_members() { return {json_member::required("path", &MkdirRequest::path)}; }

http::Task<http::Response> mkdir(AppState state, http::Request& request) {
  auto body = co_await read_json_body<MkdirRequest>(request, "MkdirRequest", mkdir_members());
  if (!body) co_return std::move(body).error();
  // All tests and the job use the normalized path, so two spellings of one directory get the same
  // answer. Only the not-found reply quotes the path as it was sent.
  const std::string normalized = tree::normalize_path(body->path);
  if (tree::is_system_path(normalized)) co_return not_found_reply(body->path);
  if (normalized == "/") co_return error_reply(400, "Cannot create root directory");
  const auth::TokenClaims claims = caller(request);
  const Subject subject = subject_of(claims);
  if (subject.kind == SubjectKind::Share) co_return error_reply(403, "Share keys cannot create directories");
  if (subject.kind == SubjectKind::Invalid) co_return error_reply(403, "Invalid user identity");
  if (subject.kind == SubjectKind::User) {
    // The user's right is looked up on the parent, because the directory to be created is what the
    // request is about: for "/a/b" the user needs Create on "/a". The key rules below are matched
    // against "/a/b" itself.
    const std::string parent = tree::parent_path(normalized).value_or("/");
    auto allowed = check_permission(state, subject.user, parent, Op::Create);
    if (!allowed || !*allowed) co_return error_reply(403, std::string(kPermissionDenied));
  }
  // Not tied to the subject kind, so a root caller using a key with rules is held to them as well.
  if (const auto* rules = active_key_rules(request); rules && !rules->rules.empty()) {
    if (!key_rules_allow(rules->rules, normalized, Op::Create)) co_return error_reply(403, std::string(kPermissionDenied));
  }
  // A path whose creation needs another operation than Create is tested again, this time at the
  // path itself and not at its parent.
  if (const Op special = required_op_for_write(normalized, Op::Create);
      special != Op::Create && !caller_may(state, request, normalized, special)) {
    co_return error_reply(403, std::string(kPermissionDenied));
  }

  auto work = [db = state.database, ctx = write_context(state, claims), normalized] {
    return tree::DirectoryOps(db->tree()).create_directory(ctx, normalized);
  };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return task_failure_response("create_directory", job.error(), "Failed to create directory");
  if (!*job) {
    log_error("Failed to create directory '" + normalized + "': " + job->error().message());
    co_return engine_error_response("Failed to create directory", job->error());
  }
  invalidate_caches_for_path(state, normalized);
  co_return mkdir_reply(normalized);
}

// ---------- POST /files/copy ----------

struct CopyRequest {
  // Held as sent; copy replaces the list by its distinct entries before using it.
  std::vector<std::string> paths;
  std::string destination;
};

std::vector<JsonMember<CopyRequest>> copy_members() {
  return {json_member::required("paths", &CopyRequest::paths),
          json_member::required("destination", &CopyRequest::destination)};
}

// `path` lies strictly below `ancestor` (both normalized).
bool path_is_below(std::string_view path, std::string_view ancestor) {
  // Every path starts with "/", so the root needs its own test: the general one would look for a
  // second slash right after the first.
  if (ancestor == "/") return path.size() > 1;
  // The byte after the prefix must be a slash. "/a/b/c" is below "/a/b", but "/a/bc" is not,
  // though it starts with the same four bytes. Equal paths fail the size test, which also keeps
  // the index in range.
  return path.size() > ancestor.size() && path.starts_with(ancestor) && path[ancestor.size()] == '/';
}

// Where a source lands: the destination (trailing "/" dropped), "/" and the
// source's last segment.
std::string copy_target(const std::string& destination, const std::string& source) {
  // "/docs/a.txt" into "/out" gives "/out/a.txt". For the root destination "/" the base becomes
  // empty, which yields "/a.txt" and not "//a.txt".
  std::string base = destination;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + std::string(tree::file_name(source).value_or(""));
}

bool directory_exists(const storage::StorageEngine& engine, const std::string& normalized) {
  // Looks the directory's key up directly. A key that cannot be computed counts as no directory,
  // so callers then treat the path as a file or as missing.
  auto key = tree::dir_path_key(normalized, engine.hash_algorithm());
  return key && engine.has_entry(*key);
}

// The sources as sent, each path once: the first spelling of it is kept.
std::vector<std::string> distinct_sources(const std::vector<std::string>& sent) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string& entry : sent) {
    // Compared by normalized form but kept as sent, because the error replies quote the caller's
    // own spelling. The order of the request is preserved.
    if (seen.insert(tree::normalize_path(entry)).second) out.push_back(entry);
  }
  return out;
}

// All sources must pass the checks below before the job starts, so one refused source turns the
// whole request down with nothing written. Failures inside the job are per source and come back in
// the reply's `errors`.
http::Task<http::Response> copy(AppState state, http::Request& request) {
  auto body = co_await read_json_body<CopyRequest>(request, "CopyRequest", copy_members());
  if (!body) co_return std::move(body).error();
  // A source named again would be copied again onto its own copy: once is
  // what was asked, and naming one source 10,000 times must not cost 10,000
  // copies.
  body->paths = distinct_sources(body->paths);
  const std::string destination = tree::normalize_path(body->destination);
  if (tree::is_system_path(destination)) co_return error_reply(404, "Not found");
  const auth::TokenClaims claims = caller(request);
  const Subject subject = subject_of(claims);
  if (subject.kind == SubjectKind::Share) co_return error_reply(403, "Share keys cannot copy files");
  if (subject.kind == SubjectKind::Invalid) co_return error_reply(403, "Invalid user identity");

  // The top of each source must be readable (a directory: readable or
  // listable); what lies below is checked entry by entry in the job.
  const auth::ActiveKeyRules* rules = active_key_rules(request);
  const bool has_rules = rules != nullptr && !rules->rules.empty();
  auto source_readable = [&](const std::string& n) {
    const bool dir = directory_exists(state.database->engine(), n);
    const auto may = [&](Op op) {
      if (has_rules && !key_rules_allow(rules->rules, n, op)) return false;
      // Shares and invalid identities have been turned away above, so whoever is not a user here
      // is root and needs only the key rules.
      if (subject.kind != SubjectKind::User) return true;
      auto allowed = check_permission(state, subject.user, n, op);
      return allowed && *allowed;
    };
    // List is enough for a directory, because its entries are tested one by one in the job. For a
    // file it is not, since copying it reads its content.
    return may(Op::Read) || (dir && may(Op::List));
  };
  for (const std::string& entry : body->paths) {
    // Answered as not found and not as forbidden, so the reply does not reveal that the path
    // exists.
    if (!source_readable(tree::normalize_path(entry))) co_return not_found_reply(entry);
  }
  if (!caller_may(state, request, destination, Op::Create)) co_return error_reply(403, std::string(kPermissionDenied));
  // A source landing as a permission, configuration or function file needs
  // that file's own right.
  for (const std::string& entry : body->paths) {
    // The special right depends on the name at the target, not at the source, so the test uses the
    // path where the entry will land.
    const std::string target = copy_target(destination, tree::normalize_path(entry));
    if (const Op special = required_op_for_write(target, Op::Create);
        special != Op::Create && !caller_may(state, request, target, special)) {
      co_return error_reply(403, std::string(kPermissionDenied));
    }
  }
  // A directory copied to or below itself would list its own copies.
  for (const std::string& entry : body->paths) {
    const std::string n = tree::normalize_path(entry);
    // Both cases matter: copying "/a" into "/a" would land at "/a/a", and into "/a/b" at "/a/b/a",
    // each inside the tree being copied. A file has no children and passes.
    if (directory_exists(state.database->engine(), n) && (destination == n || path_is_below(destination, n))) {
      co_return error_reply(400, "Cannot copy a directory into itself: " + entry);
    }
  }

  // Left empty for a root caller without key rules, and copy_one_source then skips its per-entry
  // tests.
  CopyAccess access;
  if (subject.kind == SubjectKind::User || has_rules) {
    // The rules are copied because the job calls this on another thread, and `rules` is only a
    // pointer obtained from the request. An empty vector stands for a caller without rules.
    access = [state, subject, rules = has_rules ? rules->rules : std::vector<auth::KeyRule>{}](
                 std::string_view path, Op op) {
      if (!rules.empty() && !key_rules_allow(rules, path, op)) return false;
      if (subject.kind != SubjectKind::User) return true;
      auto allowed = check_permission(state, subject.user, path, op);
      return allowed && *allowed;
    };
  }
  auto work = [db = state.database, ctx = write_context(state, claims), sources = body->paths,
               destination, access = std::move(access)] {
    return copy_into_destination(db->tree(), ctx, sources, destination, access);
  };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return task_failure_response("copy", job.error(), "Copy failed");
  // Only the paths reported as written are invalidated. After a failed final link step the list is
  // empty.
  for (const std::string& written : job->copied) invalidate_caches_for_path(state, written);
  co_return copy_reply(*job);
}

}  // namespace

// ---------- the blocking parts ----------

FileMetadataResponse file_metadata_from_record(const tree::FileRecord& record) {
  // Leaves `hash` unset; stored_file_metadata adds it where the record can be serialized.
  FileMetadataResponse meta;
  meta.path = record.path;
  meta.content_type = record.content_type;
  meta.size = record.total_size;
  meta.created_at = static_cast<std::int64_t>(record.created_at);
  meta.updated_at = static_cast<std::int64_t>(record.updated_at);
  return meta;
}

std::expected<MergePatchResult, MergePatchFailure> merge_patch_job(tree::TreeHandle tree,
                                                                   const events::RequestContext& ctx,
                                                                   const std::string& path, nlohmann::json patch,
                                                                   MergeDepth depth, bool may_create) {
  using Kind = MergePatchFailure::Kind;
  const auto engine_failure = [](core::EngineError e) {
    return std::unexpected(MergePatchFailure{Kind::Engine, {}, std::move(e)});
  };
  tree::DirectoryOps ops(tree);
  // The starting point for a file that is absent or has no bytes, so the patch is merged into an
  // empty object in both cases.
  nlohmann::json document = nlohmann::json::object();
  bool existed = false;
  auto record = ops.get_file_record(path);
  if (!record) return engine_failure(std::move(record.error()));
  if (*record) {
    // The size is known before a byte is read: a huge file is refused unread.
    if ((*record)->total_size > kMergeCap) {
      return std::unexpected(MergePatchFailure{
          Kind::StoredTooLarge,
          "stored file at " + path + " is " + std::to_string((*record)->total_size) + " bytes, exceeds " +
              std::to_string(kMergeCap) + " byte merge cap",
          std::nullopt});
    }
    auto stream = ops.open_file_stream(path);
    if (stream) {
      // A chunk that cannot be read is an error: the file is not replaced as
      // if it were absent.
      auto bytes = stream->read_to_end();
      if (!bytes) return engine_failure(std::move(bytes.error()));
      // Set once the content has been read, before it is known whether there is any: an empty file
      // exists, needs no right to create and is answered with 200.
      existed = true;
      if (!bytes->empty()) {
        auto parsed = parse_json_value(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        if (!parsed) {
          return std::unexpected(MergePatchFailure{
              Kind::StoredNotJson, "stored file at " + path + " is not valid JSON: " + parsed.error(), std::nullopt});
        }
        document = std::move(*parsed);
      }
    } else if (!stream.error().is(core::EngineError::Kind::NotFound)) {
      return engine_failure(std::move(stream.error()));
    }
  }
  // Placed after the reads because only now is it certain that there is no file, and before the
  // store, so a refused caller changes nothing.
  if (!existed && !may_create) return std::unexpected(MergePatchFailure{Kind::CreateRefused, {}, std::nullopt});

  json_merge_patch(document, std::move(patch), depth);
  std::string text;
  try {
    // Written compactly, with non-ASCII text kept as UTF-8. The strict handler throws on invalid
    // UTF-8, and the catch turns that into a 400 instead of a failed job.
    text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(
        MergePatchFailure{Kind::NotSerializable, std::string("merged document failed to serialize: ") + e.what(),
                          std::nullopt});
  }
  // The stored type becomes JSON whatever the file had before, since the content is now the merged
  // document.
  auto stored = ops.store_file(ctx, path, core::as_bytes(text), std::string(kJsonType));
  if (!stored) return engine_failure(std::move(stored.error()));
  return MergePatchResult{std::move(*stored), existed};
}

core::Result<std::string_view> rename_job(tree::TreeHandle tree, const events::RequestContext& ctx,
                                          const std::string& from, const std::string& to) {
  tree::DirectoryOps ops(tree);
  // Links are tried first, as they have a rename call of their own. A failed lookup is treated
  // like no link, and rename_file then decides the outcome.
  if (auto link = ops.get_symlink(from); link && *link) {
    ZARN_TRY(ops.rename_symlink(ctx, from, to));
    // The view points at a string literal, so it stays valid after the job has ended and the
    // caller can still compare it and put it in the reply.
    return std::string_view("symlink");
  }
  ZARN_TRY(ops.rename_file(ctx, from, to));
  return std::string_view("file");
}

namespace {

struct PlannedCopy {
  std::uint8_t entry_type;  // tree::kChild*
  std::string source;
  std::string target;
};

// Every entry of a directory source, depth first in listing order, the
// directory itself first.
core::Status plan_directory(const tree::DirectoryOps& ops, const std::string& source, const std::string& target,
                            std::vector<PlannedCopy>& plan, std::size_t depth) {
  // `depth` is 0 for the source itself and grows by one per level. The limit also bounds the
  // recursion, and an error at any level abandons the whole plan before a write.
  if (depth > tree::kMaxDirectoryDepth) {
    return core::fail(core::EngineError::invalid_input("Directory depth exceeds maximum of 1000 levels"));
  }
  // The directory is entered ahead of its children, so the later pass over the plan creates each
  // directory before anything goes into it.
  plan.push_back({tree::kChildDirectory, source, target});
  auto children = ZARN_TRY(ops.list_directory(source));
  for (const auto& child : children) {
    std::string s = tree::child_path(source, child.name);
    // Source and target are extended in step: with "/docs" going to "/out/docs", the child "a.txt"
    // is planned from "/docs/a.txt" to "/out/docs/a.txt".
    std::string t = tree::child_path(target, child.name);
    if (child.entry_type == tree::kChildDirectory) {
      ZARN_TRY(plan_directory(ops, s, t, plan, depth + 1));
    } else {
      // Symlinks are planned under their own type and not followed, so a link to a directory does
      // not pull that directory's content into the plan.
      plan.push_back({child.entry_type, std::move(s), std::move(t)});
    }
  }
  return {};
}

// Copies one source (planned and checked whole before anything is written);
// what it wrote goes to `copied` even when a later entry fails. The parent
// links wait in the caller's DeferredParentLinks on `ops`.
std::optional<std::string> copy_one_source(tree::DirectoryOps& ops, const events::RequestContext& ctx,
                                           const std::string& source, const std::string& target,
                                           const CopyAccess& access, std::vector<std::string>& copied) {
  const storage::StorageEngine& engine = ops.engine();
  const auto refused = [&](const core::EngineError& e) { return source + ": " + e.message(); };

  // A file's own target was checked with the request: the right to create
  // at the destination, and the special right of its name.
  if (!directory_exists(engine, source)) {
    auto written = ops.copy_path(ctx, source, target);
    if (!written) return refused(written.error());
    copied.insert(copied.end(), written->begin(), written->end());
    return std::nullopt;
  }

  if (tree::is_system_path(source) || tree::is_system_path(target)) {
    return refused(core::EngineError::invalid_input("Cannot copy system paths"));
  }
  if (target == source) return refused(core::EngineError::invalid_input("Source and destination are the same"));
  // Tested here as well as in the request handler, this time on the final target. Without it the
  // plan would be listing the directory that the copy is filling.
  if (path_is_below(target, source)) {
    return refused(core::EngineError::invalid_input("Cannot copy a directory into itself"));
  }
  std::vector<PlannedCopy> plan;
  if (auto planned = plan_directory(ops, source, target, plan, 0); !planned) return refused(planned.error());
  // The whole plan is tested before the first write, so one refused entry keeps the entire source
  // from being copied instead of leaving half of it behind.
  if (access) {
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const PlannedCopy& p = plan[i];
      // The top directory and its target were checked with the request.
      if (i == 0) continue;
      const bool readable =
          access(p.source, Op::Read) || (p.entry_type == tree::kChildDirectory && access(p.source, Op::List));
      // An unreadable source entry is reported as not found, whereas a target that may not be
      // written is reported as denied and named.
      if (!readable) return source + ": " + core::EngineError::not_found(p.source).message();
      if (!access(p.target, required_op_for_write(p.target, Op::Create))) {
        return source + ": " + std::string(kPermissionDenied) + ": " + p.target;
      }
    }
  }

  for (const PlannedCopy& p : plan) {
    core::Status done;
    if (p.entry_type == tree::kChildDirectory) {
      // The `continue` also skips the push at the end, so a directory that was already there is
      // merged into and not reported as copied.
      if (directory_exists(engine, p.target)) continue;  // an existing directory keeps its children
      done = ops.create_directory(ctx, p.target);
    } else if (p.entry_type == tree::kChildSymlink) {
      auto link = ops.get_symlink(p.source);
      if (!link) {
        done = std::unexpected(std::move(link.error()));
      } else if (!*link) {
        done = core::fail(core::EngineError::not_found(p.source));
      } else if (auto made = ops.create_symlink(ctx, p.target, (*link)->target); !made) {
        done = std::unexpected(std::move(made.error()));
      }
    } else {
      if (auto file = ops.copy_file_entry(ctx, p.source, p.target); !file) done = std::unexpected(std::move(file.error()));
    }
    // Stops this source at its first failure. Entries already written stay in place and stay in
    // `copied`, so a source can appear in both lists of the reply.
    if (!done) return refused(done.error());
    copied.push_back(p.target);
  }
  return std::nullopt;
}

}  // namespace

CopyOutcome copy_into_destination(tree::TreeHandle tree, const events::RequestContext& ctx,
                                  const std::vector<std::string>& sources, const std::string& destination,
                                  const CopyAccess& access) {
  CopyOutcome out;
  // Declaration order matters: `links` works on `ops` and is destroyed before the transaction
  // guard and `ops`, so a return on any way out ends them in the reverse order.
  tree::DirectoryOps ops(tree);
  tree::TransactionGuard tx(tree.engine());
  tree::DeferredParentLinks links(ops);
  std::unordered_set<std::string> seen;
  // The sources that wrote something, for a failure of the final step.
  std::vector<std::string> wrote;
  for (const std::string& entry : sources) {
    const std::string source = tree::normalize_path(entry);
    // Repeated here so that the function does not rely on its caller to have removed duplicates.
    if (!seen.insert(source).second) continue;
    const std::string target = copy_target(destination, source);
    // Comparing the size before and after shows whether this source wrote anything, even when it
    // also returned an error.
    const std::size_t before = out.copied.size();
    if (auto error = copy_one_source(ops, ctx, source, target, access, out.copied)) {
      out.errors.push_back(std::move(*error));
    }
    if (out.copied.size() > before) wrote.push_back(source);
  }
  // Done once, after all sources, because the parent links of everything written so far have been
  // held back until now.
  if (auto linked = links.commit(); !linked) {
    // Nothing written is listed anywhere: every source that wrote failed.
    out.copied.clear();
    // A source that failed partway through already has an error and gets a second one here, since
    // the entries it did write are lost from the listings too.
    for (const std::string& source : wrote) out.errors.push_back(source + ": " + linked.error().message());
  }
  return out;
}

// The handlers at the end are plain functions that pass on the coroutine's task. `state` is moved
// into the coroutine, but `request` stays a reference and must outlive the task.
http::Task<http::Response> put_file_handler(AppState state, http::Request& request) {
  return put_file(std::move(state), request);
}
http::Task<http::Response> patch_path_handler(AppState state, http::Request& request) {
  return patch_path(std::move(state), request);
}
http::Task<http::Response> mkdir_handler(AppState state, http::Request& request) {
  return mkdir(std::move(state), request);
}
http::Task<http::Response> copy_handler(AppState state, http::Request& request) {
  return copy(std::move(state), request);
}

}  // namespace zarndb::server::routes
