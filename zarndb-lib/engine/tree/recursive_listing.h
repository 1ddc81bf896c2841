#pragma once
// The one recursive walk over live directories the system shares: down to a
// depth, optionally filtered by a glob, optionally stopped after a limit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"

namespace zarndb::tree {

class DirectoryOps;

struct ListingItem {
  std::string path;
  std::string name;
  std::uint8_t entry_type = 0;  // 2 file, 3 directory, 8 symlink
  core::Bytes hash;
  std::uint64_t total_size = 0;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> target;  // symlinks whose record could be read
};

// depth: -1 unlimited, 0 the start directory's children (directories
// included as items), n > 0 that many levels below (no directory items).
[[nodiscard]] core::Result<std::vector<ListingItem>> list_directory_recursive(
    const DirectoryOps& ops, std::string_view path, std::int32_t depth, const std::optional<std::string>& pattern,
    std::optional<std::size_t> limit);

bool entry_matches_pattern(std::string_view pattern, std::string_view start_path, std::string_view child_path,
                           std::string_view child_name);

}  // namespace zarndb::tree
