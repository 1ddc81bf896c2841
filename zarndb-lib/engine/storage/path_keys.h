#pragma once
// Canonical database paths and the path keys built from them. The index
// rebuild needs them to replay deletion records; the tree builds the same keys
// when it stores files, directories and symlinks, so both use these.

#include <cstdint>
#include <string>
#include <string_view>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"

namespace zarndb::storage {

// Key prefixes of the mutable path keys.
inline constexpr std::string_view kFilePathKeyPrefix = "file:";
inline constexpr std::string_view kDirPathKeyPrefix = "dir:";
inline constexpr std::string_view kSymlinkPathKeyPrefix = "symlink:";

// The canonical form of a path: leading "/", single separators, no empty, "."
// or ".." segments, no trailing "/", no NUL; white space stripped from the two
// ends of the whole text only. Never fails.
std::string normalize_path(std::string_view path);
// `s` without Unicode White_Space at either end.
std::string_view strip_white_space(std::string_view s);

// Digest of prefix + path under the database's hash algorithm. Only code 1
// (BLAKE3-256) is computed; any other code gives InvalidHashAlgorithm.
[[nodiscard]] core::Result<core::Bytes> path_key(std::string_view prefix, std::string_view path,
                                                 std::uint16_t hash_algorithm);
[[nodiscard]] inline core::Result<core::Bytes> file_path_key(std::string_view path, std::uint16_t hash_algorithm) {
  return path_key(kFilePathKeyPrefix, path, hash_algorithm);
}
[[nodiscard]] inline core::Result<core::Bytes> dir_path_key(std::string_view path, std::uint16_t hash_algorithm) {
  return path_key(kDirPathKeyPrefix, path, hash_algorithm);
}
[[nodiscard]] inline core::Result<core::Bytes> symlink_path_key(std::string_view path,
                                                                std::uint16_t hash_algorithm) {
  return path_key(kSymlinkPathKeyPrefix, path, hash_algorithm);
}

}  // namespace zarndb::storage
