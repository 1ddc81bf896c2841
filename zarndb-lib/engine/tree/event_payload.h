#pragma once
// Payloads of the entries_created / entries_deleted events, as JSON text with
// object keys in byte order: {"entries":[{...}, ...]}.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarndb::tree {

struct EntryEvent {
  std::string path;
  std::string entry_type;  // "file", "directory", "symlink"
  std::optional<std::string> content_type;
  std::uint64_t size = 0;
  std::string hash;  // lower-case hex; "" for directories and chunkless files
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// All seven keys of every entry (content_type null when absent).
std::string entries_payload(const std::vector<EntryEvent>& entries);
// The deletion of a directory: {"entries":[{"entry_type":"directory","path":...}]}.
std::string directory_deleted_payload(const std::string& path);
// The restore / record-store form: path, entry_type "file", content_type, size.
std::string file_restored_payload(const std::string& path, const std::optional<std::string>& content_type,
                                  std::uint64_t size);

}  // namespace zarndb::tree
