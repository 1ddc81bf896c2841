#include "zarndb-lib/engine/tree/symlink_record.h"

#include <fmt/format.h>

#include <limits>

#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/fuzzy/utf8.h"

namespace zarndb::tree {

namespace {
// Two u16 lengths and two u64 timestamps.
constexpr std::size_t kFixedBytes = 2 + 2 + 8 + 8;
constexpr std::size_t kMaxU16 = std::numeric_limits<std::uint16_t>::max();

core::Result<SymlinkRecord> corrupt(const char* reason) {
  return core::fail(core::EngineError::corrupt(0, reason));
}
}  // namespace

SymlinkRecord SymlinkRecord::make_new(std::string path, std::string target) {
  SymlinkRecord r;
  r.path = std::move(path);
  r.target = std::move(target);
  const std::uint64_t now = core::now_ms();
  r.created_at = now;
  r.updated_at = now;
  return r;
}

core::Result<core::Bytes> SymlinkRecord::serialize() const {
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
  if (data.size() < 4) return corrupt("SymlinkRecord data too short");
  const std::size_t p = core::load_u16le(data.data());
  if (data.size() < p + 4) return corrupt("SymlinkRecord data too short for path");
  const std::string_view path = core::as_chars(data.subspan(2, p));
  if (!fuzzy::is_valid_utf8(path)) return corrupt("Invalid UTF-8 in symlink path");
  const std::size_t t = core::load_u16le(data.data() + 2 + p);
  if (data.size() < p + t + kFixedBytes) return corrupt("SymlinkRecord data too short for target + timestamps");
  const std::string_view target = core::as_chars(data.subspan(4 + p, t));
  if (!fuzzy::is_valid_utf8(target)) return corrupt("Invalid UTF-8 in symlink target");
  SymlinkRecord r;
  r.path = std::string(path);
  r.target = std::string(target);
  r.created_at = core::load_u64le(data.data() + 4 + p + t);
  r.updated_at = core::load_u64le(data.data() + 12 + p + t);
  return r;
}

}  // namespace zarndb::tree
