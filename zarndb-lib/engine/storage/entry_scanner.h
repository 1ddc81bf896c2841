#pragma once
// Walks the entry log of a database file front to back without the index,
// verifying every entry's hash. Damaged entries are logged (target
// "zarndb::engine::entry_scanner") and stepped over; a header that does not
// parse makes the scanner search forward for the next intact header.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/file.h"
#include "zarndb-lib/engine/storage/entry_header.h"

namespace zarndb::storage {

// How far a resynchronisation searches for the next entry header by default.
inline constexpr std::uint64_t kResyncWindow = 1'048'576;

struct ScannedEntry {
  EntryHeader header;
  core::Bytes key;
  core::Bytes value;  // as stored (still compressed when the header says so)
  std::uint64_t offset = 0;  // first header byte
};

// An entry of a scan over memory: key and value are views into the scanned
// bytes, valid as long as those are.
struct ScannedView {
  EntryHeader header;
  core::ByteView key;
  core::ByteView value;  // as stored
  std::uint64_t offset = 0;
};

struct ScanOptions {
  // Also hand each damaged place to the caller as a CorruptEntry item.
  bool strict = false;
  // Scan to the file's end instead of the header's hot_tail_offset.
  bool to_eof = false;
  // Resynchronise over any distance up to the end of the scan range instead of
  // giving up after kResyncWindow bytes (the index rebuild wants every entry).
  bool unbounded_resync = false;
  // false: entries come back without their hash checked (the caller checks
  // entry_hash itself, e.g. on several threads); every other check stays.
  bool verify_hashes = true;
};

class EntryScanner {
 public:
  // Reads the file header of `file` (owned from now on) and places the scan
  // range: the log between the KV block and the hot tail (or the file end).
  [[nodiscard]] static core::Result<EntryScanner> create(std::unique_ptr<core::File> file,
                                                         ScanOptions options = {});
  // Scans [start, end) of `file`, whatever its header says.
  [[nodiscard]] static core::Result<EntryScanner> over_range(std::unique_ptr<core::File> file,
                                                             std::uint64_t start, std::uint64_t end,
                                                             ScanOptions options = {});
  // As over_range, on a file whose first `size` bytes are at `bytes` (a
  // mapping of it): reads copy nothing and next_view hands out views. The
  // bytes must outlive the scanner and stay unchanged while it runs.
  [[nodiscard]] static EntryScanner over_memory(const std::uint8_t* bytes, std::uint64_t size, std::uint64_t start,
                                                std::uint64_t end, ScanOptions options = {});

  EntryScanner(EntryScanner&&) noexcept;
  EntryScanner& operator=(EntryScanner&&) noexcept;
  EntryScanner(const EntryScanner&) = delete;
  EntryScanner& operator=(const EntryScanner&) = delete;
  ~EntryScanner();

  // nullopt = end of scan; else an entry or (strict mode, or a failed read of
  // the file) an error item. After an error item the scan may go on; it always
  // advances, and after a read failure that cannot be stepped over it ends.
  std::optional<core::Result<ScannedEntry>> next();
  // As next, filling `entry` and reusing its buffers (no allocation per entry
  // once they are large enough). nullopt = end of scan; an error = error item.
  std::optional<core::Status> next_into(ScannedEntry& entry);
  // As next_into, with key and value as views into the bytes: only for a
  // scanner made by over_memory.
  std::optional<core::Status> next_view(ScannedView& entry);

  // Byte ranges (offset, length) from which no entry could be read, in order.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& skipped() const { return skipped_; }
  std::uint64_t position() const { return position_; }
  std::uint64_t start() const { return start_; }
  std::uint64_t end() const { return end_; }

 private:
  struct Reader;
  EntryScanner(std::unique_ptr<Reader> reader, std::uint64_t start, std::uint64_t end, ScanOptions options);
  // The next entry whose header and lengths hold, its key and value placed by
  // `body` (part 0 the key, 1 the value); the hash is not checked yet.
  template <class Body>
  std::optional<core::Status> advance(EntryHeader& h, std::uint64_t& offset, Body&& body);
  // Whether the entry's hash holds (always, when hashes are not verified);
  // logs a failure. `failure` is the item to hand out for it in strict mode.
  bool hash_holds(const EntryHeader& h, core::ByteView key, core::ByteView value, std::uint64_t offset,
                  std::optional<core::Status>& failure) const;
  // Searches past a bad header at `off`; returns the error item to hand out
  // (strict) or nullopt; sets done_ when nothing is found.
  std::optional<core::Result<ScannedEntry>> resync(std::uint64_t off, const core::EngineError& why);

  std::unique_ptr<Reader> reader_;
  std::uint64_t start_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t end_ = 0;
  ScanOptions options_;
  bool done_ = false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> skipped_;
};

}  // namespace zarndb::storage
