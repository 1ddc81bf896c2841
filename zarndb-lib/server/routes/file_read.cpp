// GET and HEAD of /files: a file streamed chunk by chunk (also at a version),
// a directory listing, or a symlink answered or followed.

#include "zarndb-lib/server/routes/file_read.h"

#include <atomic>
#include <deque>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/tree/compress.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/engine/versions/version_access.h"
#include "zarndb-lib/engine/versions/version_manager.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/routes/blob_fetch.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/routes/file_routes.h"
#include "zarndb-lib/server/routes/listing.h"
#include "zarndb-lib/server/routes/symlink_follow.h"

namespace zarndb::server::routes {

namespace {

void log_engine(const std::string& message) { logging::error(kEngineRoutesLogTarget, message); }

http::Response build_failed() { return http::Response::text(500, "Failed to build response"); }

constexpr std::size_t kLargePathBytes = 4096;

// The path of a /files route as requested: "/" for /files and /files/.
std::string requested_path(const http::Request& request) {
  if (auto p = request.param("path")) return std::string(*p);
  return "/";
}

void add_time_headers(http::Headers& h, std::uint64_t created_at, std::uint64_t updated_at) {
  h.add("X-ZarnDB-Created", std::to_string(static_cast<std::int64_t>(created_at)));
  h.add("X-ZarnDB-Updated", std::to_string(static_cast<std::int64_t>(updated_at)));
}

bool headers_valid(const http::Headers& h) {
  for (const auto& f : h.fields()) {
    if (!http::is_valid_header_value(f.value)) return false;
  }
  return true;
}

// B: a file as it was at HEAD, a fork, a snapshot or a root hash.
http::Response historical_read(const AppState& state, std::string_view path, const ListingQuery& q) {
  core::Bytes root;
  if (q.snapshot) {
    const std::string& name = *q.snapshot;
    auto snapshot_missing = [&] { return error_reply(404, "Snapshot '" + name + "' not found"); };
    if (name == "HEAD") {
      root = state.database->engine().head_hash();
    } else {
      versions::VersionManager vm(state.database->tree());
      auto fork = vm.get_fork(name);
      if (!fork) return snapshot_missing();
      if (*fork) {
        root = std::move(**fork);
      } else {
        auto snap = vm.snapshot_root_hash(name);
        if (!snap) return snapshot_missing();
        root = std::move(*snap);
      }
    }
  } else {
    auto decoded = core::from_hex(*q.version);
    if (!decoded) {
      return error_reply(400,
                         "Invalid version hash: value is not valid hex. Use the root_hash from a snapshot or version "
                         "response");
    }
    root = std::move(*decoded);
  }

  auto file = versions::resolve_file_at_version(state.database->versions(), root, path);
  if (!file) {
    if (file.error().is(core::EngineError::Kind::NotFound)) return error_reply(404, file.error().text());
    log_engine("Engine: failed to read file '" + std::string(path) + "' at version: " + file.error().message());
    return error_reply(500, "Failed to read file '" + std::string(path) +
                                "' at historical version. If this persists, check GET /system/health for system "
                                "status");
  }
  // What the walk found is refused as at HEAD when it is a system record.
  if (tree::is_system_path(file->record.path)) return not_found_reply(path);
  FileReplyHeaders headers;
  headers.path = strip_line_breaks(path);
  return file_reply(state, file->record, headers, /*include_deleted=*/true);
}

// The lookups of GET: A above.
http::Response read_path(const AppState& state, const http::Request& request, const ListingQuery& q) {
  const auth::TokenClaims claims = caller(request);
  const std::string path = requested_path(request);
  // Messages quote the path as requested; the lookups get it canonical once.
  const std::string canonical = tree::normalize_path(path);

  if (tree::is_system_path(canonical) || is_root_only_path(claims, canonical)) return not_found_reply(path);
  if (is_hidden_deleted_path(state, claims, canonical)) return not_found_reply(path);
  if (q.snapshot || q.version) return historical_read(state, path, q);

  const ListingContext ctx{state, claims, active_key_rules(request), filtered_listing(request)};
  tree::DirectoryOps ops(state.database->tree());
  // A failed symlink lookup is not reported: the path is then read as holding none.
  if (auto link = ops.get_symlink(canonical); link && *link) {
    if (q.nofollow.value_or(false)) return symlink_record_response(**link);
    return symlink_target_response(ctx, path, (*link)->target, q);
  }

  auto record = ops.get_file_record(canonical);
  if (!record) {
    log_engine("Engine: failed to get metadata for '" + path + "': " + record.error().message());
    return error_reply(500, "Failed to read path '" + path +
                                "'. If this persists, check GET /system/health for system status");
  }
  if (*record) {
    // The dispatcher's record is the one served: a second lookup would only
    // widen the window in which the file can change under the reply.
    FileReplyHeaders headers;
    headers.path = strip_line_breaks((*record)->path);
    return file_reply(state, **record, headers, /*include_deleted=*/false);
  }
  if (q.depth || q.glob) return recursive_listing_response(ctx, path, q);
  return directory_listing_response(ctx, path, q);
}

// The lookups of HEAD.
http::Response read_path_head(const AppState& state, const http::Request& request) {
  const auth::TokenClaims claims = caller(request);
  const std::string path = requested_path(request);
  if (tree::is_system_path(path) || is_root_only_path(claims, path) || is_hidden_deleted_path(state, claims, path)) {
    return not_found_reply(path);
  }

  tree::DirectoryOps ops(state.database->tree());
  http::Response r = http::Response::empty(200);
  if (auto link = ops.get_symlink(path); link && *link) {
    r.headers.add("X-ZarnDB-Type", "symlink");
    r.headers.add("X-ZarnDB-Link-Target", strip_line_breaks((*link)->target));
    r.headers.add("X-ZarnDB-Path", strip_line_breaks(path));
    add_time_headers(r.headers, (*link)->created_at, (*link)->updated_at);
    return headers_valid(r.headers) ? std::move(r) : http::Response::empty(500);
  }
  auto record = ops.get_file_record(path);
  if (!record) {
    log_engine("Engine: failed to get metadata for '" + path + "': " + record.error().message());
    return http::Response::empty(500);
  }
  if (*record) {
    const tree::FileRecord& f = **record;
    r.headers.add("X-ZarnDB-Type", "file");
    r.headers.add("X-ZarnDB-Path", strip_line_breaks(f.path));
    r.headers.add("X-ZarnDB-Size", std::to_string(f.total_size));
    add_time_headers(r.headers, f.created_at, f.updated_at);
    if (f.content_type) r.headers.add("content-type", *f.content_type);
    // The size a GET would send.
    r.content_length = f.total_size;
    return headers_valid(r.headers) ? std::move(r) : http::Response::empty(500);
  }
  if (!ops.list_directory(path)) return http::Response::empty(404);
  r.headers.add("X-ZarnDB-Type", "directory");
  r.headers.add("X-ZarnDB-Path", strip_line_breaks(path));
  return headers_valid(r.headers) ? std::move(r) : http::Response::empty(500);
}

// Every lookup normalises, splits and hashes the path, and a listing copies it
// into each item: linear work, but a long path makes it long, and the I/O
// threads serve every other connection meanwhile. Such paths are worked on in
// the blocking pool.
bool is_large_path(const http::Request& request) { return requested_path(request).size() >= kLargePathBytes; }

http::Task<http::Response> get_path(AppState state, http::Request& request) {
  auto query = read_listing_query(request);
  if (!query) co_return std::move(query).error();
  if (!is_large_path(request)) co_return read_path(state, request, *query);
  auto job = [&state, &request, q = std::move(*query)] { return read_path(state, request, q); };
  co_return co_await http::run_blocking(job);
}

http::Task<http::Response> head_path(AppState state, http::Request& request) {
  if (!is_large_path(request)) co_return read_path_head(state, request);
  auto job = [&state, &request] { return read_path_head(state, request); };
  co_return co_await http::run_blocking(job);
}

}  // namespace

// ---------- shared pieces ----------

std::expected<ListingQuery, http::Response> read_listing_query(const http::Request& request) {
  auto values =
      read_query(request, {"snapshot", "version", "depth", "glob", "nofollow", "limit", "offset", "sort", "order"});
  if (!values) return std::unexpected(std::move(values).error());
  ListingQuery q;
  auto text = [&](const char* name, std::optional<std::string>& out) {
    if (const std::string* v = values->get(name)) out = *v;
  };
  text("snapshot", q.snapshot);
  text("version", q.version);
  text("glob", q.glob);
  text("sort", q.sort);
  text("order", q.order);
  if (const std::string* v = values->get("depth")) {
    auto n = parse_query_i32(*v);
    if (!n) return std::unexpected(query_error_response(n.error()));
    q.depth = *n;
  }
  if (const std::string* v = values->get("nofollow")) {
    auto b = parse_query_bool(*v);
    if (!b) return std::unexpected(query_error_response(b.error()));
    q.nofollow = *b;
  }
  for (auto [name, out] : {std::pair{"limit", &q.limit}, std::pair{"offset", &q.offset}}) {
    if (const std::string* v = values->get(name)) {
      auto n = parse_query_u64(*v);
      if (!n) return std::unexpected(query_error_response(n.error()));
      *out = *n;
    }
  }
  return q;
}

namespace {

// What every file reply holds against kFileBodyReadAheadBudget, in bytes; each
// chunk is counted at the largest size a chunk has.
std::atomic<std::size_t> g_body_bytes_held{0};

bool reserve_body_bytes(std::size_t n, bool force) {
  const std::size_t before = g_body_bytes_held.fetch_add(n, std::memory_order_acq_rel);
  if (force || before + n <= kFileBodyReadAheadBudget) return true;
  g_body_bytes_held.fetch_sub(n, std::memory_order_acq_rel);
  return false;
}

void release_body_bytes(std::size_t n) {
  if (n > 0) g_body_bytes_held.fetch_sub(n, std::memory_order_acq_rel);
}

}  // namespace

std::size_t file_body_bytes_held() { return g_body_bytes_held.load(std::memory_order_acquire); }

// Chunks are read by index: the first on the connection's own thread, the
// following ones on the blocking pool, each into its own one-slot channel,
// taken in order.
struct FileBodyStream::State {
  using Piece = std::expected<std::optional<core::Bytes>, std::string>;
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Piece)>;

  State(std::shared_ptr<const storage::StorageEngine> e, std::vector<core::Bytes> h, bool d)
      : engine(std::move(e)), hashes(std::move(h)), include_deleted(d) {}
  // Reads in flight hold `self`: the state goes after the last of them.
  ~State() { release_body_bytes(held); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // A verified chunk read: the content must hash to the key it was asked by
  // (the chunk key covers every content byte, so the entry hash is not
  // computed a second time over the same bytes).
  Piece read(std::size_t index) const {
    const core::Bytes& hash = hashes[index];
    auto read = include_deleted ? engine->get_entry_including_deleted(hash) : engine->get_entry(hash);
    if (!read) return std::unexpected(read.error().message());
    auto missing = [&] { return core::EngineError::not_found("Chunk not found: " + core::to_hex(hash)).message(); };
    if (!*read || (*read)->header.entry_type != storage::code_of(storage::EntryType::Chunk))
      return std::unexpected(missing());
    storage::StoredEntry& entry = **read;
    core::Bytes content;
    if (entry.header.compression != storage::kCompressionNone) {
      auto plain = tree::zstd_decompress(entry.value);
      if (!plain) return std::unexpected(plain.error().message());
      content = std::move(*plain);
    } else {
      content = std::move(entry.value);
    }
    auto key = tree::chunk_key(content, engine->hash_algorithm());
    if (!key) return std::unexpected(key.error().message());
    if (*key != hash) {
      const auto located = engine->kv_get(hash);
      return std::unexpected(
          core::EngineError::corrupt(located ? located->offset : 0, "chunk content does not match its hash").message());
    }
    return std::optional<core::Bytes>(std::move(content));
  }

  const std::shared_ptr<const storage::StorageEngine> engine;
  const std::vector<core::Bytes> hashes;
  const bool include_deleted;
  // Starts reads until kFileBodyReadAhead are in flight.
  void top_up(const boost::asio::any_io_executor& executor, const std::shared_ptr<State>& self);

  // Bytes held against the budget: reads in flight and the piece last handed
  // out (sent once next() is called again).
  std::size_t held = 0;
  std::size_t piece_held = 0;
  // One chunk more, within the budget or (holding nothing) beyond it.
  bool reserve_chunk() {
    if (!reserve_body_bytes(tree::kChunkSize, held == 0)) return false;
    held += tree::kChunkSize;
    return true;
  }

  std::size_t requested = 0;                      // chunks read or being read
  std::deque<std::shared_ptr<Channel>> pending;   // reads in flight, in chunk order
  std::optional<std::string> deferred_error;      // to report after the good chunks before it
  bool failed = false;
};

FileBodyStream::FileBodyStream(std::shared_ptr<const storage::StorageEngine> engine,
                               std::vector<core::Bytes> chunk_hashes, bool include_deleted)
    : state_(std::make_shared<State>(std::move(engine), std::move(chunk_hashes), include_deleted)) {}

FileBodyStream::~FileBodyStream() = default;

void FileBodyStream::State::top_up(const boost::asio::any_io_executor& executor,
                                   const std::shared_ptr<State>& self) {
  while (pending.size() < kFileBodyReadAhead && requested < hashes.size() && reserve_chunk()) {
    auto channel = std::make_shared<Channel>(executor, 1);
    pending.push_back(channel);
    boost::asio::post(http::blocking_pool(), [self, channel, index = requested++] {
      (void)channel->try_send(boost::system::error_code{}, self->read(index));
    });
  }
}

http::Task<std::expected<std::optional<core::Bytes>, std::string>> FileBodyStream::next() {
  State& st = *state_;
  if (st.failed) co_return std::unexpected(std::string("file body already failed"));
  if (st.deferred_error) {
    st.failed = true;
    st.pending.clear();
    co_return std::unexpected(std::move(*st.deferred_error));
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  // The piece handed out last has been sent.
  st.held -= st.piece_held;
  release_body_bytes(std::exchange(st.piece_held, 0));
  std::optional<core::Bytes> out;
  std::size_t out_held = 0;
  if (st.requested == 0 && !st.hashes.empty()) {
    (void)st.reserve_chunk();
    out_held += tree::kChunkSize;
    // The first chunk on this thread: the reply starts without a hop.
    State::Piece first = st.read(st.requested++);
    if (!first) {
      st.failed = true;
      co_return first;
    }
    out = std::move(*first);
  }
  st.top_up(executor, state_);
  // Whole chunks are joined into larger pieces: fewer, bigger writes.
  while ((!out || out->size() < kFileBodyPieceTarget) && !st.pending.empty()) {
    std::shared_ptr<State::Channel> channel = std::move(st.pending.front());
    st.pending.pop_front();
    State::Piece piece = co_await channel->async_receive(boost::asio::use_awaitable);
    out_held += tree::kChunkSize;
    if (!piece) {
      // The chunks before the failing one still go out; the failure ends the
      // body at the next call.
      if (!out) {
        st.failed = true;
        st.pending.clear();
        co_return piece;
      }
      st.deferred_error = std::move(piece).error();
      break;
    }
    if (!out) {
      out = std::move(**piece);
    } else {
      if (out->capacity() < kFileBodyPieceTarget + tree::kChunkSize) out->reserve(kFileBodyPieceTarget + tree::kChunkSize);
      out->insert(out->end(), (*piece)->begin(), (*piece)->end());
    }
    if (!st.deferred_error) st.top_up(executor, state_);
  }
  st.piece_held = out_held;
  co_return out;
}

std::string strip_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

http::Response file_reply(const AppState& state, const tree::FileRecord& record, const FileReplyHeaders& headers,
                          bool include_deleted) {
  http::Response r;
  r.status = 200;
  r.headers.add("X-ZarnDB-Path", headers.path);
  r.headers.add("X-ZarnDB-Size", std::to_string(record.total_size));
  add_time_headers(r.headers, record.created_at, record.updated_at);
  for (const auto& [name, value] : headers.extra) r.headers.add(name, value);
  if (record.content_type) r.headers.add("content-type", *record.content_type);
  if (!headers_valid(r.headers)) return build_failed();

  auto counters = state.database->engine().counters();
  counters->add(storage::Counter::Reads);
  counters->add(storage::Counter::BytesRead, record.total_size);
  r.body = std::make_shared<FileBodyStream>(std::shared_ptr<const storage::StorageEngine>(state.database->shared_engine()),
                                            record.chunk_hashes, include_deleted);
  // With the length known, HTTP/1.1 frames the body by Content-Length and a
  // failed chunk shows as a short body; HTTP/2 resets the stream. A failure
  // in the first chunk too: the reply has begun as a 200.
  r.content_length = record.total_size;
  r.status_final = true;
  return r;
}

bool is_root_only_path(const auth::TokenClaims& claims, std::string_view path) {
  return !claims.is_root() && tree::is_index_data_path(path);
}

bool is_hidden_deleted_path(const AppState& state, const auth::TokenClaims& claims, std::string_view path) {
  const Subject s = subject_of(claims);
  if (s.kind != SubjectKind::User) return false;
  const std::string p = tree::normalize_path(path);
  auto key = tree::file_path_key(p, state.database->engine().hash_algorithm());
  if (!key) return true;
  if (!state.database->engine().is_marked_deleted(*key)) return false;
  auto allowed = resolve_permission(state, s.user, p, Op::Delete);
  return !allowed || !*allowed;
}

// ---------- the handlers ----------

http::Task<http::Response> get_path_handler(AppState state, http::Request& request) {
  return get_path(std::move(state), request);
}
http::Task<http::Response> head_path_handler(AppState state, http::Request& request) {
  return head_path(std::move(state), request);
}
http::Task<http::Response> get_blob_handler(AppState state, http::Request& request) {
  return get_blob(std::move(state), request);
}
http::Task<http::Response> batch_fetch_handler(AppState state, http::Request& request) {
  return batch_fetch(std::move(state), request);
}

}  // namespace zarndb::server::routes
