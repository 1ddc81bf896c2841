/*
 * Turns directory child records into bytes and back, and gives other record parsers single-value
 * reads that share one moving position. serialize_child_entries puts each record straight after
 * the last with no count or boundary mark, so parse_child_entries finds the next record from the
 * length ChildEntry::deserialize reports. The digest length H is not stored either: reading needs
 * the same H as writing, or the fields after the hash are misread.
 */
#include "zarndb-lib/engine/tree/binary_utils.h"

#include <fmt/format.h>

#include <limits>

#include "zarndb-lib/core/record_cursor.h"

namespace zarndb::tree {

namespace {

// Fixed part of a child record around the hash and the two strings: entry_type,
// three u64 fields, two u16 lengths, then listed_at and reserved.
constexpr std::size_t kChildFixedBytes = 1 + 8 * 3 + 2 + 2 + 8 + 8;
// A longer text would wrap in the u16 casts below: 65536 bytes would be written as length 0.
constexpr std::size_t kMaxU16Length = std::numeric_limits<std::uint16_t>::max();

// One read through a cursor at `pos`; `pos` follows the cursor either way
// (a short read leaves it, a bad text has passed the text).
template <class Read>
auto at_position(core::ByteView data, std::size_t& pos, Read read) {
  core::RecordCursor in(data, pos);
  auto result = read(in);
  pos = in.position();
  return result;
}

}  // namespace

core::Result<std::uint16_t> read_u16(core::ByteView data, std::size_t& pos) {
  return at_position(data, pos, [](core::RecordCursor& in) { return in.u16(); });
}
core::Result<std::uint32_t> read_u32(core::ByteView data, std::size_t& pos) {
  return at_position(data, pos, [](core::RecordCursor& in) { return in.u32(); });
}
core::Result<std::uint64_t> read_u64(core::ByteView data, std::size_t& pos) {
  return at_position(data, pos, [](core::RecordCursor& in) { return in.u64(); });
}
core::Result<core::Bytes> read_bytes(core::ByteView data, std::size_t& pos, std::size_t length) {
  return at_position(data, pos, [length](core::RecordCursor& in) { return in.bytes(length); });
}
core::Result<std::string> read_string(core::ByteView data, std::size_t& pos, std::size_t length) {
  return at_position(data, pos, [length](core::RecordCursor& in) { return in.utf8(length); });
}

// All checks come before the first byte is appended, so a refused entry leaves out as it was, with
// any earlier records intact.
core::Status ChildEntry::serialize_into(core::Bytes& out, std::size_t H) const {
  if (name.size() > kMaxU16Length) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("Name too long: {} bytes exceeds u16 max (65535)", name.size())));
  }
  // An empty content type is written like an absent one, with length 0, and deserialize gives back
  // no content type for either.
  const std::size_t ct_len = content_type ? content_type->size() : 0;
  if (ct_len > kMaxU16Length) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("Content type too long: {} bytes exceeds u16 max (65535)", ct_len)));
  }
  // A hash of another length would shift every later field and make the
  // listing unreadable.
  if (hash.size() != H) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("Hash length {} does not match digest length {}", hash.size(), H)));
  }
  // With H = 32, the name a.txt and no content type this makes room for 45 + 32 + 5 = 82 bytes,
  // exactly what the writes below append.
  out.reserve(out.size() + kChildFixedBytes + H + name.size() + ct_len);
  core::ByteWriter w(out);
  w.u8(entry_type);
  w.bytes(hash);
  w.u64(total_size);
  w.u64(created_at);
  w.u64(updated_at);
  w.u16(static_cast<std::uint16_t>(name.size()));
  w.bytes(core::as_bytes(name));
  w.u16(static_cast<std::uint16_t>(ct_len));
  if (content_type) w.bytes(core::as_bytes(*content_type));
  w.u64(listed_at);
  w.u64(reserved);
  return {};
}

core::Result<core::Bytes> ChildEntry::serialize(std::size_t H) const {
  core::Bytes out;
  ZARN_TRY(serialize_into(out, H));
  return out;
}

core::Result<std::pair<ChildEntry, std::size_t>> ChildEntry::deserialize(core::ByteView data, std::size_t H,
                                                                         std::uint8_t version) {
  if (version != 0) return core::fail(core::EngineError::invalid_entry_version(version));
  ChildEntry e;
  core::RecordCursor in(data);
  e.entry_type = ZARN_TRY(in.u8());
  e.hash = ZARN_TRY(in.bytes(H));
  e.total_size = ZARN_TRY(in.u64());
  e.created_at = ZARN_TRY(in.u64());
  e.updated_at = ZARN_TRY(in.u64());
  const std::uint16_t name_len = ZARN_TRY(in.u16());
  e.name = ZARN_TRY(in.utf8(name_len));
  const std::uint16_t ct_len = ZARN_TRY(in.u16());
  if (ct_len != 0) e.content_type = ZARN_TRY(in.utf8(ct_len));
  // Older writers stopped after the content type; the tail fields are optional.
  if (in.has(8)) {
    e.listed_at = ZARN_TRY(in.u64());
    if (in.has(8)) e.reserved = ZARN_TRY(in.u64());
  }
  return std::pair{std::move(e), in.position()};
}

core::Result<core::Bytes> serialize_child_entries(const std::vector<ChildEntry>& children, std::size_t H) {
  core::Bytes out;
  for (const auto& c : children) ZARN_TRY(c.serialize_into(out, H));
  return out;
}

core::Result<std::vector<ChildEntry>> parse_child_entries(core::ByteView data, std::size_t H,
                                                          std::uint8_t version) {
  // Tested here as well as in deserialize, so that an empty listing of another version is refused
  // too instead of passing as an empty directory.
  if (version != 0) return core::fail(core::EngineError::invalid_entry_version(version));
  std::vector<ChildEntry> out;
  std::size_t pos = 0;
  // A record takes at least 29 bytes plus H, so pos moves on in each round and the loop ends. One
  // unreadable record fails the whole parse; no partial list is returned.
  while (pos < data.size()) {
    auto [entry, used] = ZARN_TRY(ChildEntry::deserialize(data.subspan(pos), H, 0));
    out.push_back(std::move(entry));
    // used counts from the start of the subspan, not of data, so it is added to pos.
    pos += used;
  }
  return out;
}

}  // namespace zarndb::tree
