#pragma once
// The system flag on the entries of the two system trees (/.zarndb-system and
// /.zarndb-config). Every writer sets it on what it stores for a system path;
// databases written before every writer did hold entries without it, which
// the blob route would hand out. flag_system_entries sets it on those.

#include <cstdint>
#include <string_view>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::tree {

// The flags of an entry stored for `path` (any form; normalised here).
std::uint8_t entry_flags_for(std::string_view path);
// The flags of a listing of the directory at `path`: an empty listing is the
// same entry for every empty directory (and the root of an empty database),
// so it never carries the flag.
std::uint8_t listing_flags_for(std::string_view path, core::ByteView listing);

enum class SystemFlagWalk {
  UnlessDone,  // a system tree whose top carries the flag is skipped
  Always,      // after entries were copied in from elsewhere (import, export)
};

// Sets the system flag on every entry reachable from the system directories
// that lacks it: their dir: links, listings and B-tree nodes, the path,
// identity and content keys of their files and symlinks, and the chunks of
// those files. The two top dir: links are flagged last, after everything
// below them is flagged and synced; every writer flags what it stores, so a
// top that carries the flag has nothing below it left to do, and a database
// that needs nothing costs two lookups (UnlessDone). Returns the number of
// entries flagged.
[[nodiscard]] core::Result<std::uint64_t> flag_system_entries(storage::StorageEngine& engine,
                                                              SystemFlagWalk walk = SystemFlagWalk::UnlessDone);

}  // namespace zarndb::tree
