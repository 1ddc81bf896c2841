/*
 * Builds symlink records and turns them into their stored bytes and back. Writing refuses a path
 * or target whose length does not fit its u16 prefix. Reading checks how many bytes remain before
 * each variable part, requires valid UTF-8 in both strings, and reports bad bytes as corruption.
 * The two directions must agree on field order, since nothing in the bytes names a field.
 */
#include "zarndb-lib/engine/tree/symlink_record.h"

#include <fmt/format.h>

#include <limits>

#include "zarndb-lib/core/record_cursor.h"
#include "zarndb-lib/core/utf8.h"

namespace zarndb::tree {

namespace {
// Two u16 lengths and two u64 timestamps.
constexpr std::size_t kFixedBytes = 2 + 2 + 8 + 8;
constexpr std::size_t kMaxU16 = std::numeric_limits<std::uint16_t>::max();

core::Result<SymlinkRecord> corrupt(const char* reason) {
  return core::fail(core::EngineError::corrupt(0, reason));
}
}  // namespace

SymlinkRecord SymlinkRecord::make_new(std::string path, std::string target, std::uint64_t now_ms) {
  SymlinkRecord r;
  r.path = std::move(path);
  r.target = std::move(target);
  r.created_at = now_ms;
  r.updated_at = now_ms;
  return r;
}

core::Result<core::Bytes> SymlinkRecord::serialize() const {
  // Without this check the cast below would wrap: a path of 65537 bytes would be written with
  // length 1.
  if (path.size() > kMaxU16) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("Path too long: {} bytes exceeds u16 max (65535)", path.size())));
  }
  if (target.size() > kMaxU16) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("Target too long: {} bytes exceeds u16 max (65535)", target.size())));
  }
  core::Bytes out;
  out.reserve(kFixedBytes + path.size() + target.size());
  core::ByteWriter w(out);
  w.u16(static_cast<std::uint16_t>(path.size()));
  w.bytes(core::as_bytes(path));
  w.u16(static_cast<std::uint16_t>(target.size()));
  w.bytes(core::as_bytes(target));
  w.u64(created_at);
  w.u64(updated_at);
  return out;
}

core::Result<SymlinkRecord> SymlinkRecord::deserialize(core::ByteView data, std::uint8_t version) {
  if (version != 0) return core::fail(core::EngineError::invalid_entry_version(version));
  core::RecordCursor in(data);
  if (!in.has(4)) return corrupt("SymlinkRecord data too short");
  const std::size_t p = ZARN_TRY(in.u16());
  // The length comes from the data itself, so it is checked before use. The extra 2 covers the
  // target length that follows: a 5-byte path needs 7 bytes left.
  if (!in.has(p + 2)) return corrupt("SymlinkRecord data too short for path");
  const core::ByteView path_bytes = ZARN_TRY(in.view(p));
  const std::string_view path = core::as_chars(path_bytes);
  if (!core::is_valid_utf8(path)) return corrupt("Invalid UTF-8 in symlink path");
  const std::size_t t = ZARN_TRY(in.u16());
  if (!in.has(t + 16)) return corrupt("SymlinkRecord data too short for target + timestamps");
  const core::ByteView target_bytes = ZARN_TRY(in.view(t));
  const std::string_view target = core::as_chars(target_bytes);
  if (!core::is_valid_utf8(target)) return corrupt("Invalid UTF-8 in symlink target");
  SymlinkRecord r;
  // Copied so that the record owns its text and does not depend on the input buffer.
  r.path = std::string(path);
  r.target = std::string(target);
  r.created_at = ZARN_TRY(in.u64());
  r.updated_at = ZARN_TRY(in.u64());
  return r;
}

}  // namespace zarndb::tree
