#pragma once
// The only writer of the database file while the engine runs. Owns the end of
// the entry log, the copy of the current file header and its slot, and two
// handles on the file (one read-write, one read-only).
//
// No lock of its own: every operation except read_entry_at needs the engine's
// writer lock held exclusively; read_entry_at needs it at least shared and
// only reads (from a read-only mapping of the file when it can, else with
// positional reads), so readers run concurrently.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/file.h"
#include "zarndb-lib/engine/storage/entry_batch.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/entry_scanner.h"
#include "zarndb-lib/engine/storage/file_header.h"

namespace zarndb::storage {

class FileMapping;

// Largest piece copy_range moves at once.
inline constexpr std::uint64_t kCopyChunkSize = 64ull << 20;

// One entry read back: the header and the key and value as stored.
struct StoredEntry {
  EntryHeader header;
  core::Bytes key;
  core::Bytes value;
};

// A stretch of the log just written that storage may start writing out.
struct WritebackRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // 0: nothing to hint
};

class AppendWriter {
 public:
  // Opens an existing database: header from both slots, append position = file
  // length (the opener moves it to hot_tail_offset). `clock` must outlive the writer.
  [[nodiscard]] static core::Result<std::unique_ptr<AppendWriter>> open(
      const std::filesystem::path& path, const core::FileOpener& opener = core::default_file_opener(),
      const core::Clock& clock = core::system_clock());
  // Creates a new file (fails when it exists) with the initial header area
  // (hash algorithm 1); append position 512, slot 0 current.
  [[nodiscard]] static core::Result<std::unique_ptr<AppendWriter>> create(
      const std::filesystem::path& path, const core::FileOpener& opener = core::default_file_opener(),
      const core::Clock& clock = core::system_clock());

  AppendWriter(const AppendWriter&) = delete;
  AppendWriter& operator=(const AppendWriter&) = delete;
  ~AppendWriter();

  // Appends at the append position: (offset, total_length). Raises
  // header().entry_count and header().updated_at. Nothing is flushed.
  // `digest`, when given, is the entry hash the caller computed beforehand
  // (compute_entry_hash of the same type, key and value), so that long values
  // are not hashed under the caller's lock.
  // Long values are handed to storage right after they are written (a
  // writeback hint); with `hint` the range is put there instead, for the
  // caller to hint once its locks are released (start_writeback).
  // Appends entries (each value as stored, under its compression byte) back
  // to back, in as few writes as the gathering bound allows; returns each
  // one's (offset, total length). A failed write leaves the entries of the
  // writes before it appended.
  [[nodiscard]] core::Result<std::vector<std::pair<std::uint64_t, std::uint32_t>>> append_entries(
      std::span<const BatchEntry> entries);
  [[nodiscard]] core::Result<std::pair<std::uint64_t, std::uint32_t>> append_entry(
      std::uint8_t entry_type, core::ByteView key, core::ByteView value, std::uint8_t flags = 0,
      std::uint8_t compression = 0, const core::Hash* digest = nullptr, WritebackRange* hint = nullptr);
  // Writes one entry at `offset` inside a free range; returns its total_length.
  // With padded_length above the entry's natural length the entry claims that
  // many bytes (total_length = padded_length), so a remainder too small for a
  // void entry is not left as loose bytes. The caller guarantees the range is
  // large enough. Changes neither the append position nor the header copy.
  [[nodiscard]] core::Result<std::uint32_t> write_into_void(std::uint64_t offset, std::uint8_t entry_type,
                                                            core::ByteView key, core::ByteView value,
                                                            std::uint8_t flags = 0, std::uint8_t compression = 0,
                                                            std::uint32_t padded_length = 0,
                                                            const core::Hash* digest = nullptr,
                                                            WritebackRange* hint = nullptr);
  // Fills [offset, offset + size) with one void entry (empty key, zero value).
  // size < entry_header_size is CorruptEntry.
  [[nodiscard]] core::Status write_void_entry(std::uint64_t offset, std::uint32_t size);
  [[nodiscard]] core::Status write_void_entry_synced(std::uint64_t offset, std::uint32_t size);

  // Reads one entry through the read handle. With expected_total_length (the
  // index's length) the entry is copied out of the file mapping when it lies
  // inside the written log (below append_offset), else read in one positioned
  // read; without it the fixed header is read first. verify: check the entry
  // hash (CorruptEntry on mismatch).
  [[nodiscard]] core::Result<StoredEntry> read_entry_at(std::uint64_t offset, bool verify,
                                                        std::uint32_t expected_total_length = 0) const;

  // Copies `length` bytes from `from` to `to`, front to back, in pieces of at
  // most kCopyChunkSize; correct only when the target lies behind the unread
  // source. No flush.
  [[nodiscard]] core::Status copy_range(std::uint64_t from, std::uint64_t to, std::uint64_t length);

  // Writes new_header (with the current write sequence + 1) into the other slot
  // and adopts it. On failure the header copy and slot stay as they were.
  [[nodiscard]] core::Status update_header(FileHeader new_header);
  // As update_header (whose slot write already leaves the header durable).
  [[nodiscard]] core::Status update_header_synced(FileHeader new_header);
  [[nodiscard]] core::Status sync();
  // Asks storage to start writing a range out (errors are the next sync's).
  // Needs no lock: the handle stays for the writer's life.
  void start_writeback(const WritebackRange& range) const;

  // Adopts `header` as the current copy without writing it; a later header
  // write carries it to the file.
  void stage_header(FileHeader header);
  // A header write made without the caller's lock: the image and the slot it
  // replaces are fixed now, and the copy moves on as if the write were made.
  // The caller writes it with FileHeader::write_to and lets no other header
  // write start before that returns.
  struct HeaderWrite {
    FileHeader image;
    int current_slot = 0;
  };
  HeaderWrite begin_header_write();

  // A scanner over a new read-only handle on the file (not strict, not to EOF).
  [[nodiscard]] core::Result<EntryScanner> open_scanner() const;
  [[nodiscard]] core::Result<EntryScanner> open_scanner(ScanOptions options) const;

  const FileHeader& header() const { return header_; }
  int header_slot() const { return header_slot_; }
  std::uint64_t append_offset() const { return append_offset_; }
  void set_append_offset(std::uint64_t offset) { append_offset_ = offset; }
  const std::filesystem::path& db_path() const { return db_path_; }
  std::uint16_t hash_algorithm() const { return header_.hash_algorithm; }
  std::size_t entry_header_size() const { return storage::entry_header_size(header_.hash_algorithm); }
  core::File& write_handle() { return *write_handle_; }
  core::File& read_handle() const { return *read_handle_; }

  // Timestamps handed out are strictly increasing: max(now, last + 1), so the
  // version of a key with the greatest timestamp is the one written last. The
  // opener raises the floor to the newest timestamp found in the log after a
  // dirty start; header().updated_at follows every entry written.
  std::uint64_t last_timestamp() const { return last_timestamp_; }
  void raise_last_timestamp(std::uint64_t ts) { note_timestamp(ts); }

 private:
  AppendWriter(std::filesystem::path path, core::FileOpener opener, const core::Clock& clock,
               std::unique_ptr<core::File> write_handle, std::unique_ptr<core::File> read_handle,
               FileHeader header, int slot, std::uint64_t append_offset);
  // Serializes and writes one entry at `offset`; returns (total_length, timestamp).
  [[nodiscard]] core::Result<std::pair<std::uint32_t, std::uint64_t>> write_entry(
      const core::Hash* digest, std::uint64_t offset, std::uint8_t entry_type, core::ByteView key, core::ByteView value,
      std::uint8_t flags, std::uint8_t compression, std::uint32_t padded_length, WritebackRange* hint);
  std::uint64_t next_timestamp();
  void note_timestamp(std::uint64_t ts);
  [[nodiscard]] core::Status write_header(FileHeader new_header);

  std::filesystem::path db_path_;
  core::FileOpener opener_;
  const core::Clock* clock_;
  std::unique_ptr<core::File> write_handle_;
  std::unique_ptr<core::File> read_handle_;
  FileHeader header_;
  int header_slot_ = 0;
  std::uint64_t append_offset_ = 0;
  std::uint64_t last_timestamp_ = 0;
  core::Bytes scratch_;  // reused header/entry buffer of the write path
  // Entry reads without a system call; empty for files that cannot be mapped.
  std::unique_ptr<FileMapping> mapping_;
};

}  // namespace zarndb::storage
