#pragma once
// A ZIP archive built in memory, one deflated entry at a time: each file is
// compressed as it is added, so only the archive and the file being added are
// held. Every entry is dated 1980-01-01 00:00:00 and carries the Unix mode
// 0100644; there are no directory entries. ZIP64 end records are written only
// when the entry count or the offsets need them.

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"

namespace zarndb::server::routes {

class ZipWriter {
 public:
  // False when the name is already in the archive (the archive is unchanged)
  // or the data cannot be compressed.
  bool add(const std::string& name, core::ByteView data);
  // The central directory and end records appended; the archive handed over.
  [[nodiscard]] core::Result<core::Bytes> finish();
  std::size_t entry_count() const { return central_.size(); }

 private:
  struct Central {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };
  core::Bytes out_;
  std::vector<Central> central_;
  std::unordered_set<std::string> names_;
};

// An entry name that no extractor can place outside its target: "/"-separated
// segments without "", "." or "..", backslashes and colons (drive letters)
// replaced by "_". Empty when nothing is left.
std::string sanitize_zip_entry_name(std::string_view name);

}  // namespace zarndb::server::routes
