// The chunked upload: the upload parameters, which chunks the database still
// lacks, storing one verified chunk, and the commit of many files from stored
// chunks in one batch.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarndb-lib/auth/access_decisions.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/batch_commit.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/routes/merge_patch.h"
#include "zarndb-lib/server/routes/transfer_routes.h"
#include "zarndb-lib/server/routes/upload_body.h"

namespace zarndb::server::routes {

namespace {

constexpr std::uint64_t kMaxChunkSize = 262144;

// ---------- who may upload ----------

// Chunks name no path, yet storing them is a write: the caller must be able
// to write somewhere. Share links never may; a key with path rules needs a
// rule that grants c or u; a user needs c or u at the root or some grant
// below it (the only way a user holds rights elsewhere).
bool may_upload(const AppState& state, const http::Request& request) {
  const Subject subject = subject_of(caller(request));
  if (subject.kind == SubjectKind::Share || subject.kind == SubjectKind::Invalid) return false;
  if (const auth::ActiveKeyRules* rules = active_key_rules(request); rules != nullptr && !rules->rules.empty()) {
    bool writes = false;
    for (const auth::KeyRule& rule : rules->rules) {
      writes = writes || rule_permits(rule.permitted, Op::Create) || rule_permits(rule.permitted, Op::Update);
    }
    if (!writes) return false;
  }
  if (subject.kind == SubjectKind::Root) return true;
  for (Op op : {Op::Create, Op::Update}) {
    if (auto allowed = check_permission(state, subject.user, "/", op); allowed && *allowed) return true;
  }
  auto granted = has_grant_at_or_below(state, subject.user, "/");
  return granted && *granted;
}

http::Response upload_refused() { return error_reply(403, "Permission denied"); }

// ---------- GET /blobs/config ----------

std::string lower_ascii(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

http::Response config_reply(const AppState& state) {
  // A record: its field order, not sorted.
  const std::string algorithm = lower_ascii(storage::hash_algorithm_name(state.database->engine().hash_algorithm()));
  return http::Response::json(200, "{\"hash_algorithm\":" + nlohmann::json(algorithm).dump() +
                                       ",\"chunk_size\":262144,\"chunk_hash_prefix\":\"chunk:\"}");
}

http::Task<http::Response> upload_config(AppState state) { co_return config_reply(state); }

// ---------- POST /blobs/check ----------

struct CheckRequest {
  std::vector<std::string> hashes;
};
// (Outside the coroutines: g++ 12 miscompiles braced initializer lists inside them.)
std::vector<JsonMember<CheckRequest>> check_members() { return {json_member::required("hashes", &CheckRequest::hashes)}; }

http::Response check_reply(const std::vector<std::string>& have, const std::vector<std::string>& needed) {
  nlohmann::json reply = {{"have", have}, {"needed", needed}};
  return http::Response::json(200, write_json_compact(reply));
}

http::Task<http::Response> check_chunks(AppState state, http::Request& request) {
  auto body = co_await read_json_body<CheckRequest>(request, "CheckRequest", check_members());
  if (!body) co_return std::move(body).error();
  if (!may_upload(state, request)) co_return upload_refused();
  std::vector<std::string> have;
  std::vector<std::string> needed;
  for (std::string& text : body->hashes) {
    auto key = core::from_hex(text);
    if (!key) co_return error_reply(400, "Invalid hex hash: " + text);
    (chunk_present(state.database->engine(), *key) ? have : needed).push_back(std::move(text));
  }
  co_return check_reply(have, needed);
}

// ---------- PUT /blobs/chunks/{hash} ----------

http::Response chunk_too_large(std::uint64_t got) {
  nlohmann::json reply = {{"error", "Chunk exceeds maximum size"}, {"got", got}, {"max", kMaxChunkSize}};
  return http::Response::json(400, write_json_compact(reply));
}

http::Response chunk_mismatch(const std::string& expected, const std::string& got) {
  nlohmann::json reply = {{"error", "Hash mismatch"}, {"expected", expected}, {"got", got}};
  return http::Response::json(400, write_json_compact(reply));
}

http::Response chunk_stored(int status, const std::string& hash, std::string_view outcome) {
  nlohmann::json reply = {{"hash", hash}, {"status", std::string(outcome)}};
  return http::Response::json(status, write_json_compact(reply));
}

struct ChunkBody {
  core::Bytes data;           // up to the chunk limit
  std::uint64_t length = 0;   // the whole body's
  bool complete = true;       // false: the body broke off
  core::Hash digest{};        // its chunk key, when it is within the limit
};

// At most one chunk is held; the rest of an oversized body is only counted.
// The key is hashed piece by piece as the body arrives, while the rest of it
// is still on its way, instead of after it on the pool.
http::Task<ChunkBody> read_chunk_body(http::Request& request) {
  ChunkBody out;
  if (auto declared = request.body->declared_length(); declared && *declared > kMaxChunkSize) {
    out.length = *declared;
    co_return out;
  }
  // One buffer of the declared length, filled in place.
  if (auto declared = request.body->declared_length()) out.data.reserve(static_cast<std::size_t>(*declared));
  core::Blake3Hasher key;
  key.update(kUploadChunkPrefix);
  for (;;) {
    const std::size_t before = out.data.size();
    auto more = co_await request.body->next_into(out.data);
    if (!more) {
      out.complete = false;
      co_return out;
    }
    if (!*more) break;
    out.length += out.data.size() - before;
    if (out.length > kMaxChunkSize) {
      out.data.clear();
    } else {
      key.update(core::ByteView(out.data.data() + before, out.data.size() - before));
    }
  }
  if (out.length <= kMaxChunkSize) out.digest = key.finalize();
  co_return out;
}

http::Task<http::Response> upload_chunk(AppState state, http::Request& request) {
  const std::string hash(request.param("hash").value_or(""));
  ChunkBody body = co_await read_chunk_body(request);
  if (body.length > kMaxChunkSize) co_return chunk_too_large(body.length);
  if (!body.complete) co_return error_reply(400, "Failed to read request body");
  if (!may_upload(state, request)) co_return upload_refused();
  auto claimed = core::from_hex(hash);
  if (!claimed) co_return error_reply(400, "Invalid hex hash in URL");
  const core::ByteView digest(body.digest.data(), body.digest.size());
  if (!std::equal(claimed->begin(), claimed->end(), digest.begin(), digest.end())) {
    co_return chunk_mismatch(hash, core::to_hex(digest));
  }

  // The store runs on the pool: the event loop serves other connections
  // meanwhile.
  auto pending = upload_chunk_job(state.database, body.digest, std::move(body.data));
  auto job = co_await std::move(pending);
  if (!job) co_return error_reply(500, "Chunk upload task panicked: " + job.error());
  if (!*job) co_return error_reply(500, "Failed to store chunk: " + job->error().message());
  co_return chunk_stored(**job == kChunkCreated ? 201 : 200, hash, **job);
}

// ---------- POST /blobs/commit ----------

struct CommitRequestBody {
  std::string files;  // the raw array, read element by element below
};
struct CommitFileBody {
  std::string path;
  std::optional<std::string> content_type;
  std::vector<std::string> chunks;
};

std::vector<JsonMember<CommitRequestBody>> commit_members() {
  return {JsonMember<CommitRequestBody>{
      "files", JsonMember<CommitRequestBody>::Absent::Required,
      [](JsonReader& r, CommitRequestBody& b) { return json_read_raw(r, b.files); }, {}}};
}

// The files of the body, each element read as a CommitFile; the refusal is
// the JSON reader's.
std::expected<std::vector<tree::CommitFile>, http::Response> parse_commit_files(const std::string& raw) {
  auto unfit = [](std::string message) {
    return std::unexpected(
        http::Response::text(422, "Failed to deserialize the JSON body into the target type: files: " + message));
  };
  nlohmann::json array = nlohmann::json::parse(raw, nullptr, false);
  if (!array.is_array()) return unfit("invalid type: expected a sequence");
  std::vector<tree::CommitFile> files;
  files.reserve(array.size());
  for (const nlohmann::json& element : array) {
    auto file = parse_json_body<CommitFileBody>(
        element.dump(), "CommitFile",
        {json_member::required("path", &CommitFileBody::path),
         json_member::optional("content_type", &CommitFileBody::content_type),
         json_member::required("chunks", &CommitFileBody::chunks)});
    if (!file) return std::unexpected(std::move(file).error());
    files.push_back(tree::CommitFile{std::move(file->path), std::move(file->content_type), std::move(file->chunks)});
  }
  return files;
}

// The first path the caller may not write, as sent; nullopt when all pass.
// Each target needs what a PUT of it would: Configure for permission and
// configuration files, Deploy for functions, else update or create.
std::optional<std::string> first_refused_path(const AppState& state, const http::Request& request,
                                              const std::vector<tree::CommitFile>& files) {
  const auth::ActiveKeyRules* rules = active_key_rules(request);
  const bool has_rules = rules != nullptr && !rules->rules.empty();
  std::vector<Op> ops;
  ops.reserve(files.size());
  for (const tree::CommitFile& f : files) {
    const std::string normalized = tree::normalize_path(f.path);
    std::string_view relative(normalized);
    relative.remove_prefix(1);
    ops.push_back(static_cast<Op>(auth::op_for_request("PUT", relative, state.database->tree())));
  }
  if (has_rules) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!key_rules_allow(rules->rules, tree::normalize_path(files[i].path), ops[i])) return files[i].path;
    }
  }
  const Subject subject = subject_of(caller(request));
  switch (subject.kind) {
    case SubjectKind::Root:
      return std::nullopt;
    case SubjectKind::Share:
      if (has_rules) return std::nullopt;
      break;
    case SubjectKind::User:
      for (std::size_t i = 0; i < files.size(); ++i) {
        auto allowed = check_permission(state, subject.user, tree::normalize_path(files[i].path), ops[i]);
        if (!allowed || !*allowed) return files[i].path;
      }
      return std::nullopt;
    case SubjectKind::Invalid:
      break;
  }
  return files.empty() ? std::optional<std::string>() : files.front().path;
}

http::Response commit_reply(const tree::CommitResult& result) {
  nlohmann::json list = nlohmann::json::array();
  for (const tree::CommittedFile& f : result.files) list.push_back({{"path", f.path}, {"size", f.size}});
  nlohmann::json reply = {{"committed", result.committed}, {"files", std::move(list)}};
  return http::Response::json(200, write_json_compact(reply));
}

http::Task<http::Response> commit_upload(AppState state, http::Request& request) {
  auto body = co_await read_json_body<CommitRequestBody>(request, "CommitRequest", commit_members());
  if (!body) co_return std::move(body).error();
  auto files = parse_commit_files(body->files);
  if (!files) co_return std::move(files).error();
  if (auto refused = first_refused_path(state, request, *files)) co_return not_found_reply(*refused);

  const auth::TokenClaims claims = caller(request);
  auto work = [db = state.database, ctx = events::RequestContext{claims.sub, state.event_bus},
               files = *files] { return tree::commit_files(db->tree(), ctx, files); };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return error_reply(500, "Commit task panicked: " + job.error());
  if (!*job) {
    const core::EngineError& e = job->error();
    co_return error_reply(e.is(core::EngineError::Kind::InvalidInput) ? 400 : 500, e.message());
  }
  // As after a PUT of each file: cached permissions, index configurations
  // and the like of a written path are stale now.
  for (const tree::CommittedFile& f : (*job)->files) invalidate_caches_for_path(state, f.path);
  co_return commit_reply(**job);
}

}  // namespace

http::Task<http::Response> upload_config_handler(AppState state, http::Request&) {
  return upload_config(std::move(state));
}
http::Task<http::Response> check_chunks_handler(AppState state, http::Request& request) {
  return check_chunks(std::move(state), request);
}
http::Task<http::Response> upload_chunk_handler(AppState state, http::Request& request) {
  return upload_chunk(std::move(state), request);
}
http::Task<http::Response> commit_upload_handler(AppState state, http::Request& request) {
  return commit_upload(std::move(state), request);
}

}  // namespace zarndb::server::routes
