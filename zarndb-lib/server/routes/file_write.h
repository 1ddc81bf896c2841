#pragma once
// The blocking parts of the file write routes (PUT, PATCH, mkdir, copy) and
// the values they hand back to the handlers. Each runs synchronously on a
// thread of the blocking pool; the handlers are in file_write.cpp.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/tree/file_record.h"
#include "zarndb-lib/engine/tree/tree_state.h"
#include "zarndb-lib/server/routes/file_access.h"
#include "zarndb-lib/server/routes/file_errors.h"
#include "zarndb-lib/server/routes/merge_patch.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::server::routes {

// The largest patch body and the largest stored document a merge patch reads.
inline constexpr std::uint64_t kMergeCap = 10485760;

// The reply value of a stored version, `hash` left out.
FileMetadataResponse file_metadata_from_record(const tree::FileRecord& record);

struct MergePatchResult {
  tree::FileRecord record;
  bool existed = false;  // a stored document was read, even an empty one
};
struct MergePatchFailure {
  enum class Kind {
    StoredTooLarge,   // 413
    StoredNotJson,    // 415
    NotSerializable,  // 400
    CreateRefused,    // no file there and the caller may not create one: 403
    Engine,           // engine_error set
  };
  Kind kind;
  std::string message;  // the reply text of the first three kinds
  std::optional<core::EngineError> engine_error;
};
// Reads the document at `path` (an absent one is an empty object), merges
// `patch` into it and stores it as application/json. `may_create` false: a
// path without a file is refused instead of created.
[[nodiscard]] std::expected<MergePatchResult, MergePatchFailure> merge_patch_job(
    tree::TreeHandle tree, const events::RequestContext& ctx, const std::string& path,
    nlohmann::json patch, MergeDepth depth, bool may_create);

// Moves the symlink or file at `from`: "symlink" or "file".
[[nodiscard]] core::Result<std::string_view> rename_job(tree::TreeHandle tree,
                                                        const events::RequestContext& ctx, const std::string& from,
                                                        const std::string& to);

// May the caller perform `op` at a normalized path? Empty: every entry is
// allowed (the root user without key rules).
using CopyAccess = std::function<bool(std::string_view path, Op op)>;
struct CopyOutcome {
  std::vector<std::string> copied;  // every path written, in order: directories made, files, symlinks
  std::vector<std::string> errors;  // "{source}: {reason}", one per failed source
};
// Copies each source (as sent) into `destination` (normalized) under its last
// segment; a source named again (in any spelling of the same path) is copied
// once. A directory source is listed and checked entry by entry (read at the
// source, create at the target, through `access`) before any of it is
// written; a directory is never copied to or below itself. Everything lands as
// one change: every touched directory rewritten once, HEAD moved once.
CopyOutcome copy_into_destination(tree::TreeHandle tree, const events::RequestContext& ctx,
                                  const std::vector<std::string>& sources, const std::string& destination,
                                  const CopyAccess& access);

}  // namespace zarndb::server::routes
