#pragma once
// GET on a path that holds a symlink: the link's own record, or the chain
// followed (at most 31 links) to a file or a directory.

#include <string>
#include <string_view>
#include <variant>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/symlink_record.h"
#include "zarndb-lib/http/message.h"
#include "zarndb-lib/server/routes/listing.h"

namespace zarndb::server::routes {

inline constexpr int kMaxSymlinkHops = 32;

// Where a chain ends: a file, or a directory (its normalized path).
struct ResolvedDirectory {
  std::string path;
};
using SymlinkResolution = std::variant<tree::FileRecord, ResolvedDirectory>;

// SymlinkDepthExceeded "Exceeded maximum symlink depth of 32 following '{path}'",
// CyclicSymlink "{a} -> {b} -> {a}", NotFound "Dangling symlink: target '{p}'
// does not exist", or any error of the tree.
[[nodiscard]] core::Result<SymlinkResolution> resolve_symlink_chain(const tree::DirectoryOps& ops,
                                                                    std::string_view path);

// The nofollow reply: the record as JSON.
http::Response symlink_record_response(const tree::SymlinkRecord& link);

// The followed reply for the link at `path` (as requested) whose stored
// target is `target`.
http::Response symlink_target_response(const ListingContext& ctx, std::string_view path, std::string_view target,
                                       const ListingQuery& q);

}  // namespace zarndb::server::routes
