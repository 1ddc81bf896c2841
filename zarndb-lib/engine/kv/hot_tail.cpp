/*
 * Encodes the buffered index entries and free ranges as one image with a checksummed header,
 * writes it at a given file offset and reads it back. Both writers go through serialize_with_magic
 * and differ only in the magic, while both readers judge the header through check_header. read_at
 * loads the header first, sizes the body from its counts and hands the whole image to parse. H is
 * not stored but sets the record length, so a reader must pass the same H as the writer.
 */
#include "zarndb-lib/engine/kv/hot_tail.h"

#include <algorithm>

#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/core/record_cursor.h"

namespace zarndb::kv {

namespace {
// Keys longer than H are cut and shorter ones zero-padded, so the record length is fixed. With H =
// 32, two writes and one void take 18 + 2 * 46 + 13 = 123 bytes.
core::Bytes serialize_with_magic(const HotTail& tail, std::size_t H, std::uint32_t magic) {
  core::Bytes out;
  out.reserve(kHotTailHeaderSize + tail.writes.size() * hot_tail_write_record_size(H) +
              tail.voids.size() * kVoidRecordSize);
  core::ByteWriter w(out);
  w.u32(magic);
  w.u8(kHotTailFormat0);
  w.u8(kHotTailFormat1);
  w.u32(static_cast<std::uint32_t>(tail.writes.size()));
  w.u32(static_cast<std::uint32_t>(tail.voids.size()));
  // Must come after both counts and before anything else: the checksum covers the 14 bytes written
  // so far (4 + 1 + 1 + 4 + 4). The records that follow are not covered.
  w.u32(core::crc32(core::ByteView(out.data(), kHotTailCrcOffset)));
  for (const KvEntry& e : tail.writes) {
    w.u8(kHotTailRecordMark);
    std::size_t n = std::min(e.key.size(), H);
    w.bytes(core::ByteView(e.key.data(), n));
    w.zeros(H - n);
    w.u8(e.type_flags);
    w.u64(e.offset);
    w.u32(e.total_length);
  }
  for (const auto& [offset, size] : tail.voids) {
    w.u8(kHotTailRecordMark);
    w.u64(offset);
    w.u32(size);
  }
  return out;
}

struct Counts {
  std::uint32_t writes;
  std::uint32_t voids;
};

// Checks the 18-byte header; the counts when it is a valid hot tail header.
std::optional<Counts> check_header(core::ByteView data) {
  // Tested first because the loads below read fixed offsets up to byte 17.
  if (data.size() < kHotTailHeaderSize) return std::nullopt;
  if (core::load_u32le(data.data()) != kHotTailMagic) return std::nullopt;
  if (data[4] != kHotTailFormat0 || data[5] != kHotTailFormat1) return std::nullopt;
  if (core::crc32(data.first(kHotTailCrcOffset)) != core::load_u32le(data.data() + kHotTailCrcOffset)) {
    return std::nullopt;
  }
  return Counts{core::load_u32le(data.data() + 6), core::load_u32le(data.data() + 10)};
}

// The counts come from the file and can be as large as 2^32 - 1, so they are widened to 64 bits
// before the multiplication.
std::uint64_t body_length(const Counts& c, std::size_t H) {
  return std::uint64_t(c.writes) * hot_tail_write_record_size(H) + std::uint64_t(c.voids) * kVoidRecordSize;
}
}  // namespace

core::Bytes HotTail::serialize(const HotTail& tail, std::size_t H) {
  return serialize_with_magic(tail, H, kHotTailMagic);
}

std::optional<HotTail> HotTail::parse(core::ByteView data, std::size_t H) {
  auto counts = check_header(data);
  if (!counts) return std::nullopt;
  // The subtraction cannot wrap, since check_header has already required the 18 header bytes.
  if (data.size() - kHotTailHeaderSize < body_length(*counts, H)) return std::nullopt;
  // The body was measured above: the reads below cannot run short.
  auto read_body = [&]() -> core::Result<HotTail> {
    HotTail tail;
    tail.writes.reserve(counts->writes);
    tail.voids.reserve(counts->voids);
    core::RecordCursor in(data, kHotTailHeaderSize);
    for (std::uint32_t i = 0; i < counts->writes; ++i) {
      ZARN_TRY(in.skip(1));  // the record mark is not examined
      KvEntry e;
      // The key comes back as H bytes with any padding, so a tail holding shorter or longer keys
      // does not compare equal after a round trip.
      e.key = ZARN_TRY(in.bytes(H));
      e.type_flags = ZARN_TRY(in.u8());
      e.offset = ZARN_TRY(in.u64());
      e.total_length = ZARN_TRY(in.u32());
      tail.writes.push_back(std::move(e));
    }
    for (std::uint32_t i = 0; i < counts->voids; ++i) {
      ZARN_TRY(in.skip(1));
      const std::uint64_t offset = ZARN_TRY(in.u64());
      const std::uint32_t size = ZARN_TRY(in.u32());
      tail.voids.emplace_back(offset, size);
    }
    return tail;
  };
  auto tail = read_body();
  if (!tail) return std::nullopt;
  return std::move(*tail);
}

core::Result<std::uint64_t> HotTail::write_at(core::File& file, std::uint64_t offset, const HotTail& tail,
                                              std::size_t H) {
  core::Bytes image = serialize(tail, H);
  ZARN_TRY(file.write_all_at(image, offset));
  return offset + image.size();
}

core::Result<std::uint64_t> HotTail::write_rebuild_marker_at(core::File& file, std::uint64_t offset,
                                                             const HotTail& tail, std::size_t H) {
  core::Bytes image = serialize_with_magic(tail, H, kHotTailRebuildMagic);
  ZARN_TRY(file.write_all_at(image, offset));
  return offset + image.size();
}

std::optional<HotTail> HotTail::read_at(core::File& file, std::uint64_t offset, std::size_t H) {
  core::Bytes data(kHotTailHeaderSize);
  if (!file.read_exact_at(data, offset)) return std::nullopt;
  auto counts = check_header(data);
  if (!counts) return std::nullopt;
  std::uint64_t body = body_length(*counts, H);
  // A header promising more than the file holds reads as absent, without
  // allocating the promised length first.
  auto size = file.size();
  // The second test guards the third: the offset is subtracted only once the file is known to
  // reach past the header.
  if (!size || *size < offset + kHotTailHeaderSize || *size - offset - kHotTailHeaderSize < body) {
    return std::nullopt;
  }
  data.resize(kHotTailHeaderSize + body);
  // A tail without records is the header alone and needs no second read.
  if (body > 0 && !file.read_exact_at(core::MutableByteView(data).subspan(kHotTailHeaderSize), offset + kHotTailHeaderSize)) {
    return std::nullopt;
  }
  // The resize kept the header bytes already read, so parse gets one contiguous image.
  return parse(data, H);
}

}  // namespace zarndb::kv
