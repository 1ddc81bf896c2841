// POST /files/download: the named files and directories as one ZIP archive.
// Access is decided here (the permission layer only attaches key rules); the
// archive is built on the blocking pool, a few at a time.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/tree/binary_utils.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/routes/transfer_routes.h"
#include "zarndb-lib/server/routes/zip_writer.h"

namespace zarndb::server::routes {

namespace {

constexpr std::string_view kLimitMessage =
    "Download exceeds the 2 GB size limit. Select fewer files or download individually.";

// The limit in force, created on first use. It is atomic because ScopedDownloadLimit may swap it
// while requests on other threads load it.
std::atomic<std::uint64_t>& download_limit() {
  static std::atomic<std::uint64_t> limit{kMaxDownloadBytes};
  return limit;
}

// Builds in progress: each holds up to the limit in memory.
std::atomic<int> g_active_builds{0};

// A place among the concurrent builds, held for the object's lifetime. Copying is deleted because
// two owners would give the same place back twice.
class BuildSlot {
 public:
  // fetch_add returns the count from before this attempt, so the place is won when fewer than the
  // maximum were taken. Counting first and checking afterwards keeps two threads from both taking
  // the last place.
  BuildSlot() : held_(g_active_builds.fetch_add(1) < kMaxConcurrentZipBuilds) {
    // A losing attempt takes its own increment back, and the destructor then leaves the counter
    // alone.
    if (!held_) g_active_builds.fetch_sub(1);
  }
  ~BuildSlot() {
    if (held_) g_active_builds.fetch_sub(1);
  }
  BuildSlot(const BuildSlot&) = delete;
  BuildSlot& operator=(const BuildSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// Who reads: the key rules (when any came with the request) and the subject.
struct ReadAccess {
  // Points at the state in the handler's coroutine frame. Copies of this struct share that
  // pointer, so the frame has to outlive the archive job.
  const AppState* state = nullptr;
  // No value means that no key rules came with the request. An empty list is different: nothing
  // matches in it, so it refuses every path.
  std::optional<std::vector<auth::KeyRule>> rules;
  Subject subject;

  // One path, with one of `ops` (the first key rule that matches decides).
  bool allows(std::string_view path, std::initializer_list<Op> ops) const {
    // Key rules can only narrow access: a grant here still has to pass the subject check below.
    // One permitted operation out of `ops` is enough.
    if (rules) {
      bool granted = false;
      for (Op op : ops) granted = granted || key_rules_allow(*rules, path, op);
      if (!granted) return false;
    }
    switch (subject.kind) {
      case SubjectKind::Root:
        return true;
      case SubjectKind::Share:
        // A share has no user to resolve, so its key rules are its whole authority; without rules
        // it reads nothing.
        return rules.has_value();
      case SubjectKind::User:
        for (Op op : ops) {
          // A lookup that fails counts as a refusal for that operation, and the next one is tried.
          if (auto allowed = check_permission(*state, subject.user, path, op); allowed && *allowed) return true;
        }
        return false;
      case SubjectKind::Invalid:
        break;
    }
    return false;
  }
};

// The deepest directory holding every path, each path counting as a child
// of its own parent.
std::string download_base_dir(const std::vector<std::string>& paths) {
  // Starts from the first path's parent and climbs until the other paths fit below it. For
  // "/a/b/x.txt" and "/a/c/y.txt" the base starts as "/a/b/", does not match the second path, and
  // becomes "/a/".
  if (paths.empty()) return "/";
  auto parent_of = [](std::string_view p) {
    const auto slash = p.rfind('/');
    // The trailing slash stays on, so that "/a/" is not taken for a prefix of "/ab/x.txt".
    return slash == std::string_view::npos || slash == 0 ? std::string("/") : std::string(p.substr(0, slash + 1));
  };
  std::string base = parent_of(paths.front());
  for (std::size_t i = 1; i < paths.size(); ++i) {
    while (base != "/" && !paths[i].starts_with(base)) {
      while (!base.empty() && base.back() == '/') base.pop_back();
      const auto slash = base.rfind('/');
      base = slash == std::string::npos || slash == 0 ? std::string("/") : base.substr(0, slash + 1);
    }
  }
  return base;
}

// Entry names are relative to the base: with base "/a/", "/a/b/x.txt" is passed on as "b/x.txt". A
// lone directory "/a/docs" also has base "/a/", so its own name stays in front of its files.
std::string zip_entry_name(std::string_view path, std::string_view base) {
  if (base != "/" && path.starts_with(base)) return sanitize_zip_entry_name(path.substr(base.size()));
  return sanitize_zip_entry_name(path);  // leading "/" dropped with the empty segment
}

// The running state of one build, shared by the named files and the recursive directory walk, so
// that the size total, the archive and the skipped list cover the whole request. The members are
// filled by position in build_archive; their order matters there.
struct DownloadWalk {
  tree::DirectoryOps ops;
  const ReadAccess& access;
  std::string base;
  std::uint64_t limit = 0;
  ZipWriter zip;
  std::vector<std::string> skipped;
  std::uint64_t total = 0;

  // A total exactly equal to the limit still passes. Once exceeded, this stays true because the
  // total is never lowered, which lets callers ask afterwards why a walk stopped.
  bool over_limit() const { return total > limit; }

  // Counts the bytes first: a file that takes the total over the limit is not added.
  void add(std::string_view normalized, const core::Bytes& content) {
    total += content.size();
    if (over_limit()) return;
    const std::string name = zip_entry_name(normalized, base);
    if (!name.empty()) (void)zip.add(name, content);  // a name already present stays as it is
  }

  // True when the walk failed: the directory could not be listed, or the limit was passed.
  bool collect(const std::string& dir) {
    // A listing that fails returns true with the total still within the limit; callers use
    // over_limit() to tell the two causes apart.
    auto children = ops.list_directory(dir);
    if (!children) return true;
    for (const tree::ChildEntry& child : *children) {
      // Two spellings are kept: the normalized path is used for checks and reading, the formed one
      // is what the skipped list reports.
      const std::string formed = dir == "/" ? "/" + child.name : dir + "/" + child.name;
      const std::string path = tree::normalize_path(formed);
      if (tree::is_system_path(path)) {
        skipped.push_back(formed);
        continue;
      }
      if (child.entry_type == tree::kChildFile) {
        // Permission is asked file by file, so a directory may be only partly archived. Files
        // refused here, or failing to open or read below, are left out without an entry in the
        // skipped list.
        if (!access.allows(path, {Op::Read})) continue;
        auto stream = ops.open_file_stream(path);
        if (!stream) continue;
        auto content = stream->read_to_end();
        if (!content) continue;
        add(path, *content);
        if (over_limit()) return true;
      } else if (child.entry_type == tree::kChildDirectory) {
        (void)collect(path);
        // A subdirectory that cannot be listed is passed over and its siblings continue; passing
        // the limit is what unwinds the whole recursion.
        if (over_limit()) return true;
      }
    }
    return false;
  }
};

// What the pool job hands back. `archive` and `skipped` are filled for Archive, `error` for
// FinishFailed; TooLarge carries nothing else.
struct DownloadOutcome {
  enum class Kind { Archive, TooLarge, FinishFailed } kind = Kind::Archive;
  core::Bytes archive;
  std::vector<std::string> skipped;
  std::string error;
};

// Tries each path as a file first and walks it as a directory when no file is found. Problems with
// a single path put it on the skipped list and the build goes on; passing the limit or failing to
// finish the archive ends it.
DownloadOutcome build_archive(tree::TreeHandle tree, const ReadAccess& access, const std::vector<std::string>& sent,
                              std::uint64_t limit) {
  std::vector<std::string> normalized;
  normalized.reserve(sent.size());
  // Index i means the same path in both lists, so work is done on the normalized form while
  // skipped paths are reported as the client sent them.
  for (const std::string& p : sent) normalized.push_back(tree::normalize_path(p));
  DownloadWalk walk{tree::DirectoryOps(tree), access, download_base_dir(normalized), limit, {}, {}, 0};
  DownloadOutcome out;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const std::string& path = normalized[i];
    if (tree::is_system_path(path)) {
      walk.skipped.push_back(sent[i]);
      continue;
    }
    bool is_file = false;
    auto stream = walk.ops.open_file_stream(path);
    if (stream) {
      // This covers a path that opens as a file. A directory gets no check here, since collect()
      // asks for each file inside it.
      if (!access.allows(path, {Op::Read})) {
        walk.skipped.push_back(sent[i]);
        continue;
      }
      auto content = stream->read_to_end();
      if (content) {
        is_file = true;
        walk.add(path, *content);
        if (walk.over_limit()) {
          out.kind = DownloadOutcome::Kind::TooLarge;
          return out;
        }
      } else if (!content.error().is(core::EngineError::Kind::NotFound)) {
        walk.skipped.push_back(sent[i]);
        continue;
      }
    } else if (!stream.error().is(core::EngineError::Kind::NotFound)) {
      // Only NotFound leads on to the directory walk; another error means the path could not be
      // examined, so it is skipped.
      walk.skipped.push_back(sent[i]);
      continue;
    }
    if (is_file) continue;
    if (walk.collect(path)) {
      // The limit is checked first because it ends the request. What remains is a directory that
      // could not be listed, including a path where nothing exists.
      if (walk.over_limit()) {
        out.kind = DownloadOutcome::Kind::TooLarge;
        return out;
      }
      walk.skipped.push_back(sent[i]);
    }
  }
  auto archive = walk.zip.finish();
  if (!archive) {
    out.kind = DownloadOutcome::Kind::FinishFailed;
    out.error = archive.error().message();
    return out;
  }
  out.archive = std::move(*archive);
  out.skipped = std::move(walk.skipped);
  return out;
}

struct DownloadRequest {
  std::vector<std::string> paths;
};

// (Outside the coroutine: g++ 12 miscompiles braced initializer lists inside them.)
std::vector<JsonMember<DownloadRequest>> download_members() {
  return {json_member::required("paths", &DownloadRequest::paths)};
}

// The access pre-check: pass 1 (key rules) over every path, then pass 2 (the
// subject). The first failing path as sent; nullopt when all pass.
std::optional<std::string> first_hidden_path(const ReadAccess& access, const std::vector<std::string>& paths) {
  if (access.rules) {
    for (const std::string& p : paths) {
      const std::string n = tree::normalize_path(p);
      // Read or List is enough at this stage, so that a directory that may be listed can be named.
      // Its files still need Read during the walk.
      if (!key_rules_allow(*access.rules, n, Op::Read) && !key_rules_allow(*access.rules, n, Op::List)) return p;
    }
  }
  if (access.subject.kind == SubjectKind::Share) {
    if (access.rules) return std::nullopt;
    // Relies on a non-empty list, which download_zip makes sure of before it calls here.
    return paths.front();
  }
  // With the rules removed, allows() asks the subject alone; the key rules were settled in the
  // first pass.
  ReadAccess by_subject = access;
  by_subject.rules.reset();
  for (const std::string& p : paths) {
    if (!by_subject.allows(tree::normalize_path(p), {Op::Read, Op::List})) return p;
  }
  return std::nullopt;
}

http::Task<http::Response> download_zip(AppState state, http::Request& request) {
  auto body = co_await read_json_body<DownloadRequest>(request, "DownloadRequest", download_members());
  if (!body) co_return std::move(body).error();
  if (body->paths.empty()) co_return error_reply(400, "At least one path is required in the 'paths' array");

  ReadAccess access;
  access.state = &state;
  access.subject = subject_of(caller(request));
  if (const auth::ActiveKeyRules* rules = active_key_rules(request)) access.rules = rules->rules;
  // Nothing is read before both passes have passed, and the answer does not
  // tell whether a refused path exists.
  if (auto hidden = first_hidden_path(access, body->paths)) co_return not_found_reply(*hidden);

  // Taken after the access checks, so refused requests do not use up a place. It lives in the
  // coroutine frame and is therefore held until the job is done and the reply is made.
  BuildSlot slot;
  if (!slot.held()) co_return error_reply(503, "Too many downloads are being built; try again shortly");
  // The limit is loaded once here, so a change while the build runs does not affect it. The
  // database pointer is copied so the job has its own hold on it.
  auto work = [db = state.database, access, paths = std::move(body->paths), limit = download_limit().load()] {
    return build_archive(db->tree(), access, paths, limit);
  };
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return error_reply(500, "ZIP download task panicked: " + job.error());
  switch (job->kind) {
    case DownloadOutcome::Kind::TooLarge:
      co_return error_reply(413, std::string(kLimitMessage));
    case DownloadOutcome::Kind::FinishFailed:
      logging::error(kEngineRoutesLogTarget, "Failed to finalize ZIP: " + job->error);
      co_return error_reply(500, "Failed to create ZIP archive");
    case DownloadOutcome::Kind::Archive:
      break;
  }
  std::string skipped;
  for (const std::string& s : job->skipped) {
    if (!skipped.empty()) skipped += ", ";
    skipped += s;
  }
  // Skipped names come from the client or from stored entries and may hold characters a header
  // cannot carry, so the joined text is tested before it is set.
  if (!job->skipped.empty() && !http::is_valid_header_value(skipped)) {
    co_return http::Response::text(500, "Failed to build ZIP response");
  }
  http::Response reply = http::Response::bytes(200, std::move(job->archive), "application/zip");
  reply.headers.set("content-disposition", "attachment; filename=\"zarndb-download.zip\"");
  if (!job->skipped.empty()) reply.headers.set("x-zarndb-skipped", std::move(skipped));
  co_return reply;
}

}  // namespace

// The exchange installs the new limit and remembers the old one in one step. Nested scopes must
// end in reverse order, or an older value is put back too early.
ScopedDownloadLimit::ScopedDownloadLimit(std::uint64_t limit) : previous_(download_limit().exchange(limit)) {}
ScopedDownloadLimit::~ScopedDownloadLimit() { download_limit().store(previous_); }

http::Task<http::Response> download_zip_handler(AppState state, http::Request& request) {
  return download_zip(std::move(state), request);
}

}  // namespace zarndb::server::routes
