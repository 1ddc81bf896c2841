#pragma once
// A ZIP archive read in place from a buffer (libzip over an in-memory
// source): the central directory with ZIP64 records, members by exact name,
// stored or deflated, their CRC-32 checked. Fault descriptions begin with
// "invalid Zip archive: ", "unsupported Zip archive: " or "i/o error: ", or are
// "specified file not found in archive".

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/bytes.h"

struct zip;

namespace zarndb::parsers {

struct ZipMemberError {
  // Open: the member is missing, encrypted or in an unsupported method.
  // Read: its data is damaged, too large, fails its CRC or is not UTF-8.
  enum class Stage { Open, Read };
  Stage stage;
  std::string description;
};

// Not thread-safe; the bytes handed to open() must outlive the archive.
class ZipArchive {
 public:
  // A member's inflated bytes are capped here and at its declared size.
  static constexpr std::size_t kMaxMemberBytes = std::size_t(64) << 20;

  static std::expected<ZipArchive, std::string> open(core::ByteView data);
  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&& other) noexcept;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive();

  // Member names in central-directory order.
  std::vector<std::string> names() const;
  // The member whose name equals `name`, whole, as UTF-8 text.
  std::expected<std::string, ZipMemberError> read_text(std::string_view name) const;

 private:
  explicit ZipArchive(::zip* archive) : archive_(archive) {}
  ::zip* archive_;
};

}  // namespace zarndb::parsers
