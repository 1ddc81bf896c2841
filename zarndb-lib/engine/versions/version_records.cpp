// The stored values of snapshots and forks.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/fuzzy/utf8.h"
#include "zarndb-lib/engine/versions/version_manager.h"

namespace zarndb::versions {

namespace {

// Layout widths shared by both records.
constexpr std::size_t kNameLengthWidth = 2;
// The time is signed but written through a u64 cast and cast back on reading, so a negative value
// survives the round trip.
constexpr std::size_t kCreatedAtWidth = 8;
constexpr std::size_t kMetadataLengthWidth = 4;
constexpr std::size_t kMaxNameLength = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t kMaxMetadataLength = std::numeric_limits<std::uint32_t>::max();


// The root hash at exactly H bytes: zero-padded or cut.
void put_root(core::ByteWriter& w, const core::Bytes& root, std::size_t H) {
  // Taking the smaller size keeps H - n from wrapping below zero. The field must fill H bytes
  // because the readers find created_at at a fixed distance past the name: with H = 32, a 20-byte
  // root is followed by 12 zeros.
  const std::size_t n = std::min(root.size(), H);
  w.bytes(core::ByteView(root.data(), n));
  w.zeros(H - n);
}

core::EngineError corrupt(std::string reason) { return core::EngineError::corrupt(0, std::move(reason)); }

}  // namespace

// The metadata is turned into text first, since its length has to be checked and written ahead of
// it. Nothing is written until both lengths are known to fit their fields.
core::Result<core::Bytes> SnapshotInfo::serialize(std::size_t H) const {
  std::string metadata_json;
  try {
    // Starting from an empty object makes a snapshot without labels store "{}", two bytes, rather
    // than null, which the reader refuses as not a map.
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [k, v] : metadata) object[k] = v;
    // dump throws when a string is not valid UTF-8; the catch below turns that into an
    // invalid-input error.
    metadata_json = object.dump();
  } catch (const std::exception& e) {
    // Dropping the metadata would lose the caller's labels without a word.
    return core::fail(core::EngineError::invalid_input(fmt::format("Failed to serialize snapshot metadata: {}", e.what())));
  }
  // Must come before the cast to u16: a name of 65536 bytes would be stored with length 0, and a
  // reader would take its first bytes for the root hash.
  if (name.size() > kMaxNameLength) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("Snapshot name too long: {} bytes exceeds u16 max (65535)", name.size())));
  }
  if (metadata_json.size() > kMaxMetadataLength) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("Snapshot metadata too large: {} bytes exceeds u32 max", metadata_json.size())));
  }
  core::Bytes out;
  // For the name "v1", H = 32 and no labels this is 2 + 2 + 32 + 8 + 4 + 2 = 50 bytes.
  out.reserve(kNameLengthWidth + name.size() + H + kCreatedAtWidth + kMetadataLengthWidth + metadata_json.size());
  core::ByteWriter w(out);
  w.u16(static_cast<std::uint16_t>(name.size()));
  w.bytes(core::as_bytes(name));
  put_root(w, root_hash, H);
  w.u64(static_cast<std::uint64_t>(created_at));
  w.u32(static_cast<std::uint32_t>(metadata_json.size()));
  w.bytes(core::as_bytes(metadata_json));
  return out;
}

// Each length is checked before the bytes it covers are read, so a cut-off value ends in a corrupt
// error and not in a read past the end. H must be the width the value was written with, because it
// is not stored. Bytes after the metadata are ignored.
core::Result<SnapshotInfo> SnapshotInfo::deserialize(core::ByteView bytes, std::size_t H, std::uint8_t version) {
  if (version != 0) return core::fail(core::EngineError::invalid_entry_version(version));
  if (bytes.size() < kNameLengthWidth) return core::fail(corrupt("SnapshotInfo data too short for name_length"));
  const std::size_t n = core::load_u16le(bytes.data());
  if (bytes.size() < kNameLengthWidth + n) return core::fail(corrupt("SnapshotInfo data too short for name"));
  const std::string_view name = core::as_chars(bytes.subspan(kNameLengthWidth, n));
  if (!fuzzy::is_valid_utf8(name)) return core::fail(corrupt("Invalid UTF-8 in snapshot name"));
  const std::size_t root_at = kNameLengthWidth + n;
  // With a two-byte name and H = 32, the root starts at 4, created_at at 36, the metadata length
  // at 44 and the metadata at 48.
  const std::size_t created_at_pos = root_at + H;
  const std::size_t metadata_length_at = created_at_pos + kCreatedAtWidth;
  const std::size_t metadata_at = metadata_length_at + kMetadataLengthWidth;
  if (bytes.size() < metadata_at) {
    return core::fail(corrupt("SnapshotInfo data too short for hash + timestamp + metadata_length"));
  }
  const std::size_t m = core::load_u32le(bytes.data() + metadata_length_at);
  // The check above guarantees at least metadata_at bytes, so this subtraction cannot wrap.
  if (bytes.size() - metadata_at < m) return core::fail(corrupt("SnapshotInfo data too short for metadata_json"));

  SnapshotInfo info;
  info.name = std::string(name);
  info.root_hash.assign(bytes.begin() + root_at, bytes.begin() + created_at_pos);
  info.created_at = static_cast<std::int64_t>(core::load_u64le(bytes.data() + created_at_pos));
  // An empty metadata field means no labels. It has to be caught here because parsing empty text
  // throws.
  if (m == 0) return info;

  const std::string_view json_text = core::as_chars(bytes.subspan(metadata_at, m));
  std::string error;
  // Parser exceptions and values of the wrong kind both end up in error, so they leave through the
  // same corrupt result and the partly filled info is dropped.
  try {
    const nlohmann::json parsed = nlohmann::json::parse(json_text);
    if (!parsed.is_object()) {
      error = fmt::format("invalid type: {}, expected a map", parsed.type_name());
    } else {
      for (const auto& [k, v] : parsed.items()) {
        if (!v.is_string()) {
          error = fmt::format("invalid type: {} for key \"{}\", expected a string", v.type_name(), k);
          break;
        }
        info.metadata[k] = v.get<std::string>();
      }
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) return core::fail(corrupt("Failed to deserialize snapshot metadata: " + error));
  return info;
}

// Same leading fields as a snapshot, ending at created_at: the name "v1" with H = 32 takes 44
// bytes.
core::Result<core::Bytes> ForkInfo::serialize(std::size_t H) const {
  if (name.size() > kMaxNameLength) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("Fork name too long: {} bytes exceeds u16 max (65535)", name.size())));
  }
  core::Bytes out;
  out.reserve(kNameLengthWidth + name.size() + H + kCreatedAtWidth);
  core::ByteWriter w(out);
  w.u16(static_cast<std::uint16_t>(name.size()));
  w.bytes(core::as_bytes(name));
  put_root(w, root_hash, H);
  w.u64(static_cast<std::uint64_t>(created_at));
  return out;
}

// Follows the same steps as the snapshot reader: version, name length, name, UTF-8, then one check
// covering both the root and the time.
core::Result<ForkInfo> ForkInfo::deserialize(core::ByteView bytes, std::size_t H, std::uint8_t version) {
  if (version != 0) return core::fail(core::EngineError::invalid_entry_version(version));
  if (bytes.size() < kNameLengthWidth) return core::fail(corrupt("ForkInfo data too short for name_length"));
  const std::size_t n = core::load_u16le(bytes.data());
  if (bytes.size() < kNameLengthWidth + n) return core::fail(corrupt("ForkInfo data too short for name"));
  const std::string_view name = core::as_chars(bytes.subspan(kNameLengthWidth, n));
  if (!fuzzy::is_valid_utf8(name)) return core::fail(corrupt("Invalid UTF-8 in fork name"));
  const std::size_t root_at = kNameLengthWidth + n;
  const std::size_t created_at_pos = root_at + H;
  if (bytes.size() < created_at_pos + kCreatedAtWidth) {
    return core::fail(corrupt("ForkInfo data too short for hash + timestamp"));
  }
  ForkInfo info;
  info.name = std::string(name);
  info.root_hash.assign(bytes.begin() + root_at, bytes.begin() + created_at_pos);
  info.created_at = static_cast<std::int64_t>(core::load_u64le(bytes.data() + created_at_pos));
  return info;
}

}  // namespace zarndb::versions
