#pragma once
// Finding a HEAD to go back to when the one recorded is not whole: its root
// listing, or something its tree names, is missing from the log (a cut tail,
// a header rebuilt without a HEAD). The candidates are the roots the tree
// linked at its root path key, in the order the log holds them; the newest
// whose tree is whole is chosen.

#include <filesystem>
#include <optional>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::versions {

struct HeadChoice {
  core::Bytes previous;  // the recorded HEAD (zeros when none)
  core::Bytes chosen;
};

// Nothing when HEAD is whole or no candidate is; reads only (`path` is the
// engine's file, scanned on a handle of its own).
[[nodiscard]] core::Result<std::optional<HeadChoice>> find_whole_head(const storage::StorageEngine& engine,
                                                                      const std::filesystem::path& path);

}  // namespace zarndb::versions
