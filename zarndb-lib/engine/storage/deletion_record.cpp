/*
 * Turns a tombstone into the bytes stored as an entry's value and back. Both directions walk the
 * same field order, so a change to one must be mirrored in the other. Length limits are checked
 * only when writing, since a u16 read back cannot exceed them.
 */
#include "zarndb-lib/engine/storage/deletion_record.h"

#include <fmt/format.h>

#include "zarndb-lib/core/record_cursor.h"

namespace zarndb::storage {

DeletionRecord DeletionRecord::make_new(std::string path, std::optional<std::string> reason, std::uint64_t now_ms) {
  return DeletionRecord{std::move(path), static_cast<std::int64_t>(now_ms), std::move(reason)};
}

core::Result<core::Bytes> DeletionRecord::serialize() const {
  const std::size_t reason_len = reason ? reason->size() : 0;
  // Must come before the u16 casts below: a 65,536-byte path would otherwise be stored with length
  // 0, and its text would be read as the fields that follow.
  if (path.size() > kMaxDeletionTextLength)
    return core::fail(core::EngineError::invalid_input(
        fmt::format("deletion record path of {} bytes exceeds maximum {} bytes", path.size(), kMaxDeletionTextLength)));
  if (reason_len > kMaxDeletionTextLength)
    return core::fail(core::EngineError::invalid_input(fmt::format(
        "deletion record reason of {} bytes exceeds maximum {} bytes", reason_len, kMaxDeletionTextLength)));
  core::Bytes out;
  // The 12 fixed bytes are two u16 lengths and the u64 time, so path "a/b" without a reason takes
  // 15.
  out.reserve(12 + path.size() + reason_len);
  core::ByteWriter w(out);
  w.u16(static_cast<std::uint16_t>(path.size()));
  w.bytes(core::as_bytes(path));
  w.u64(static_cast<std::uint64_t>(deleted_at));
  w.u16(static_cast<std::uint16_t>(reason_len));
  if (reason) w.bytes(core::as_bytes(*reason));
  return out;
}

core::Result<DeletionRecord> DeletionRecord::deserialize(core::ByteView b, std::uint8_t entry_version) {
  if (entry_version != 0) return core::fail(core::EngineError::invalid_entry_version(entry_version));
  core::RecordCursor in(b);
  DeletionRecord r;
  const std::uint16_t path_len = ZARN_TRY(in.u16());
  r.path = ZARN_TRY(in.utf8(path_len));
  const std::uint64_t deleted_at = ZARN_TRY(in.u64());
  r.deleted_at = static_cast<std::int64_t>(deleted_at);
  const std::uint16_t reason_len = ZARN_TRY(in.u16());
  if (reason_len > 0) r.reason = ZARN_TRY(in.utf8(reason_len));
  return r;
}

}  // namespace zarndb::storage
