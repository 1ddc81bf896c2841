/*
 * Turns up to 32 index entries into one fixed-size bucket page and back. serialize allocates a
 * page and lets serialize_into fill it, while parse runs check first and decodes as many slots as
 * check returns. Writer and reader share page_crc, so the checksum can sit inside the bytes it
 * covers. The page does not record H, so both sides must use the same value.
 */
#include "zarndb-lib/engine/kv/kv_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/core/record_cursor.h"
#include "zarndb-lib/engine/kv/kv_stages.h"

namespace zarndb::kv {

namespace {
// CRC-32 of the page with the stored CRC field taken as zero.
std::uint32_t page_crc(core::ByteView data) {
  // Four zero bytes stand in for the stored field, between bytes 0..3 and byte 8 onward. The
  // result is therefore the same before the field is set and after.
  static constexpr std::array<std::uint8_t, 4> kZero{};
  std::uint32_t crc = core::crc32_update(0, data.first(kPageCrcOffset));
  crc = core::crc32_update(crc, kZero);
  return core::crc32_update(crc, data.subspan(kPageCrcOffset + 4));
}
}  // namespace

core::Bytes KvPage::serialize(std::span<const KvEntry> entries, std::size_t H) {
  core::Bytes page(kv_page_size(H), 0);
  serialize_into(page, entries, H);
  return page;
}

void KvPage::serialize_into(core::MutableByteView page, std::span<const KvEntry> entries, std::size_t H) {
  // A reused buffer may hold old bytes. Unused slots and key padding are part of the image and its
  // checksum, so they must be cleared first.
  std::fill(page.begin(), page.end(), 0);
  std::size_t count = std::min(entries.size(), kPageCapacity);
  core::store_u32le(page.data() + kPageMagicOffset, kKvPageMagic);
  core::store_u16le(page.data() + kPageCountOffset, static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const KvEntry& e = entries[i];
    // With H = 32 a slot takes 45 bytes, so slot 2 starts at 10 + 2 * 45 = 100.
    std::uint8_t* slot = page.data() + kPageHeaderSize + i * slot_size(H);
    std::memcpy(slot, e.key.data(), std::min(e.key.size(), H));  // shorter keys stay zero-padded
    slot[H + kSlotFlagsAt] = e.type_flags;
    core::store_u64le(slot + H + kSlotOffsetAt, e.offset);
    core::store_u32le(slot + H + kSlotLengthAt, e.total_length);
  }
  // Stored last, because the checksum covers the header fields and slots written above.
  core::store_u32le(page.data() + kPageCrcOffset, page_crc(page));
}

core::Result<std::size_t> KvPage::check(core::ByteView data, std::size_t H) {
  if (data.size() < kPageHeaderSize) return core::fail(core::EngineError::corrupt(0, "Page data too short for header"));
  std::uint32_t magic = core::load_u32le(data.data() + kPageMagicOffset);
  std::uint16_t count = core::load_u16le(data.data() + kPageCountOffset);
  // An all-zero page has neither magic nor checksum and would fail the tests below, so it is
  // accepted here.
  if (magic == 0 && count == 0) return 0;
  if (magic != kKvPageMagic) {
    return core::fail(core::EngineError::corrupt(
        0, fmt::format("page magic mismatch (got 0x{:08x}, expected 0x{:08x})", magic, kKvPageMagic)));
  }
  std::uint32_t stored = core::load_u32le(data.data() + kPageCrcOffset);
  // The checksum runs over the whole view, so data must be exactly one page; extra bytes at the
  // end would change the result.
  std::uint32_t computed = page_crc(data);
  if (stored != computed) {
    return core::fail(core::EngineError::corrupt(
        0, fmt::format("page CRC mismatch (stored {:08x}, computed {:08x})", stored, computed)));
  }
  // A matching checksum does not limit the count, so it is bounded separately.
  if (count > kPageCapacity) {
    return core::fail(
        core::EngineError::corrupt(0, fmt::format("Page entry count {} exceeds maximum {}", count, kPageCapacity)));
  }
  std::size_t need = count * slot_size(H) + kPageHeaderSize;
  if (data.size() < need) {
    return core::fail(core::EngineError::corrupt(
        0, fmt::format("Page data too short: need {} bytes for {} entries, got {}", need, count, data.size())));
  }
  return count;
}

core::Result<std::vector<KvEntry>> KvPage::parse(core::ByteView data, std::size_t H) {
  std::size_t count = ZARN_TRY(check(data, H));
  std::vector<KvEntry> entries;
  entries.reserve(count);
  // Slots: key H | type_flags u8 | offset u64 | total_length u32.
  static_assert(kSlotFlagsAt == 0 && kSlotOffsetAt == 1 && kSlotLengthAt == 9 && kSlotExtra == 13);
  core::RecordCursor in(data, kPageHeaderSize);
  for (std::size_t i = 0; i < count; ++i) {
    KvEntry e;
    e.key = ZARN_TRY(in.bytes(H));
    e.type_flags = ZARN_TRY(in.u8());
    e.offset = ZARN_TRY(in.u64());
    e.total_length = ZARN_TRY(in.u32());
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace zarndb::kv
