#include "zarndb-lib/engine/tree/file_record.h"

#include <fmt/format.h>

#include <limits>

#include "zarndb-lib/core/record_cursor.h"
#include "zarndb-lib/engine/tree/binary_utils.h"

namespace zarndb::tree {

namespace {
// Path and content type lengths (u16 each), three u64 fields, metadata length
// and chunk count (u32 each).
constexpr std::size_t kFixedBytes = 2 + 2 + 8 * 3 + 4 + 4;
constexpr std::size_t kMaxU16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
}  // namespace

FileRecord FileRecord::make_new(std::string path, std::optional<std::string> content_type, std::uint64_t total_size,
                                std::vector<core::Bytes> chunk_hashes, std::uint64_t now_ms) {
  FileRecord r;
  r.path = std::move(path);
  r.content_type = std::move(content_type);
  r.total_size = total_size;
  r.created_at = now_ms;
  r.updated_at = now_ms;
  r.chunk_hashes = std::move(chunk_hashes);
  return r;
}

core::Result<core::Bytes> FileRecord::serialize(std::size_t H) const {
  if (path.size() > kMaxU16) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("Path too long: {} bytes exceeds u16 max (65535)", path.size())));
  }
  const std::size_t ct_len = content_type ? content_type->size() : 0;
  if (ct_len > kMaxU16) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("Content type too long: {} bytes exceeds u16 max (65535)", ct_len)));
  }
  if (metadata.size() > kMaxU32) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("Metadata too large: {} bytes exceeds u32 max", metadata.size())));
  }
  if (chunk_hashes.size() > kMaxU32) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("Too many chunk hashes: {} exceeds u32 max", chunk_hashes.size())));
  }
  // The reader takes H bytes per hash; another length would misread every
  // later hash.
  for (std::size_t i = 0; i < chunk_hashes.size(); ++i) {
    if (chunk_hashes[i].size() != H) {
      return core::fail(core::EngineError::invalid_input(
          fmt::format("Chunk hash {} is {} bytes, expected {}", i, chunk_hashes[i].size(), H)));
    }
  }
  core::Bytes out;
  out.reserve(kFixedBytes + path.size() + ct_len + metadata.size() + chunk_hashes.size() * H);
  core::ByteWriter w(out);
  w.u16(static_cast<std::uint16_t>(path.size()));
  w.bytes(core::as_bytes(path));
  w.u16(static_cast<std::uint16_t>(ct_len));
  if (content_type) w.bytes(core::as_bytes(*content_type));
  w.u64(total_size);
  w.u64(created_at);
  w.u64(updated_at);
  w.u32(static_cast<std::uint32_t>(metadata.size()));
  w.bytes(metadata);
  w.u32(static_cast<std::uint32_t>(chunk_hashes.size()));
  for (const auto& h : chunk_hashes) w.bytes(h);
  return out;
}

core::Result<FileRecord> FileRecord::deserialize(core::ByteView bytes, std::size_t H, std::uint8_t entry_version) {
  if (entry_version != 0) return core::fail(core::EngineError::invalid_entry_version(entry_version));
  core::RecordCursor in(bytes);
  FileRecord r;
  const std::uint16_t path_len = ZARN_TRY(in.u16());
  r.path = ZARN_TRY(in.utf8(path_len));
  const std::uint16_t ct_len = ZARN_TRY(in.u16());
  if (ct_len != 0) r.content_type = ZARN_TRY(in.utf8(ct_len));
  r.total_size = ZARN_TRY(in.u64());
  r.created_at = ZARN_TRY(in.u64());
  r.updated_at = ZARN_TRY(in.u64());
  const std::uint32_t meta_len = ZARN_TRY(in.u32());
  r.metadata = ZARN_TRY(in.bytes(meta_len));
  const std::uint32_t count = ZARN_TRY(in.u32());
  // The count is stored data: a damaged one must not drive an allocation, so
  // it is checked against the bytes present and the list grows as it is read.
  // (H = 0 would let any count fit; no database has it.)
  if (H == 0 ? count != 0 : in.remaining() / H < count) return core::fail(core::EngineError::unexpected_eof());
  for (std::uint32_t i = 0; i < count; ++i) {
    core::Bytes hash = ZARN_TRY(in.bytes(H));
    r.chunk_hashes.push_back(std::move(hash));
  }
  return r;
}

}  // namespace zarndb::tree
