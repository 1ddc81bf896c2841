/*
 * Reads and writes the entries of one database file, whose header is written to two slots in turn.
 * write_entry puts out a single entry, at the end for append_entry or inside a free range for
 * write_into_void; append_entries gathers small ones into shared writes, and read_entry_at tries
 * the mapping before the read handle. The writing calls share append_offset_, header_,
 * last_timestamp_ and scratch_ and take no lock here, so they must come one at a time. Counts and
 * timestamps noted in header_ stay in memory until a header write.
 */
#include "zarndb-lib/engine/storage/append_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/storage/file_mapping.h"

namespace zarndb::storage {

namespace {

// Header, key and value up to this size go out in one write.
constexpr std::size_t kCoalesceLimit = 64u << 10;
// Values above this size are read straight into their own buffer.
constexpr std::size_t kDirectValueRead = 64u << 10;
// Longest entry hash of any known algorithm (SHA-512, SHA3-512).
constexpr std::size_t kLongestEntryHash = 64;
// Zero buffer of void entries: large voids are hashed and written piecewise.
constexpr std::size_t kZeroPiece = 64u << 10;

const std::array<std::uint8_t, kZeroPiece>& zero_piece() {
  static const std::array<std::uint8_t, kZeroPiece> zeros{};
  return zeros;
}

}  // namespace

// mapping_ is built from the member read_handle_, as the parameter has been moved from by then.
// Members are initialised in declaration order, so read_handle_ has to be declared before
// mapping_.
AppendWriter::AppendWriter(std::filesystem::path path, core::FileOpener opener, const core::Clock& clock,
                           std::unique_ptr<core::File> write_handle, std::unique_ptr<core::File> read_handle,
                           FileHeader header, int slot, std::uint64_t append_offset)
    : db_path_(std::move(path)),
      opener_(std::move(opener)),
      clock_(&clock),
      write_handle_(std::move(write_handle)),
      read_handle_(std::move(read_handle)),
      header_(std::move(header)),
      header_slot_(slot),
      append_offset_(append_offset),
      mapping_(std::make_unique<FileMapping>(*read_handle_)) {}

// Defined here because destroying the unique_ptr needs the complete FileMapping, which
// file_mapping.h provides.
AppendWriter::~AppendWriter() = default;

core::Result<std::unique_ptr<AppendWriter>> AppendWriter::open(const std::filesystem::path& path,
                                                               const core::FileOpener& opener,
                                                               const core::Clock& clock) {
  auto write_handle = ZARN_TRY(opener(path, core::OpenMode::ReadWrite));
  auto [header, slot] = ZARN_TRY(FileHeader::read_from(*write_handle));
  auto read_handle = ZARN_TRY(opener(path, core::OpenMode::ReadOnly));
  // Becomes the append offset, so new entries go behind everything the file already holds.
  const std::uint64_t length = ZARN_TRY(write_handle->size());
  std::unique_ptr<AppendWriter> w(new AppendWriter(path, opener, clock, std::move(write_handle),
                                                   std::move(read_handle), std::move(header), slot, length));
  // An entry with the header's updated_at exists; later ones must sort after it.
  w->last_timestamp_ = w->header_.updated_at;
  return w;
}

// The header is written before the read handle is opened. The first append goes right behind the
// header area, at kHeaderAreaSize, and the next header write goes to slot 0.
core::Result<std::unique_ptr<AppendWriter>> AppendWriter::create(const std::filesystem::path& path,
                                                                 const core::FileOpener& opener,
                                                                 const core::Clock& clock) {
  auto write_handle = ZARN_TRY(opener(path, core::OpenMode::CreateNew));
  FileHeader header = FileHeader::make_new(kBlake3HashAlgorithm, clock.now_ms());
  ZARN_TRY(FileHeader::write_initial(*write_handle, header));
  auto read_handle = ZARN_TRY(opener(path, core::OpenMode::ReadOnly));
  return std::unique_ptr<AppendWriter>(new AppendWriter(path, opener, clock, std::move(write_handle),
                                                        std::move(read_handle), std::move(header), 0,
                                                        kHeaderAreaSize));
}

std::uint64_t AppendWriter::next_timestamp() {
  // Strictly increasing, also for appends: offsets alone do not order versions
  // once entries are written into free ranges or relocated by a block growth.
  const std::uint64_t now = clock_->now_ms();
  // With last_timestamp_ at 1000, a clock at 990 or 1000 gives 1001 and a clock at 1005 gives
  // 1005. Nothing is recorded here: until note_timestamp is called, a second call can return the
  // same value.
  return now > last_timestamp_ ? now : last_timestamp_ + 1;
}

void AppendWriter::note_timestamp(std::uint64_t ts) {
  last_timestamp_ = std::max(last_timestamp_, ts);
  // The header's updated_at is the floor the next writer starts from, so it
  // covers entries written into free ranges too.
  header_.updated_at = std::max(header_.updated_at, ts);
}

namespace {
// Larger than kCoalesceLimit, so a value of this size is sure to reach the branch of write_entry
// that writes it separately, where the hint is handled.
constexpr std::size_t kWritebackHintBytes = 128 * 1024;
}  // namespace

// Leaves append_offset_ and entry_count alone; moving them after a success is up to the caller.
// For values of at least kWritebackHintBytes it fills in `hint`, or starts the writeback itself if
// there is none. For smaller values `hint` is not touched, so it must come in with a defined
// content.
core::Result<std::pair<std::uint32_t, std::uint64_t>> AppendWriter::write_entry(
    const core::Hash* precomputed, std::uint64_t offset, std::uint8_t entry_type, core::ByteView key, core::ByteView value, std::uint8_t flags,
    std::uint8_t compression, std::uint32_t padded_length, WritebackRange* hint) {
  const std::uint16_t algorithm = header_.hash_algorithm;
  // The algorithm is refused before the lengths, as computing the hash would;
  // the lengths are checked before the (possibly long) hash is computed.
  if (algorithm != kBlake3HashAlgorithm) return core::fail(core::EngineError::invalid_hash_algorithm(algorithm));
  if (key.size() > kMaxKeyLength)
    return core::fail(core::EngineError::invalid_input(
        fmt::format("key length {} exceeds maximum {} bytes", key.size(), kMaxKeyLength)));
  if (value.size() > kMaxValueLength)
    return core::fail(core::EngineError::invalid_input(
        fmt::format("value length {} exceeds maximum {} bytes", value.size(), kMaxValueLength)));

  // A digest passed in is stored as it is, without being compared with key and value; a wrong one
  // shows only when a read verifies the entry.
  core::Hash digest = precomputed ? *precomputed : ZARN_TRY(compute_entry_hash(entry_type, key, value, algorithm));
  const std::uint64_t natural = entry_header_size() + key.size() + value.size();
  // An entry in a free range may be longer than its contents: 300 natural bytes with a
  // padded_length of 512 give a total_length of 512, and the last 212 bytes keep what the file had
  // there. A padded_length below the natural size has no effect.
  const std::uint64_t total = std::max<std::uint64_t>(natural, padded_length);
  if (total > UINT32_MAX)
    return core::fail(core::EngineError::invalid_input(
        fmt::format("entry of {} bytes exceeds the largest entry length {}", total, UINT32_MAX)));

  EntryHeader h;
  h.entry_type = entry_type;
  h.flags = flags;
  h.hash_algorithm = algorithm;
  h.compression = compression;
  h.key_length = static_cast<std::uint32_t>(key.size());
  h.value_length = static_cast<std::uint32_t>(value.size());
  h.timestamp = next_timestamp();
  h.total_length = static_cast<std::uint32_t>(total);
  h.entry_hash.assign(digest.begin(), digest.end());

  scratch_.clear();
  h.serialize_into(scratch_);
  // Computed while scratch_ holds the header alone; after the key is added below, its length would
  // count twice.
  const std::uint64_t value_at = offset + scratch_.size() + key.size();
  if (key.size() + value.size() <= kCoalesceLimit) {
    scratch_.insert(scratch_.end(), key.begin(), key.end());
    scratch_.insert(scratch_.end(), value.begin(), value.end());
    ZARN_TRY(write_handle_->write_all_at(scratch_, offset));
  } else {
    scratch_.insert(scratch_.end(), key.begin(), key.end());
    ZARN_TRY(write_handle_->write_all_at(scratch_, offset));
    ZARN_TRY(write_handle_->write_all_at(value, value_at));
    // Large values (chunks) go to storage while writing goes on, instead of
    // all at the next index flush's sync, which holds the writer lock.
    if (value.size() >= kWritebackHintBytes) {
      // scratch_ holds header and key at this point, so the range covers the entry without its
      // padding.
      const WritebackRange range{offset, scratch_.size() + value.size()};
      if (hint != nullptr) {
        *hint = range;
      } else {
        start_writeback(range);
      }
    }
  }
  note_timestamp(h.timestamp);
  return std::pair{h.total_length, h.timestamp};
}

// Returns offset and length of each entry in the order given. If a later entry is refused or a
// write fails, groups already written stay in the log and in entry_count, while the entries still
// gathered are dropped.
core::Result<std::vector<std::pair<std::uint64_t, std::uint32_t>>> AppendWriter::append_entries(
    std::span<const BatchEntry> entries) {
  const std::uint16_t algorithm = header_.hash_algorithm;
  if (algorithm != kBlake3HashAlgorithm) return core::fail(core::EngineError::invalid_hash_algorithm(algorithm));
  std::vector<std::pair<std::uint64_t, std::uint32_t>> placed;
  placed.reserve(entries.size());
  scratch_.clear();
  std::size_t gathered = 0;  // entries in scratch_
  // Writes what is gathered; its entries count as appended once written.
  auto write_gathered = [&]() -> core::Status {
    if (gathered == 0) return {};
    // append_offset_ moves only after the write has succeeded, so after a failure the next append
    // starts at the same place, over whatever part was written.
    ZARN_TRY(write_handle_->write_all_at(scratch_, append_offset_));
    append_offset_ += scratch_.size();
    mapping_->note_size(append_offset_);
    header_.entry_count += gathered;
    scratch_.clear();
    gathered = 0;
    return {};
  };
  for (const BatchEntry& e : entries) {
    if (e.key.size() > kMaxKeyLength)
      return core::fail(core::EngineError::invalid_input(
          fmt::format("key length {} exceeds maximum {} bytes", e.key.size(), kMaxKeyLength)));
    if (e.value.size() > kMaxValueLength)
      return core::fail(core::EngineError::invalid_input(
          fmt::format("value length {} exceeds maximum {} bytes", e.value.size(), kMaxValueLength)));
    const std::uint64_t total = entry_header_size() + e.key.size() + e.value.size();
    if (total > UINT32_MAX)
      return core::fail(core::EngineError::invalid_input(
          fmt::format("entry of {} bytes exceeds the largest entry length {}", total, UINT32_MAX)));
    // Headers count here too. Of entries with 40, 20 and 10 KiB the first two are gathered to 60
    // KiB; the third would make 70, so they are written first. An entry above the limit enters an
    // empty scratch_ and is written by itself.
    if (gathered > 0 && scratch_.size() + total > kCoalesceLimit) ZARN_TRY(write_gathered());
    EntryHeader h;
    // A hash of the digest's length is used as given; with any other length, such as an empty one,
    // it is computed.
    if (e.entry_hash.size() == core::Hash{}.size()) {
      h.entry_hash = e.entry_hash;
    } else {
      core::Hash digest = ZARN_TRY(compute_entry_hash(e.entry_type, e.key, e.value, algorithm));
      h.entry_hash.assign(digest.begin(), digest.end());
    }
    h.entry_type = e.entry_type;
    h.flags = e.flags;
    h.hash_algorithm = algorithm;
    h.compression = e.compression;
    h.key_length = static_cast<std::uint32_t>(e.key.size());
    h.value_length = static_cast<std::uint32_t>(e.value.size());
    h.timestamp = next_timestamp();
    h.total_length = static_cast<std::uint32_t>(total);
    // Noted before the entry is written, unlike in write_entry: the next entry of the batch needs
    // a later timestamp while this one still waits in scratch_.
    note_timestamp(h.timestamp);
    // Has to come after the possible write above and before serialize_into. With append_offset_ at
    // 1000, entries of 300 and 200 bytes are placed at 1000 and 1300; writing them moves
    // append_offset_ to 1500, where the next one goes.
    placed.emplace_back(append_offset_ + scratch_.size(), h.total_length);
    h.serialize_into(scratch_);
    scratch_.insert(scratch_.end(), e.key.begin(), e.key.end());
    scratch_.insert(scratch_.end(), e.value.begin(), e.value.end());
    ++gathered;
  }
  ZARN_TRY(write_gathered());
  return placed;
}

core::Result<std::pair<std::uint64_t, std::uint32_t>> AppendWriter::append_entry(std::uint8_t entry_type,
                                                                                core::ByteView key,
                                                                                core::ByteView value,
                                                                                std::uint8_t flags,
                                                                                std::uint8_t compression,
                                                                                const core::Hash* digest,
                                                                                WritebackRange* hint) {
  const std::uint64_t offset = append_offset_;
  auto [total, timestamp] = ZARN_TRY(write_entry(digest, offset, entry_type, key, value, flags, compression, 0, hint));
  append_offset_ += total;
  mapping_->note_size(append_offset_);
  header_.entry_count += 1;
  (void)timestamp;
  return std::pair{offset, total};
}

core::Result<std::uint32_t> AppendWriter::write_into_void(std::uint64_t offset, std::uint8_t entry_type,
                                                          core::ByteView key, core::ByteView value,
                                                          std::uint8_t flags, std::uint8_t compression,
                                                          std::uint32_t padded_length, const core::Hash* digest,
                                                          WritebackRange* hint) {
  // The entry replaces bytes inside the log, so append_offset_ and entry_count stay as they are.
  // The caller has to pick a range that holds the larger of the natural length and padded_length.
  auto [total, timestamp] =
      ZARN_TRY(write_entry(digest, offset, entry_type, key, value, flags, compression, padded_length, hint));
  (void)timestamp;
  return total;
}

// Covers exactly `size` bytes with one void entry: the header, then zeros as the value. A size
// equal to the header gives an empty value; a smaller one is an error, as no header fits.
core::Status AppendWriter::write_void_entry(std::uint64_t offset, std::uint32_t size) {
  const std::size_t hsize = entry_header_size();
  if (size < hsize)
    return core::fail(core::EngineError::corrupt(
        offset, fmt::format("Void size {} is smaller than minimum entry size {}", size, hsize)));
  const std::uint32_t value_length = size - static_cast<std::uint32_t>(hsize);
  // Up to 64 KiB the value stays within kCoalesceLimit, so write_entry puts out header and zeros
  // in one write.
  if (value_length <= kZeroPiece) {
    auto total = ZARN_TRY(write_into_void(offset, code_of(EntryType::Void), {},
                                          core::ByteView(zero_piece().data(), value_length)));
    (void)total;
    return {};
  }
  // A large void: hash and write its zero value piecewise.
  if (header_.hash_algorithm != kBlake3HashAlgorithm)
    return core::fail(core::EngineError::invalid_hash_algorithm(header_.hash_algorithm));
  core::Blake3Hasher hasher;
  const std::uint8_t type = code_of(EntryType::Void);
  // Has to give the digest that verification computes for the whole entry. The key is empty, so
  // the zeros follow the type byte directly.
  hasher.update(core::ByteView(&type, 1));
  // A value of 150000 bytes is taken in pieces of 65536, 65536 and 18928; the write loop below
  // cuts it the same way.
  for (std::uint32_t left = value_length; left > 0;) {
    const std::uint32_t n = std::min<std::uint32_t>(left, kZeroPiece);
    hasher.update(core::ByteView(zero_piece().data(), n));
    left -= n;
  }
  const core::Hash digest = hasher.finalize();
  EntryHeader h;
  h.entry_type = type;
  h.hash_algorithm = header_.hash_algorithm;
  h.value_length = value_length;
  h.timestamp = next_timestamp();
  h.total_length = size;
  h.entry_hash.assign(digest.begin(), digest.end());
  // Zeros first, the header last: a torn write leaves no header over a
  // half-written value.
  for (std::uint64_t done = 0; done < value_length;) {
    const std::uint64_t n = std::min<std::uint64_t>(value_length - done, kZeroPiece);
    ZARN_TRY(write_handle_->write_all_at(core::ByteView(zero_piece().data(), n), offset + hsize + done));
    done += n;
  }
  ZARN_TRY(write_handle_->write_all_at(h.serialize(), offset));
  note_timestamp(h.timestamp);
  return {};
}

core::Status AppendWriter::write_void_entry_synced(std::uint64_t offset, std::uint32_t size) {
  ZARN_TRY(write_void_entry(offset, size));
  return sync();
}

namespace {

// is_hash_failure recognises these errors by this text, so their message has to keep starting with
// it.
constexpr std::string_view kHashFailure = "Hash verification failed for entry at offset ";

core::EngineError hash_failure(std::uint64_t offset) {
  return core::EngineError::corrupt(offset, fmt::format("{}{}. Data may be corrupt.", kHashFailure, offset));
}

// The checks of the fixed part shared by every read: a known hash algorithm and
// a total_length that holds the header. Returns the header size.
core::Result<std::size_t> check_fixed(const std::uint8_t* fixed, std::uint64_t offset) {
  // The algorithm is checked first because the header's length depends on it. The length check
  // after it is what lets callers compute total - hsize without wrapping.
  const std::uint16_t algorithm = core::load_u16le(fixed + kEntryHashAlgorithmOffset);
  const std::uint32_t total = core::load_u32le(fixed + kEntryTotalLengthOffset);
  if (!is_known_hash_algorithm(algorithm)) return core::fail(core::EngineError::invalid_hash_algorithm(algorithm));
  const std::size_t hsize = storage::entry_header_size(algorithm);
  if (total < hsize)
    return core::fail(core::EngineError::corrupt(
        offset, fmt::format("total_length ({}) is smaller than the entry header ({})", total, hsize)));
  return hsize;
}

// Decodes a whole entry from `bytes` (exactly its total_length long). The
// bytes may be a shared mapping that a writer changes meanwhile: the header is
// copied first and every length is checked against that copy, so the worst a
// concurrent change can do is garble the copied key or value.
core::Result<StoredEntry> decode_entry(core::ByteView bytes, std::uint64_t offset, bool verify) {
  // `bytes` must hold at least the fixed part, which read_entry_at makes sure of before each call.
  std::array<std::uint8_t, kEntryFixedSize + kLongestEntryHash> head;
  std::memcpy(head.data(), bytes.data(), kEntryFixedSize);
  if (core::load_u32le(head.data() + kEntryTotalLengthOffset) != bytes.size())
    return core::fail(core::EngineError::corrupt(offset, fmt::format("entry at offset {} changed while read", offset)));
  const std::size_t hsize = ZARN_TRY(check_fixed(head.data(), offset));
  if (hsize > head.size())
    return core::fail(core::EngineError::corrupt(offset, fmt::format("entry header of {} bytes", hsize)));
  // Stays in bounds on both sides: check_fixed has held hsize against total_length, which equals
  // bytes.size(), and the test above holds it against head.
  std::memcpy(head.data() + kEntryFixedSize, bytes.data() + kEntryFixedSize, hsize - kEntryFixedSize);

  StoredEntry out;
  std::size_t cursor = 0;
  out.header = ZARN_TRY(EntryHeader::parse(core::ByteView(head.data(), hsize), cursor));
  const EntryHeader& h = out.header;
  const std::uint64_t total = bytes.size();
  // Added in 64 bits, as the sum of two 32-bit lengths can wrap. A smaller sum is accepted: the
  // rest is the padding of an entry written into a larger range, and it is not returned.
  if (std::uint64_t(h.key_length) + h.value_length > total - hsize)
    return core::fail(core::EngineError::corrupt(
        offset, fmt::format("key_length ({}) + value_length ({}) exceeds total_length ({}) minus header ({})",
                            h.key_length, h.value_length, total, hsize)));
  const std::uint8_t* key = bytes.data() + hsize;
  out.key.assign(key, key + h.key_length);
  out.value.assign(key + h.key_length, key + h.key_length + h.value_length);
  if (verify && !h.verify(out.key, out.value)) return core::fail(hash_failure(offset));
  return out;
}

}  // namespace

// Tries the mapping, then one read of the expected length if that is at most 64 KiB, then a read
// that learns the length from the header. An expected length of 0, or any below the fixed part,
// goes straight to the last. The first two take an entry only if its header gives the same length,
// so a wrong expectation merely costs time.
core::Result<StoredEntry> AppendWriter::read_entry_at(std::uint64_t offset, bool verify,
                                                      std::uint32_t expected_total_length) const {
  if (expected_total_length >= kEntryFixedSize) {
    // Inside the written log the mapping holds the bytes; a length that does
    // not match the header goes the slow way, which reports the header's.
    const std::uint8_t* mapped = mapping_->view(offset, expected_total_length, append_offset_);
    if (mapped && core::load_u32le(mapped + kEntryTotalLengthOffset) == expected_total_length)
      return decode_entry(core::ByteView(mapped, expected_total_length), offset, verify);
  }

  core::File& file = *read_handle_;
  core::Bytes buf;
  if (expected_total_length >= kEntryFixedSize && expected_total_length <= kDirectValueRead) {
    // One read of the length the index gives; the header then confirms it.
    buf.resize(expected_total_length);
    std::size_t got = 0;
    // read_at may return fewer bytes than asked for. An error or the end of the file just ends the
    // loop, and the slow way below is left to report it.
    while (got < buf.size()) {
      auto n = file.read_at(core::MutableByteView(buf).subspan(got), offset + got);
      if (!n || *n == 0) break;
      got += *n;
    }
    if (got == buf.size() && core::load_u32le(buf.data() + kEntryTotalLengthOffset) == expected_total_length)
      return decode_entry(buf, offset, verify);
  }

  std::array<std::uint8_t, kEntryFixedSize> fixed;
  ZARN_TRY(file.read_exact_at(fixed, offset));
  const std::size_t hsize = ZARN_TRY(check_fixed(fixed.data(), offset));
  const std::uint32_t total = core::load_u32le(fixed.data() + kEntryTotalLengthOffset);
  const std::uint32_t key_length = core::load_u32le(fixed.data() + kEntryKeyLengthOffset);
  const std::uint32_t value_length = core::load_u32le(fixed.data() + kEntryValueLengthOffset);
  // Lengths that do not fit skip this branch and go on to decode_entry, which reports them.
  // Padding behind the value is not read here.
  if (value_length > kDirectValueRead && std::uint64_t(key_length) + value_length <= total - hsize) {
    // Header and key in one read, the large value straight into its own buffer.
    buf.resize(hsize + key_length);
    ZARN_TRY(file.read_exact_at(buf, offset));
    StoredEntry out;
    std::size_t cursor = 0;
    out.header = ZARN_TRY(EntryHeader::parse(buf, cursor));
    out.key.assign(buf.begin() + hsize, buf.end());
    out.value.resize(value_length);
    ZARN_TRY(file.read_exact_at(out.value, offset + hsize + key_length));
    if (verify && !out.header.verify(out.key, out.value)) return core::fail(hash_failure(offset));
    return out;
  }
  buf.resize(total);
  ZARN_TRY(file.read_exact_at(buf, offset));
  return decode_entry(buf, offset, verify);
}

// Copies front to back, reading each piece whole before writing it. Overlapping ranges come out
// right if `to` lies below `from`. If it lies above, they do so only when one piece holds the
// whole length, because a write would cover source bytes not yet read.
core::Status AppendWriter::copy_range(std::uint64_t from, std::uint64_t to, std::uint64_t length) {
  if (length == 0) return {};
  core::Bytes buf(static_cast<std::size_t>(std::min(length, kCopyChunkSize)));
  while (length > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min(length, kCopyChunkSize));
    core::MutableByteView piece(buf.data(), n);
    ZARN_TRY(write_handle_->read_exact_at(piece, from));
    ZARN_TRY(write_handle_->write_all_at(piece, to));
    from += n;
    to += n;
    length -= n;
  }
  return {};
}

// The slot write flushes before and after itself, so the header is durable
// when it returns: a synced update needs no further flush.
core::Status AppendWriter::write_header(FileHeader new_header) {
  // The sequence comes from header_, so an older copy of the header in the caller's hands cannot
  // set it back.
  new_header.write_sequence = header_.write_sequence;
  ZARN_TRY(FileHeader::write_to(*write_handle_, new_header, header_slot_));
  // Reached only if the write succeeded. After a failure header_ and the slot are unchanged, so
  // the next attempt goes to the same slot and the other one is left as it was.
  header_ = std::move(new_header);
  header_slot_ = 1 - header_slot_;
  return {};
}

core::Status AppendWriter::update_header(FileHeader new_header) { return write_header(std::move(new_header)); }

core::Status AppendWriter::update_header_synced(FileHeader new_header) { return write_header(std::move(new_header)); }

core::Status AppendWriter::sync() { return write_handle_->sync(); }

void AppendWriter::start_writeback(const WritebackRange& range) const {
  if (range.length > 0) write_handle_->start_writeback(range.offset, range.length);
}

// Changes the header in memory only; it reaches the file with a later header write.
void AppendWriter::stage_header(FileHeader header) {
  header.write_sequence = header_.write_sequence;
  header_ = std::move(header);
}

// Hands the header and its slot to the caller and moves on as if they were written: at sequence 7
// and slot 0 the caller gets 7 and 0, and the writer continues with 8 and 1. The copy must be made
// before those changes.
AppendWriter::HeaderWrite AppendWriter::begin_header_write() {
  HeaderWrite out{header_, header_slot_};
  header_.write_sequence += 1;
  header_slot_ = 1 - header_slot_;
  return out;
}

core::Result<EntryScanner> AppendWriter::open_scanner() const { return open_scanner(ScanOptions{}); }

core::Result<EntryScanner> AppendWriter::open_scanner(ScanOptions options) const {
  // The scanner gets a file handle of its own and shares none with the writer.
  auto file = ZARN_TRY(opener_(db_path_, core::OpenMode::ReadOnly));
  return EntryScanner::create(std::move(file), options);
}

// The kind alone is not enough, as entries with impossible lengths are reported as corrupt too.
bool is_hash_failure(const core::EngineError& error) {
  return error.is(core::EngineError::Kind::CorruptEntry) && error.text().starts_with(kHashFailure);
}

}  // namespace zarndb::storage
