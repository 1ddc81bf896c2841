/*
 * Serves stored data in two ways: one entry by its hash key, and many files by path in a single
 * JSON reply. The hash route loads the entry, turns away system entries, checks the caller, and
 * only then picks a reply by entry type. The path route parses its body, then runs a blocking job
 * that takes the paths in order and stops at the first one it cannot serve. In both, what the
 * caller may not read gets the same 404 as what does not exist.
 */
#include "zarndb-lib/server/routes/blob_fetch.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "zarndb-lib/core/base64.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/fuzzy/utf8.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/compress.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/routes/file_read.h"

namespace zarndb::server::routes {

namespace {

using storage::EntryType;

constexpr std::string_view kOctetStream = "application/octet-stream";

// Two digits make one byte, so an odd length is refused: "0aFF" passes, "abc" and "0g" do not.
// Empty text passes too, as all_of is true over no characters.
bool is_hex_text(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string base64(core::ByteView data) { return core::base64_encode(data); }

// The one reply for missing, system and forbidden entries alike, so the status and text do not
// tell a caller which of them it hit.
http::Response entry_not_found(std::string_view hex) { return error_reply(404, "Entry not found: " + std::string(hex)); }

// Takes over the value and sends it untyped; the entry type travels as a decimal number in its own
// header. The hash header repeats the caller's spelling, so upper-case digits stay upper case.
http::Response bytes_reply(core::Bytes value, std::uint8_t type, std::string_view hex) {
  http::Response r = http::Response::bytes(200, std::move(value), std::string(kOctetStream));
  r.headers.add("X-ZarnDB-Type", std::to_string(type));
  r.headers.add("X-ZarnDB-Hash", std::string(hex));
  return r;
}

// A file or symlink record of a system path is a system entry, flag or not.
bool is_system_record(const storage::StoredEntry& entry, std::size_t digest_length) {
  const std::uint8_t type = entry.header.entry_type;
  if (type == storage::code_of(EntryType::FileRecord)) {
    auto record = tree::FileRecord::deserialize(entry.value, digest_length, entry.header.entry_version);
    // A record that cannot be decoded counts as not system here. get_blob deals with it later: a
    // restricted caller gets 404 from the access check, an unrestricted one a 500.
    return record && tree::is_system_path(record->path);
  }
  if (type == storage::code_of(EntryType::Symlink)) {
    auto record = tree::SymlinkRecord::deserialize(entry.value, entry.header.entry_version);
    return record && tree::is_system_path(record->path);
  }
  return false;
}

// May the caller other than root-without-key-rules have this entry? Only a
// file record whose path it may read.
bool blob_access(const AppState& state, const auth::TokenClaims& claims, const auth::ActiveKeyRules* rules,
                 const storage::StoredEntry& entry, std::size_t digest_length) {
  // A restricted caller therefore cannot fetch a chunk by its hash, even one that belongs to a
  // file it may read.
  if (entry.header.entry_type != storage::code_of(EntryType::FileRecord)) return false;
  auto record = tree::FileRecord::deserialize(entry.value, digest_length, entry.header.entry_version);
  if (!record) return false;
  if (rules) {
    // The one rule returned decides alone, and no match means refusal. Passing it is not the end:
    // a User must also hold the read permission on the path.
    const auth::KeyRule* rule = routes::first_matching_rule(rules->rules, record->path);
    if (rule == nullptr || !rule_permits(rule->permitted, Op::Read)) return false;
  }
  const Subject s = subject_of(claims);
  switch (s.kind) {
    case SubjectKind::Share:
      // A share has no other grant than its key rules, so without them it gets nothing.
      return rules != nullptr;
    case SubjectKind::Root:
      // Root reaches here only with key rules, which were checked above.
      return true;
    case SubjectKind::User: {
      auto allowed = resolve_permission(state, s.user, record->path, Op::Read);
      // A failed permission lookup counts as a refusal, not as a server error.
      return allowed && *allowed;
    }
    case SubjectKind::Invalid:
      break;
  }
  return false;
}

}  // namespace

// ---------- GET /blobs/{hex_hash} ----------

http::Task<http::Response> get_blob(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  const auth::ActiveKeyRules* rules = active_key_rules(request);
  const std::string hex(request.param("hex_hash").value_or(""));
  if (!is_hex_text(hex))
    co_return error_reply(400, "Invalid hex hash '" + hex + "': must be a valid hexadecimal string");
  // The result is dereferenced without a check, which relies on is_hex_text having passed just
  // before.
  const core::Bytes key = *core::from_hex(hex);

  storage::StorageEngine& engine = state.database->engine();
  // Verified: a damaged entry is an error here, never bytes.
  auto found = engine.get_entry_verified(key);
  // Two layers to unwrap: a failed result is a read error and gives 500, while a good result
  // holding an empty optional means no such entry and gives 404.
  if (!found) {
    logging::error(kEngineRoutesLogTarget,
                   "Engine: failed to retrieve entry by hash '" + hex + "': " + found.error().message());
    co_return error_reply(500, "Failed to retrieve entry: " + found.error().message());
  }
  if (!*found) co_return entry_not_found(hex);
  storage::StoredEntry entry = std::move(**found);
  // The system checks stand before the access check, so even a root caller without key rules gets
  // 404 for a system entry.
  if ((entry.header.flags & storage::kFlagSystem) != 0) co_return entry_not_found(hex);

  const tree::DirectoryOps ops(state.database->tree());
  const std::size_t digest_length = ops.digest_length();
  if (is_system_record(entry, digest_length)) co_return entry_not_found(hex);
  // Only this caller skips blob_access, which would refuse it everything but file records. The
  // chunk branch and the raw reply at the end are thus reached by unrestricted root alone.
  const bool unrestricted = subject_of(claims).kind == SubjectKind::Root && rules == nullptr;
  if (!unrestricted && !blob_access(state, claims, rules, entry, digest_length)) co_return entry_not_found(hex);

  const std::uint8_t type = entry.header.entry_type;
  auto counters = engine.counters();
  if (type == storage::code_of(EntryType::Chunk)) {
    core::Bytes content = std::move(entry.value);
    if (entry.header.compression != storage::kCompressionNone) {
      auto plain = tree::zstd_decompress(content);
      if (!plain) {
        logging::error(kEngineRoutesLogTarget,
                       "Engine: failed to decompress chunk at hash '" + hex + "': " + plain.error().message());
        co_return error_reply(500, "Corrupt or unreadable chunk at hash '" + hex +
                                       "'. The entry may need to be re-uploaded \u2014 contact your administrator");
      }
      // From here on content is the plain form, which both the hash check and the byte count below
      // need.
      content = std::move(*plain);
    }
    // A chunk is stored under the hash of its content: anything else is damage.
    auto expected = tree::chunk_key(content, engine.hash_algorithm());
    if (!expected || *expected != key) {
      // Looked up only to put the entry's offset in the error; 0 stands in when it cannot be
      // located.
      const auto located = engine.kv_get(key);
      const core::EngineError e =
          core::EngineError::corrupt(located ? located->offset : 0, "chunk content does not match its hash");
      logging::error(kEngineRoutesLogTarget, "Engine: failed to retrieve entry by hash '" + hex + "': " + e.message());
      co_return error_reply(500, "Failed to retrieve entry: " + e.message());
    }
    // Counted only after the hash matched, and with the decompressed size: a chunk stored as 400
    // bytes that unpacks to 1000 adds 1000.
    counters->add(storage::Counter::Reads);
    counters->add(storage::Counter::BytesRead, content.size());
    co_return bytes_reply(std::move(content), type, hex);
  }

  if (type == storage::code_of(EntryType::FileRecord)) {
    // blob_access has already refused undecodable records to restricted callers, so the 500 below
    // is seen by unrestricted root only.
    auto record = tree::FileRecord::deserialize(entry.value, digest_length, entry.header.entry_version);
    if (!record) {
      logging::error(kEngineRoutesLogTarget,
                     "Engine: corrupt FileRecord at hash '" + hex + "': " + record.error().message());
      co_return error_reply(500, "Corrupt or unreadable file record at hash '" + hex +
                                     "'. The entry may need to be re-uploaded \u2014 contact your administrator");
    }
    // The same hiding as the read route: a deleted file stays out of reach of
    // those who may not delete there.
    if (is_root_only_path(claims, record->path) || is_hidden_deleted_path(state, claims, record->path)) {
      co_return entry_not_found(hex);
    }
    FileReplyHeaders headers;
    headers.path = strip_line_breaks(record->path);
    http::Response r = file_reply(state, *record, headers, /*include_deleted=*/false);
    // A reply other than 200 goes out untouched, with the headers it came with.
    if (r.status != 200) co_return r;
    // The blob reply names the entry, not the path: rebuild its header list.
    http::Headers h;
    // Written as a literal, so it has to stay equal to the code of EntryType::FileRecord.
    h.add("X-ZarnDB-Type", "2");
    h.add("X-ZarnDB-Hash", hex);
    h.add("X-ZarnDB-Size", std::to_string(record->total_size));
    if (record->content_type) h.add("content-type", *record->content_type);
    r.headers = std::move(h);
    co_return r;
  }

  // Directory indexes count as reads at their stored size. Other types that get this far, such as
  // symlinks, are sent without being counted.
  if (type == storage::code_of(EntryType::DirectoryIndex)) {
    counters->add(storage::Counter::Reads);
    counters->add(storage::Counter::BytesRead, entry.value.size());
  }
  co_return bytes_reply(std::move(entry.value), type, hex);
}

// ---------- POST /files/fetch ----------

bool batch_fetch_can_read(const AppState& state, const auth::TokenClaims& claims,
                          const auth::ActiveKeyRules* key_rules, std::string_view normalized) {
  // An empty rule list is treated as no rules at all: Root then passes and a share is refused.
  // With rules present they can only narrow what Root and User may read, while for a share they
  // are the whole grant.
  const bool has_rules = key_rules != nullptr && !key_rules->rules.empty();
  if (has_rules && !key_rules_allow(key_rules->rules, normalized, Op::Read)) return false;
  const Subject s = subject_of(claims);
  switch (s.kind) {
    case SubjectKind::Share:
      return has_rules;
    case SubjectKind::Root:
      return true;
    case SubjectKind::User: {
      auto allowed = resolve_permission(state, s.user, normalized, Op::Read);
      return allowed && *allowed;
    }
    case SubjectKind::Invalid:
      break;
  }
  return false;
}

namespace {

struct BatchFetchRequest {
  std::vector<std::string> paths;
  std::optional<std::uint64_t> max_bytes;
};

constexpr std::string_view kBatchFetchTypeName = "BatchFetchRequest";

// Ties each JSON member to its field. A new body field needs an entry here as well as in the
// struct.
std::vector<JsonMember<BatchFetchRequest>> batch_fetch_members() {
  return {json_member::required("paths", &BatchFetchRequest::paths),
          json_member::optional("max_bytes", &BatchFetchRequest::max_bytes)};
}

// Takes the path as the caller sent it, not the normalized form, so the caller can find it in its
// own list.
http::Response path_not_found_response(std::string_view sent) { return not_found_reply(sent); }

// All or nothing: the first path that is missing, refused, unreadable or over budget ends the
// batch with an error, and the items gathered so far are dropped.
http::Response run_batch_fetch(const AppState& state, const auth::TokenClaims& claims,
                               const auth::ActiveKeyRules* key_rules, const BatchFetchRequest& body) {
  if (body.paths.empty()) return error_reply(400, "At least one path is required in the 'paths' array");
  // The message spells out the limit by hand and must be changed together with kMaxFetchPaths.
  if (body.paths.size() > kMaxFetchPaths)
    return error_reply(400, "Too many paths (max 10000). Split the request into multiple batches");
  // The caller can lower the cap but not raise it: 1000 gives 1000, while 500000000 or no value
  // gives 268435456. With 0, only files of size 0 fit.
  const std::uint64_t budget = body.max_bytes && *body.max_bytes < kMaxFetchBytes ? *body.max_bytes : kMaxFetchBytes;

  tree::DirectoryOps ops(state.database->tree());
  // Keyed by the record's path, so a file sent twice yields one member. Its size is still added
  // each time: a 100-byte file sent twice uses 200 of the budget.
  std::map<std::string, nlohmann::json> result;
  std::uint64_t total = 0;
  for (const std::string& sent : body.paths) {
    const std::string normalized = tree::normalize_path(sent);
    if (tree::is_system_path(normalized) || is_root_only_path(claims, normalized)) return path_not_found_response(sent);
    if (!batch_fetch_can_read(state, claims, key_rules, normalized)) return path_not_found_response(sent);
    auto record = ops.get_file_record(normalized);
    if (!record) {
      logging::error(kFetchRoutesLogTarget, "Batch fetch: failed to get metadata for '" + normalized +
                                                "': " + record.error().message());
      return error_reply(500, "Failed to read metadata for '" + sent +
                                  "'. The file may be corrupted \u2014 contact your administrator");
    }
    if (!*record) return path_not_found_response(sent);
    const tree::FileRecord& f = **record;
    // Adds without wrapping round. If the largest value were 255, a total of 200 plus 100 would be
    // caught as 100 > 55 and set to 255. The capped total is above any budget, so it ends in the
    // 413 below.
    total = f.total_size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                             : total + f.total_size;
    // Checked before the file is opened, so the file that breaks the budget is not read. A total
    // equal to the budget still fits.
    if (total > budget) {
      return error_reply(413, "Batch fetch response would exceed " + std::to_string(budget) +
                                  " bytes. Split the request into smaller batches");
    }
    // The lambda brings a failed open and a failed read together in one result, handled once
    // below.
    auto content = [&]() -> core::Result<core::Bytes> {
      tree::FileStream stream = ZARN_TRY(ops.open_file_stream(normalized));
      return stream.read_to_end();
    }();
    if (!content) {
      // The file can vanish between the metadata lookup and the open, which is an ordinary 404 and
      // not damage.
      if (content.error().is(core::EngineError::Kind::NotFound)) return path_not_found_response(sent);
      logging::error(kFetchRoutesLogTarget,
                     "Batch fetch: failed to read file '" + normalized + "': " + content.error().message());
      return error_reply(500, "Failed to read file '" + sent +
                                  "'. The file data may be corrupted \u2014 contact your administrator");
    }
    nlohmann::json item = nlohmann::json::object();
    const std::string_view text = core::as_chars(*content);
    // JSON strings carry text only, hence the two forms. The budget counts file sizes and not
    // reply size: 300 binary bytes become 400 base64 characters.
    if (fuzzy::is_valid_utf8(text)) {
      item["content"] = std::string(text);
    } else {
      item["content"] = base64(*content);
      item["encoding"] = "base64";
    }
    // A file without a content type gets an explicit null, so the member is present in every item.
    item["content_type"] = f.content_type ? nlohmann::json(*f.content_type) : nlohmann::json();
    item["created_at"] = static_cast<std::int64_t>(f.created_at);
    item["name"] = std::string(tree::file_name(f.path).value_or(""));
    item["path"] = f.path;
    item["size"] = f.total_size;
    item["updated_at"] = static_cast<std::int64_t>(f.updated_at);
    result[f.path] = std::move(item);
  }
  nlohmann::json reply = nlohmann::json::object();
  for (auto& [path, item] : result) reply[path] = std::move(item);
  // Bytes that are not valid UTF-8, say in a path, become replacement characters; by default dump
  // would throw on them.
  return http::Response::json(200, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

http::Task<http::Response> batch_fetch(AppState state, http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  std::optional<auth::ActiveKeyRules> rules;
  // Copied out of the request, so the job on another thread holds its own rules and no pointer
  // into the request.
  if (const auto* r = active_key_rules(request)) rules = *r;
  auto body = co_await read_json_body<BatchFetchRequest>(request, kBatchFetchTypeName, batch_fetch_members());
  if (!body) co_return std::move(body).error();
  // Whole files are read and encoded: off the connection threads.
  auto job = [state, claims, rules, b = std::move(*body)] {
    // Turns the copied rules back into the pointer form the checks expect, null when the request
    // had none.
    return run_batch_fetch(state, claims, rules ? &*rules : nullptr, b);
  };
  co_return co_await http::run_blocking(job);
}

}  // namespace zarndb::server::routes
