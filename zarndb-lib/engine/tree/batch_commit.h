#pragma once
// Committing many uploaded files at once: every path and chunk is checked
// before anything is written; each touched directory is rewritten deepest
// first and HEAD moves once.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/tree/file_record.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::tree {

// Hex text (either case) to bytes, or "Odd number of digits" (tested first) /
// "Invalid character 'c' at position i" for the first offending character.
std::expected<core::Bytes, std::string> decode_hex_text(std::string_view text);

struct CommitFile {
  std::string path;
  std::optional<std::string> content_type;
  std::vector<std::string> chunks;  // hex chunk hashes, content order
};

struct CommittedFile {
  std::string path;  // normalised
  std::uint64_t size = 0;
  friend bool operator==(const CommittedFile&, const CommittedFile&) = default;
};

struct CommitResult {
  std::uint64_t committed = 0;
  std::vector<CommittedFile> files;  // input order
};

[[nodiscard]] core::Result<CommitResult> commit_files(TreeHandle tree,
                                                      const events::RequestContext& ctx,
                                                      const std::vector<CommitFile>& files);

// As commit_files, but refused, with nothing written, unless every path still
// holds the version its caller read (`read_before[i]` for `files[i]`; none: no
// file) once the tree lock is held, or already holds the chunks being written:
// a caller that decided what to do from what it read learns that a writer came
// in between.
[[nodiscard]] core::Result<CommitResult> commit_files_over(TreeHandle tree, const events::RequestContext& ctx,
                                                           const std::vector<CommitFile>& files,
                                                           const std::vector<std::optional<FileRecord>>& read_before);

}  // namespace zarndb::tree
