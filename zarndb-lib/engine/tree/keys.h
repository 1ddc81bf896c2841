#pragma once
// Storage keys of the tree: a BLAKE3-256 digest of a prefix and a path, a name
// or the bytes of the thing itself. Builders take normalised paths and the
// database's hash algorithm code; any code but 1 fails with
// InvalidHashAlgorithm before anything is hashed.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/storage/path_keys.h"

namespace zarndb::tree {

using storage::dir_path_key;
using storage::file_path_key;
using storage::symlink_path_key;

[[nodiscard]] core::Result<core::Bytes> file_content_key(core::ByteView record_bytes, std::uint16_t alg);
// "fileid:" + path + NUL + content type (nothing when absent) + NUL + chunk hashes.
[[nodiscard]] core::Result<core::Bytes> file_identity_key(std::string_view path,
                                                          const std::optional<std::string>& content_type,
                                                          const std::vector<core::Bytes>& chunk_hashes,
                                                          std::uint16_t alg);
[[nodiscard]] core::Result<core::Bytes> chunk_key(core::ByteView data, std::uint16_t alg);
[[nodiscard]] core::Result<core::Bytes> dir_content_key(core::ByteView listing, std::uint16_t alg);
// The key a directory value is stored under: the key of its B-tree root node
// ("btree:"), or the content key of the flat listing it is.
[[nodiscard]] core::Result<core::Bytes> listing_key(core::ByteView value, std::uint16_t alg);
// "del:" + path + ":" + deleted_at in signed decimal.
[[nodiscard]] core::Result<core::Bytes> deletion_key(std::string_view path, std::int64_t deleted_at,
                                                     std::uint16_t alg);
[[nodiscard]] core::Result<core::Bytes> symlink_content_key(core::ByteView record_bytes, std::uint16_t alg);
// "symlinkid:" + path + NUL + target.
[[nodiscard]] core::Result<core::Bytes> symlink_identity_key(std::string_view path, std::string_view target,
                                                             std::uint16_t alg);
[[nodiscard]] core::Result<core::Bytes> snapshot_key(std::string_view name, std::uint16_t alg);
// "::zarndb:fork:" + name.
[[nodiscard]] core::Result<core::Bytes> fork_key(std::string_view name, std::uint16_t alg);

// Digest of prefix + data under `alg` (the shared builder).
[[nodiscard]] core::Result<core::Bytes> prefixed_key(std::string_view prefix, core::ByteView data,
                                                     std::uint16_t alg);

}  // namespace zarndb::tree
