// Backup files over HTTP, all root only: POST /versions/export streams one
// version written as an export file, POST /versions/diff sends the patch
// between two versions, POST /versions/promote makes a version root HEAD and
// POST /versions/import takes an export or patch file in. The files live in
// the database's private backup directory; an export stays there for 300 s
// after its answer, everything else goes before the answer.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/batch_commit.h"
#include "zarndb-lib/engine/versions/export.h"
#include "zarndb-lib/engine/versions/import.h"
#include "zarndb-lib/engine/versions/patch.h"
#include "zarndb-lib/engine/versions/version_roots.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/request_body.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/routes/version_routes.h"
#include "zarndb-lib/server/routes/version_support.h"

namespace zarndb::server::routes {

namespace {

using core::EngineError;

// Export pieces: large enough that the stream keeps up with the disk.
constexpr std::size_t kExportPiece = 256 * 1024;
// Compared word for word with the patch writer's error in is_no_changes. If the two texts drift
// apart, an empty diff is no longer answered with 409, and write_diff goes on to read the snapshot
// names as hashes.
constexpr std::string_view kNoChanges = "No changes between the two versions";

// Takes the error-code overload so that cleanup never replaces the answer being given with an
// exception. A path that does not exist is no error either, so failure branches may call this
// whether or not the writer got as far as making the file.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::string os_error_text(const std::error_code& ec) { return ec.message(); }

http::Response temp_path_failure(const std::error_code& ec) {
  return error_reply(500, "Failed to create temporary file for backup operation: " + os_error_text(ec) +
                              ". Check disk space and permissions");
}

// The first eight hex digits of a root hash (all of them when fewer).
std::string short_hex(core::ByteView root) {
  // A 32-byte root gives 64 digits and is cut to 8; a 3-byte one gives 6 and is kept whole.
  std::string hex = core::to_hex(root);
  if (hex.size() > 8) hex.resize(8);
  return hex;
}

// The name goes between the quotes unescaped, so it must hold no quote or control character. The
// callers build it from fixed text and hex digits.
std::string attachment(std::string_view name) { return "attachment; filename=\"" + std::string(name) + "\""; }

// --- POST /versions/export ---

// Reads the open export file in order, piece by piece; closes it at the end.
class FileProducer : public http::BodyProducer {
 public:
  // Takes ownership of the descriptor: the caller must not close it, and the destructor does so
  // even when the stream is dropped before its end.
  explicit FileProducer(int fd) : fd_(fd) {}
  ~FileProducer() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, and by then the number could belong to another
  // open file.
  FileProducer(const FileProducer&) = delete;
  FileProducer& operator=(const FileProducer&) = delete;

  // Each call returns the next piece, an empty optional at the end of the file, or the system's
  // error text. A file of 600,000 bytes comes as 262,144, 262,144 and 75,712 bytes, and the fourth
  // call reports the end.
  http::Task<std::expected<std::optional<core::Bytes>, std::string>> next() override {
    core::Bytes piece(kExportPiece);
    ssize_t n = 0;
    // A read interrupted by a signal before it got any data is simply repeated; without the loop,
    // a signal would break off a download.
    do {
      n = ::read(fd_, piece.data(), piece.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) co_return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) co_return std::optional<core::Bytes>();
    // A read may return less than was asked for, at the latest on the last piece. Without the cut,
    // the zero bytes the buffer was filled with would be sent as file content.
    piece.resize(static_cast<std::size_t>(n));
    co_return std::optional<core::Bytes>(std::move(piece));
  }

 private:
  int fd_;
};

// The path is taken by value because this coroutine outlives the request that starts it. A
// download still running when the time is up can finish: on POSIX systems a removed file stays
// readable through a descriptor that is already open.
http::Task<void> remove_later(std::filesystem::path path) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  std::chrono::seconds(kExportRemovalDelaySeconds));
  boost::system::error_code ec;
  // The wait's error goes into ec instead of being thrown, so a cancelled timer still leads to the
  // removal below.
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  remove_quietly(path);
}

// The written file, or the answer to give; the version's root hash rides along.
struct WrittenExport {
  std::filesystem::path path;
  // Gives the download its name in export_backup.
  core::Bytes root;
};

// Runs inside the blocking job. A given hash wins over a snapshot name; with neither,
// export_snapshot gets an empty name. When the export itself fails, the file is removed here; on
// success it passes to the caller, which must see to its removal.
std::expected<WrittenExport, http::Response> write_export(const AppState& state, const std::string* hash,
                                                          const std::string* snapshot) {
  auto path = backup_temp_path(state.database->engine(), "zarndb-export");
  if (!path) return std::unexpected(temp_path_failure(path.error()));
  storage::StorageEngine& engine = state.database->engine();
  // A placeholder, since the result needs some value before the branches; both of them overwrite
  // it or return.
  core::Result<versions::ExportResult> written = core::fail(EngineError::io("no export made"));
  if (hash != nullptr) {
    // Text that does not decode is the client's mistake and gets 400; a hash that decodes but is
    // no version root gets 404 below.
    auto root = tree::decode_hex_text(*hash);
    if (!root) return std::unexpected(error_reply(400, "Invalid hash: " + root.error()));
    // Any other hash may name a listing inside a tree, system records included.
    auto known = versions::is_version_root(state.database->versions(), *root);
    if (!known) return std::unexpected(error_reply(500, "Export failed: " + known.error().message()));
    if (!*known) {
      return std::unexpected(error_reply(
          404, "Version hash '" + *hash + "' not found. Use GET /versions/snapshots to find valid version hashes"));
    }
    written = versions::export_version(engine, *root, *path, false);
  } else {
    std::optional<std::string> name;
    if (snapshot != nullptr) name = *snapshot;
    written = versions::export_snapshot(engine, name, *path, false);
  }
  if (!written) {
    remove_quietly(*path);
    return std::unexpected(error_reply(500, "Export failed: " + written.error().message()));
  }
  return WrittenExport{std::move(*path), std::move(written->version_hash)};
}

http::Task<http::Response> export_backup(AppState state, http::Request& request) {
  auto query = read_query(request, {"snapshot", "hash"});
  if (!query) co_return std::move(query).error();
  if (auto refused = require_root(caller(request))) co_return std::move(*refused);

  std::optional<std::string> hash, snapshot;
  if (const std::string* h = query->get("hash")) hash = *h;
  if (const std::string* s = query->get("snapshot")) snapshot = *s;
  // The job gets its own copies of the state and both texts, and the pointers handed to
  // write_export point into those copies, so they hold for as long as the job runs.
  auto work = [state, hash, snapshot] {
    return write_export(state, hash ? &*hash : nullptr, snapshot ? &*snapshot : nullptr);
  };
  // The result has two layers: the outer one fails when the job itself broke down, the inner one
  // carries the finished error reply from write_export. The outer one must be checked first.
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return error_reply(500, "Export task panicked unexpectedly: " + job.error());
  if (!*job) co_return std::move(*job).error();
  const WrittenExport written = std::move(**job);

  // From here until remove_later is started, nobody else will delete the file, so every early
  // return has to remove it.
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(written.path, ec);
  if (ec) {
    remove_quietly(written.path);
    co_return error_reply(500, "Failed to stat exported backup file: " + os_error_text(ec) +
                                   ". The export completed but the file could not be read");
  }
  const int fd = ::open(written.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The text is taken before the removal, because remove_quietly makes system calls of its own
    // that may change errno.
    const std::string reason = std::strerror(errno);
    remove_quietly(written.path);
    co_return error_reply(500, "Failed to open exported backup file: " + reason +
                                   ". The export completed but the file could not be read");
  }
  auto producer = std::make_shared<FileProducer>(fd);

  // On the process's pool: the wait holds no thread, and no request's
  // executor is kept busy by it.
  boost::asio::co_spawn(http::blocking_pool(), remove_later(written.path), boost::asio::detached);

  http::Response response =
      http::Response::stream(200, std::move(producer), "application/octet-stream", static_cast<std::uint64_t>(size));
  // The name carries the start of the version's root hash: a root beginning 1a2b3c4d is offered as
  // export-1a2b3c4d.zarndb.
  response.headers.set("content-disposition", attachment("export-" + short_hex(written.root) + ".zarndb"));
  co_return response;
}

// --- POST /versions/diff ---

bool is_no_changes(const EngineError& error) {
  // The kind alone is not enough: an unknown snapshot name is reported as NotFound as well, and
  // only the text tells the two apart.
  return error.is(EngineError::Kind::NotFound) && error.text() == kNoChanges;
}

// By snapshot names first; only a name that names no snapshot sends the
// request on to the hash reading, so that a failure of the writer itself is
// reported as what it is.
core::Result<versions::PatchResult> write_diff(storage::StorageEngine& engine, const std::string& from,
                                               const std::optional<std::string>& to,
                                               const std::filesystem::path& path) {
  auto by_names = versions::diff_versions(engine, from, to, path);
  if (by_names) return by_names;
  // The first attempt may have left a partial file, and write_patch below is given the same path.
  remove_quietly(path);
  const EngineError& error = by_names.error();
  // Two outcomes end here: a failure of another kind, and two versions that were found but do not
  // differ. What remains is a name that matched no snapshot, which is then tried as a hex hash.
  if (!error.is(EngineError::Kind::NotFound) || is_no_changes(error)) return by_names;

  auto base = tree::decode_hex_text(from);
  if (!base) return core::fail(EngineError::not_found("Invalid 'from': " + base.error()));
  core::Bytes target;
  if (to) {
    auto decoded = tree::decode_hex_text(*to);
    if (!decoded) return core::fail(EngineError::not_found("Invalid 'to': " + decoded.error()));
    target = std::move(*decoded);
  } else {
    // Without a "to", the patch leads to whatever HEAD is at this moment.
    target = engine.head_hash();
  }
  return versions::write_patch(engine, *base, target, path);
}

// Runs inside the blocking job and removes the patch file on every path before it returns. That is
// possible because the patch is read into memory whole, unlike an export, which is streamed from
// its file and removed later.
http::Response diff_reply(const AppState& state, const std::string& from, const std::optional<std::string>& to) {
  storage::StorageEngine& engine = state.database->engine();
  auto path = backup_temp_path(engine, "zarndb-patch");
  if (!path) return temp_path_failure(path.error());
  auto written = write_diff(engine, from, to, *path);
  if (!written) {
    remove_quietly(*path);
    // Two equal versions are no server failure, so they get 409 with the fixed text; other writer
    // errors become 500.
    if (is_no_changes(written.error())) return error_reply(409, std::string(kNoChanges));
    return error_reply(500, "Diff failed: " + written.error().message());
  }
  std::ifstream in(*path, std::ios::binary);
  core::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const bool read_ok = !in.bad();
  remove_quietly(*path);
  if (!read_ok) {
    return error_reply(500, "Failed to read generated patch file: " + std::string(std::strerror(errno)) +
                                ". The diff completed but the file could not be read");
  }
  http::Response response = http::Response::bytes(200, std::move(bytes), "application/octet-stream");
  response.headers.set("content-disposition", attachment("patch-" + short_hex(written->target_hash) + ".zarndb"));
  return response;
}

http::Task<http::Response> diff_export(AppState state, http::Request& request) {
  auto query = read_query(request, {"from", "to"});
  if (!query) co_return std::move(query).error();
  const std::string* from = query->get("from");
  if (from == nullptr) co_return query_error_response("missing field `from`");
  if (auto refused = require_root(caller(request))) co_return std::move(*refused);
  std::optional<std::string> to;
  if (const std::string* t = query->get("to")) to = *t;
  // from points into the parsed query, so the job is given a copy of the text rather than the
  // pointer.
  auto work = [state, f = *from, to] { return diff_reply(state, f, to); };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return error_reply(500, "Diff task panicked unexpectedly: " + job.error());
  co_return std::move(*job);
}

// --- POST /versions/promote ---

http::Response promote_reply(const AppState& state, const events::RequestContext& ctx, const std::string& hash,
                             const core::Bytes& root) {
  storage::StorageEngine& engine = state.database->engine();
  auto entry = engine.get_entry(root);
  if (!entry || !entry->has_value()) {
    return error_reply(404, "Version hash '" + hash +
                                "' not found. Use GET /versions/snapshots to find valid version hashes");
  }
  // Entries of other kinds can be looked up by hash as well. Making one of them HEAD would leave
  // the database without a root listing, so only a directory index is let through.
  if ((*entry)->header.entry_type != storage::code_of(storage::EntryType::DirectoryIndex)) {
    return error_reply(400, "Version hash '" + hash + "' names no directory listing, so it is no version root");
  }
  // Taken before HEAD moves, so that the state being replaced stays reachable by name. If it
  // fails, the promote stops with HEAD untouched; if the move fails afterwards, the snapshot is
  // left in place.
  auto safety = take_safety_snapshot(state, ctx, "promote",
                                     {{"reason", "auto-snapshot before version promote"}, {"promoted_hash", hash}});
  if (!safety) {
    return error_reply(500, "Failed to create safety snapshot: " + safety.error().message() + ". Promote aborted.");
  }
  if (auto moved = version_manager(state).move_head_to(root); !moved) {
    return error_reply(500, "Promote failed: " + moved.error().message());
  }
  // Must follow the move: entries cached from the old HEAD would otherwise go on being served, and
  // clearing earlier would let requests fill the caches from the old HEAD again.
  clear_caches_after_head_move(state);
  return json_reply(200, Json{{"auto_snapshot", *safety}, {"head", core::to_hex(root)}, {"status", "success"}});
}

http::Task<http::Response> promote_version(AppState state, http::Request& request) {
  auto query = read_query(request, {"hash"});
  if (!query) co_return std::move(query).error();
  const std::string* hash = query->get("hash");
  if (hash == nullptr) co_return query_error_response("missing field `hash`");
  const auth::TokenClaims claims = caller(request);
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  // Decoded before the job is queued, so malformed text is answered at once without using a
  // blocking thread.
  auto root = tree::decode_hex_text(*hash);
  if (!root) co_return error_reply(400, "Invalid hash: " + root.error());
  auto work = [state, ctx = caller_context(state, claims), h = *hash, r = std::move(*root)] {
    return promote_reply(state, ctx, h, r);
  };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return error_reply(500, "Promote task panicked unexpectedly: " + job.error());
  co_return std::move(*job);
}

// --- POST /versions/import ---

// What the client sent that cannot be imported is its fault; the server's own
// I/O is not.
int import_failure_status(const EngineError& error) { return error.is(EngineError::Kind::IoError) ? 500 : 400; }

// Counts and flags go out as the importer reported them; only the binary version hash is turned
// into hex text.
std::string import_reply_json(const versions::ImportResult& result) {
  return Json{{"backup_type", std::string(result.backup_type_name())},
              {"chunks_imported", result.chunks_imported},
              {"deletions_applied", result.deletions_applied},
              {"directories_imported", result.directories_imported},
              {"entries_imported", result.entries_imported},
              {"files_imported", result.files_imported},
              {"head_promoted", result.head_promoted},
              {"status", "success"},
              {"version_hash", core::to_hex(result.version_hash)}}
      .dump();
}

// The values used when the query names none: a merge that leaves force and promote off.
struct ImportOptions {
  bool force = false;
  bool promote = false;
  bool merge = true;
};

// Runs inside the blocking job: it writes the upload to a temporary file, takes the safety
// snapshot when promoting, imports, cleans up and only then looks at the result. The temporary
// file is removed on success and failure alike.
http::Response import_reply(const AppState& state, const events::RequestContext& ctx, const core::Bytes& body,
                            const ImportOptions& options) {
  storage::StorageEngine& engine = state.database->engine();
  auto path = backup_temp_path(engine, "zarndb-import");
  if (!path) return temp_path_failure(path.error());
  {
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    // Closed before the check because the last buffered bytes are written only then. A disk that
    // fills up at that point shows in the stream's state here; in the destructor it would pass
    // unnoticed, and a cut-off file would be imported.
    out.close();
    if (!out) {
      const std::string reason = std::strerror(errno);
      remove_quietly(*path);
      return error_reply(500, "Failed to write uploaded backup to temp file: " + reason + ". Check disk space");
    }
  }
  std::optional<std::string> safety;
  // Only an import asked to promote gets a snapshot. It is taken before the importer runs, so a
  // failure here aborts with nothing imported.
  if (options.promote) {
    auto taken = take_safety_snapshot(state, ctx, "promote", {{"reason", "auto-snapshot before import promote"}});
    if (!taken) {
      remove_quietly(*path);
      return error_reply(500, "Failed to create safety snapshot: " + taken.error().message() + ". Import aborted.");
    }
    safety = std::move(*taken);
  }
  auto imported =
      versions::import_backup(ctx, state.database->tree(), *path, options.force, options.promote, false, options.merge);
  remove_quietly(*path);
  // The importer opens the file as a database, beside its lock file.
  std::filesystem::path lock = *path;
  lock += ".lock";
  remove_quietly(lock);
  // A merge links new children up to HEAD as well; HEAD may have moved either way.
  clear_caches_after_head_move(state);
  // Looked at only after the cleanup above, which a failed import needs just as much. Of the
  // failures, only the server's own I/O trouble is logged; a file that cannot be imported is
  // reported to the client alone.
  if (!imported) {
    if (import_failure_status(imported.error()) == 500) {
      logging::error(kEngineRoutesLogTarget, "Engine: failed to import backup: " + imported.error().message());
    }
    return error_reply(import_failure_status(imported.error()), "Import failed: " + imported.error().message());
  }
  return http::Response::json(200, import_reply_json(*imported));
}

http::Task<http::Response> import_backup(AppState state, http::Request& request) {
  auto query = read_query(request, {"mode", "force", "promote"});
  if (!query) co_return std::move(query).error();
  ImportOptions options;
  // Each name is paired with the option it sets, so an absent parameter keeps its default and a
  // malformed one ends the request before the body is read.
  for (auto [name, flag] : {std::pair{"force", &options.force}, std::pair{"promote", &options.promote}}) {
    if (const std::string* value = query->get(name)) {
      auto parsed = parse_query_bool(*value);
      if (!parsed) co_return query_error_response(parsed.error());
      *flag = *parsed;
    }
  }
  auto body = co_await read_whole_body(request);
  if (!body) co_return std::move(body).error();
  const auth::TokenClaims claims = caller(request);
  if (auto refused = require_root(claims)) co_return std::move(*refused);
  // An absent mode means merge, the default in ImportOptions. Any text other than the two exact
  // words gets 400, so a misspelt "restore" is not quietly run as a merge.
  if (const std::string* mode = query->get("mode")) {
    if (*mode == "restore") {
      options.merge = false;
    } else if (*mode != "merge") {
      co_return error_reply(400, EngineError::invalid_input("import mode must be 'restore' or 'merge', got '" + *mode +
                                                            "'")
                                     .message());
    }
  }
  // The body is moved into the job, not copied, as a backup can be large; body must not be used
  // after this line.
  auto work = [state, ctx = caller_context(state, claims), b = std::move(*body), options] {
    return import_reply(state, ctx, b, options);
  };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return error_reply(500, "Import task panicked unexpectedly: " + job.error());
  co_return std::move(*job);
}

}  // namespace

void prepare_backup_routes(const AppState& state) {
  // A returned error code that is set means failure. It is only logged, so startup goes on; a
  // request that then cannot get its temporary path answers with its own 500.
  if (auto ec = prepare_backup_directory(state.database->engine())) {
    logging::warn(kEngineRoutesLogTarget, "Backup directory could not be prepared",
                  {logging::field("error", ec.message())});
  }
}

// The public handlers pass on the task of the coroutine of the same route. The state moves into
// that coroutine, but the request is held by reference and must live until the task has finished.
http::Task<http::Response> export_handler(AppState state, http::Request& request) {
  return export_backup(std::move(state), request);
}
http::Task<http::Response> diff_export_handler(AppState state, http::Request& request) {
  return diff_export(std::move(state), request);
}
http::Task<http::Response> promote_version_handler(AppState state, http::Request& request) {
  return promote_version(std::move(state), request);
}
http::Task<http::Response> import_handler(AppState state, http::Request& request) {
  return import_backup(std::move(state), request);
}

}  // namespace zarndb::server::routes
