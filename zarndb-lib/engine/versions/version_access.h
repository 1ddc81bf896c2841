#pragma once
// Reading the tree as it was at a version: a root hash the engine knows as one
// (HEAD, a root HEAD held, a snapshot's or a fork's root; version_roots.h);
// any other hash is a missing root. The path keys describe HEAD only, so
// these walk the content-addressed listings down from the root instead, and
// read entries marked deleted too. Plain reads: no write, no lock held
// between steps; thread-safe. Symlinks are never followed.

#include <string_view>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/tree/binary_utils.h"
#include "zarndb-lib/engine/tree/file_record.h"
#include "zarndb-lib/engine/tree/file_stream.h"
#include "zarndb-lib/engine/versions/versions_state.h"

namespace zarndb::versions {

inline constexpr std::string_view kVersionAccessLogTarget = "zarndb::engine::version_access";

struct FileAtVersion {
  tree::FileRecord record;
  core::Bytes identity_hash;  // the hash the file's listing entry carries
};

// The file at `path` in the tree under `root`. Every absence is NotFound:
// "Empty path", "Directory not found at version for path '{path}'",
// "Directory '{segment}' not found at version", "File '{path}' not found at
// version", "Path '{path}' is a symlink at this version, not a file".
[[nodiscard]] core::Result<FileAtVersion> resolve_file_at_version(VersionsHandle versions,
                                                                  core::ByteView root, std::string_view path);

// The children of the directory at `path` ("/" included) under `root`, in
// listing order, children of an invalid entry type left out. NotFound as the
// directory messages above.
[[nodiscard]] core::Result<std::vector<tree::ChildEntry>> list_directory_at_version(
    VersionsHandle versions, core::ByteView root, std::string_view path);

// A stream over the file's content at that version (chunks marked deleted are
// read too). The database must outlive the stream.
[[nodiscard]] core::Result<tree::FileStream> open_file_stream_at_version(VersionsHandle versions,
                                                                         core::ByteView root, std::string_view path);
// The whole content at once.
[[nodiscard]] core::Result<core::Bytes> read_file_at_version(VersionsHandle versions,
                                                             core::ByteView root, std::string_view path);

}  // namespace zarndb::versions
