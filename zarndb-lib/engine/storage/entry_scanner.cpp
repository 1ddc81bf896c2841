/*
 * Steps through a byte range of entries, from a file through a read-ahead window or straight from
 * memory, and yields those that hold. The next functions share advance, which parses a header at
 * position_, checks its lengths, lets a callback place key and value, and moves position_ on by
 * total_length; the hash is checked after that. A header that cannot be used goes to resync, which
 * looks for a later one and moves position_ there or sets done_. Once done_ is set, further calls
 * return nullopt. Some of the places stepped over are collected in skipped_.
 */
#include "zarndb-lib/engine/storage/entry_scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "zarndb-lib/engine/storage/file_header.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {

namespace {

constexpr std::string_view kTarget = "zarndb::engine::entry_scanner";

// Read-ahead window: a scan reads the log in large pieces rather than three
// small reads per entry.
constexpr std::size_t kReadWindow = 1u << 20;
// Pieces at least this large bypass the window.
constexpr std::size_t kDirectRead = kReadWindow / 4;

// The magic's little-endian bytes; the search looks for its first byte.
constexpr std::uint8_t kMagicFirstByte = kEntryMagic & 0xFF;

// Gives the reason text for a key or value that could not be read. A short file gets one fixed
// wording, and an IoError its bare text in place of the full message.
std::string io_message(const core::EngineError& e) {
  if (e.is(core::EngineError::Kind::UnexpectedEof)) return "failed to fill whole buffer";
  if (e.is(core::EngineError::Kind::IoError)) return e.text();
  return e.message();
}

bool is_eof(const core::EngineError& e) { return e.is(core::EngineError::Kind::UnexpectedEof); }

}  // namespace

// Serves reads from one of two sources: memory when that pointer is set, otherwise file. The
// window holds the file bytes [window_offset, window_offset + window_length); its vector size is
// the capacity, which may be more than what was filled.
struct EntryScanner::Reader {
  std::unique_ptr<core::File> file;  // null over memory
  const std::uint8_t* memory = nullptr;  // the file's first known_size bytes, over memory
  core::Bytes window;
  std::uint64_t window_offset = 0;
  std::size_t window_length = 0;
  std::uint64_t known_size = 0;

  explicit Reader(std::unique_ptr<core::File> f) : file(std::move(f)) {}
  Reader(const std::uint8_t* bytes, std::uint64_t size) : memory(bytes), known_size(size) {}

  // Whether [off, off + n) lies inside the file (asking the file again when the
  // last known size is too small: the file may have grown).
  core::Result<bool> covers(std::uint64_t off, std::uint64_t n) {
    // Comparing n with the room left avoids the sum off + n, which could wrap. With known_size
    // 100, off 90 and n 20, 20 exceeds the 10 bytes left, so a file is asked for its size again.
    if (off <= known_size && n <= known_size - off) return true;
    if (memory != nullptr) return false;
    known_size = ZARN_TRY(file->size());
    return off <= known_size && n <= known_size - off;
  }

  // Over memory: the bytes [off, off + n), which covers() has confirmed.
  const std::uint8_t* at(std::uint64_t off) const { return memory + off; }

  // Small files get a small window.
  std::size_t window_capacity() const {
    // The first fill settles the capacity, and later growth of the file does not change it. A
    // 500-byte file gets 4096 bytes, a 100,000-byte file 100,000, and a file of several GiB 1 MiB.
    return window.empty() ? static_cast<std::size_t>(std::clamp<std::uint64_t>(known_size, 4096, kReadWindow))
                          : window.size();
  }

  core::Status fill(std::uint64_t off) {
    const std::size_t cap = window_capacity();
    if (window.size() != cap) window.resize(cap);
    window_offset = off;
    // Emptied before reading, so a failure cannot leave old bytes labelled with the new offset.
    window_length = 0;
    // read_at may return less than asked, so the loop goes on until the window is full or a read
    // of 0 marks the end of the file.
    while (window_length < cap) {
      auto n = file->read_at(core::MutableByteView(window.data() + window_length, cap - window_length),
                             off + window_length);
      if (!n) {
        window_length = 0;
        return core::fail(std::move(n).error());
      }
      if (*n == 0) break;
      window_length += *n;
    }
    return {};
  }

  // Exactly n bytes at off into dst; UnexpectedEof when the file ends first.
  core::Status read(std::uint64_t off, std::uint8_t* dst, std::size_t n) {
    if (n == 0) return {};
    if (memory != nullptr) {
      if (off > known_size || n > known_size - off) return core::fail(core::EngineError::unexpected_eof());
      std::memcpy(dst, memory + off, n);
      return {};
    }
    // A hit needs the whole piece inside the filled part. With a window at 1000 holding 4096
    // bytes, 96 bytes at 5000 fit exactly, while 97 miss and cause a refill starting at 5000.
    if (off >= window_offset && off - window_offset <= window_length && n <= window_length - (off - window_offset)) {
      std::memcpy(dst, window.data() + (off - window_offset), n);
      return {};
    }
    // A large value goes straight to the destination and leaves the window as it was. A piece
    // above the capacity must take this way too, as no refill could hold it.
    if (n >= kDirectRead || n > window_capacity()) {
      return file->read_exact_at(core::MutableByteView(dst, n), off);
    }
    ZARN_TRY(fill(off));
    if (n > window_length) return core::fail(core::EngineError::unexpected_eof());
    std::memcpy(dst, window.data(), n);
    return {};
  }

  // Up to n bytes at off; fewer only at the end of the file.
  core::Result<std::size_t> read_some(std::uint64_t off, std::uint8_t* dst, std::size_t n) {
    // Bypasses the window in both directions, so a search over long stretches does not replace its
    // contents.
    if (memory != nullptr) {
      if (off >= known_size) return std::size_t{0};
      const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(n, known_size - off));
      std::memcpy(dst, memory + off, got);
      return got;
    }
    std::size_t done = 0;
    while (done < n) {
      std::size_t got = ZARN_TRY(file->read_at(core::MutableByteView(dst + done, n - done), off + done));
      if (got == 0) break;
      done += got;
    }
    return done;
  }

  // Parses the header (fixed part and hash) at off into `out`, reusing the
  // capacity of its entry_hash. `out` is unspecified after a failure.
  core::Status header_into(std::uint64_t off, EntryHeader& out) {
    std::array<std::uint8_t, kEntryFixedSize + 64> buf;
    ZARN_TRY(read(off, buf.data(), kEntryFixedSize));
    EntryHeader h = ZARN_TRY(EntryHeader::parse_fixed(core::ByteView(buf.data(), kEntryFixedSize)));
    const std::size_t hlen = hash_length(h.hash_algorithm);
    ZARN_TRY(read(off + kEntryFixedSize, buf.data() + kEntryFixedSize, hlen));
    // parse_fixed leaves entry_hash empty, so the caller's old buffer is moved in first; assign
    // then reuses its capacity and a scan need not allocate a hash per entry.
    h.entry_hash = std::move(out.entry_hash);
    h.entry_hash.assign(buf.begin() + kEntryFixedSize, buf.begin() + kEntryFixedSize + hlen);
    out = std::move(h);
    return {};
  }

  core::Result<EntryHeader> header_at(std::uint64_t off) {
    EntryHeader h;
    ZARN_TRY(header_into(off, h));
    return h;
  }
};

namespace {

// Checks a parsed header further than the parser does, so that the scan always
// advances and never trusts absurd lengths: a total_length below the header
// size and lengths past their maxima count as a damaged header.
std::optional<core::EngineError> implausible(const EntryHeader& h, std::uint64_t off) {
  // This check must pass before advance subtracts the header size from total_length, which would
  // wrap otherwise. It also ensures progress: a BLAKE3 header takes 63 bytes, so a total_length of
  // 62 is refused and each step is at least 63.
  if (h.total_length < h.header_size())
    return core::EngineError::corrupt(
        off, fmt::format("total_length ({}) is smaller than the entry header ({})", h.total_length, h.header_size()));
  if (h.key_length > kMaxKeyLength)
    return core::EngineError::corrupt(
        off, fmt::format("key_length ({}) exceeds maximum {} bytes", h.key_length, kMaxKeyLength));
  if (h.value_length > kMaxValueLength)
    return core::EngineError::corrupt(
        off, fmt::format("value_length ({}) exceeds maximum {} bytes", h.value_length, kMaxValueLength));
  return std::nullopt;
}

}  // namespace

EntryScanner::EntryScanner(std::unique_ptr<Reader> reader, std::uint64_t start, std::uint64_t end,
                           ScanOptions options)
    : reader_(std::move(reader)),
      start_(start),
      position_(start),
      end_(end),
      options_(options) {}

// Defaulted here rather than in the header because unique_ptr needs the complete Reader type to
// destroy it.
EntryScanner::EntryScanner(EntryScanner&&) noexcept = default;
EntryScanner& EntryScanner::operator=(EntryScanner&&) noexcept = default;
EntryScanner::~EntryScanner() = default;

// Picks the range from where the KV block lies: a block away from the header area ends the log at
// its own offset, a block right behind the header area pushes the start past itself, and with no
// block the log starts at kHeaderAreaSize. Only the last two cases look at to_eof and the hot
// tail.
core::Result<EntryScanner> EntryScanner::create(std::unique_ptr<core::File> file, ScanOptions options) {
  auto [header, slot] = ZARN_TRY(FileHeader::read_from(*file));
  (void)slot;
  const std::uint64_t file_length = ZARN_TRY(file->size());
  const std::uint64_t kv_offset = header.kv_block_offset;
  const std::uint64_t kv_length = header.kv_block_length;
  const std::uint64_t hot_tail = header.hot_tail_offset;
  std::uint64_t start = kHeaderAreaSize;
  std::uint64_t end;
  if (kv_offset != 0 && kv_length != 0 && kv_offset != kHeaderAreaSize) {
    // The log lies in front of the block.
    end = kv_offset;
  } else if (kv_offset == kHeaderAreaSize && kv_length != 0) {
    start = kHeaderAreaSize + kv_length;
    if (start < kv_length) start = file_length;  // a block length that wraps: nothing to scan
    // A hot tail at or before the start cannot end the log, so the file length is used instead.
    end = options.to_eof ? file_length : (hot_tail > start ? hot_tail : file_length);
  } else {
    end = options.to_eof ? file_length : (hot_tail != 0 ? hot_tail : file_length);
  }
  return over_range(std::move(file), start, end, options);
}

core::Result<EntryScanner> EntryScanner::over_range(std::unique_ptr<core::File> file, std::uint64_t start,
                                                    std::uint64_t end, ScanOptions options) {
  EntryScanner s(std::make_unique<Reader>(std::move(file)), start, end, options);
  // Set before the first read because the window capacity is derived from it; left at 0, it would
  // give even a large file a 4096-byte window.
  s.reader_->known_size = ZARN_TRY(s.reader_->file->size());
  return s;
}

EntryScanner EntryScanner::over_memory(const std::uint8_t* bytes, std::uint64_t size, std::uint64_t start,
                                       std::uint64_t end, ScanOptions options) {
  return EntryScanner(std::make_unique<Reader>(bytes, size), start, end, options);
}

std::optional<core::Result<ScannedEntry>> EntryScanner::next() {
  ScannedEntry entry;
  auto item = next_into(entry);
  if (!item) return std::nullopt;
  if (!*item) return core::Result<ScannedEntry>(core::fail(std::move(*item).error()));
  return core::Result<ScannedEntry>(std::move(entry));
}

// Returns nullopt at the end, an error as an item to hand out, or success with the header and
// offset filled in. position_ has already moved past an entry when it is returned, so a caller
// that rejects the hash can simply call again.
template <class Body>
std::optional<core::Status> EntryScanner::advance(EntryHeader& h, std::uint64_t& entry_offset, Body&& body) {
  using Item = core::Status;
  while (!done_) {
    const std::uint64_t off = position_;
    // end_ limits where an entry may begin. Its key and value are checked against the file's size,
    // not against end_.
    if (off >= end_) {
      done_ = true;
      return std::nullopt;
    }

    auto parsed = reader_->header_into(off, h);
    if (!parsed) {
      const core::EngineError& e = parsed.error();
      if (is_eof(e)) {
        done_ = true;  // the file ends inside the header
        return std::nullopt;
      }
      // Handed out even without strict, since the caller could not otherwise tell a failed read
      // from a normal end.
      if (e.is(core::EngineError::Kind::IoError)) {
        // The file cannot be read here: the rest of the scan is unknown.
        done_ = true;
        return Item(core::fail(e));
      }
      logging::warn(kTarget, fmt::format("Corrupt entry header at offset {}: {}. Scanning for next valid entry...",
                                         off, e.message()));
      // Without strict this yields no item; the loop then either parses at the position resync
      // found or stops because done_ was set.
      if (auto item = resync(off, e)) return Item(core::fail(std::move(*item).error()));
      continue;
    }
    if (auto bad = implausible(h, off)) {
      logging::warn(kTarget, fmt::format("Corrupt entry header at offset {}: {}. Scanning for next valid entry...",
                                         off, bad->message()));
      if (auto item = resync(off, *bad)) return Item(core::fail(std::move(*item).error()));
      continue;
    }

    const std::uint64_t hsize = h.header_size();
    const std::uint64_t body_length = std::uint64_t(h.key_length) + h.value_length;
    // Less than the room is padding and passes. With a 63-byte header, a 10-byte key and a
    // 100-byte value, a total_length of 173 fits exactly, while 172 leaves 109 for 110 bytes and
    // the entry is skipped.
    if (body_length > h.total_length - hsize) {
      logging::warn(kTarget, fmt::format("Corrupt entry at offset {}: key_length ({}) + value_length ({}) exceeds "
                                         "total_length ({}) minus header ({}). Skipping.",
                                         off, h.key_length, h.value_length, h.total_length, hsize));
      position_ = off + h.total_length;
      if (options_.strict)
        return Item(core::fail(core::EngineError::corrupt(
            off, fmt::format("Corrupt header: key_length ({}) + value_length ({}) exceeds total_length ({})",
                             h.key_length, h.value_length, h.total_length))));
      continue;
    }

    entry_offset = off;
    // Key, then value; each read fails as a whole when the file ends first
    // (checked before allocating, so a damaged length costs no memory).
    bool failed = false;
    const char* what = "key";
    std::string message;
    for (int part = 0; part < 2 && !failed; ++part) {
      // For an entry at 1000 with a 63-byte header and a 10-byte key, the key is at 1063 and the
      // value at 1073.
      const std::uint64_t at = off + hsize + (part == 0 ? 0 : h.key_length);
      const std::uint32_t len = part == 0 ? h.key_length : h.value_length;
      what = part == 0 ? "key" : "value";
      auto inside = reader_->covers(at, len);
      core::Status st = inside ? core::Status{} : core::Status(core::fail(inside.error()));
      if (st && !*inside) st = core::fail(core::EngineError::unexpected_eof());
      // Runs only once covers has confirmed the range; next_view depends on this, as it forms a
      // pointer without a check of its own.
      if (st) st = body(part, at, len);
      if (!st) {
        // A read failure ends the scan, while a body that reaches past the end of the file costs
        // only this entry.
        if (st.error().is(core::EngineError::Kind::IoError)) {
          done_ = true;
          return Item(core::fail(st.error()));
        }
        failed = true;
        message = io_message(st.error());
      }
    }
    if (failed) {
      logging::warn(kTarget, fmt::format("IO error reading {} at offset {}: {}. Skipping entry.", what, off, message));
      skipped_.emplace_back(off, h.total_length);
      position_ = off + h.total_length;
      if (options_.strict)
        return Item(core::fail(core::EngineError::corrupt(off, fmt::format("IO error reading {}: {}", what, message))));
      continue;
    }

    position_ = off + h.total_length;
    return Item{};
  }
  return std::nullopt;
}

// verify also returns false for algorithms that cannot be computed, so with verify_hashes on,
// entries with a code other than 1 are dropped here like damaged ones.
bool EntryScanner::hash_holds(const EntryHeader& h, core::ByteView key, core::ByteView value, std::uint64_t offset,
                              std::optional<core::Status>& failure) const {
  if (!options_.verify_hashes || h.verify(key, value)) return true;
  logging::warn(kTarget, fmt::format("Hash verification failed for entry at offset {}. Skipping.", offset));
  if (options_.strict) failure = core::Status(core::fail(core::EngineError::corrupt(offset, "Hash verification failed")));
  return false;
}

std::optional<core::Status> EntryScanner::next_into(ScannedEntry& entry) {
  // Goes round again only after a hash failure outside strict mode; an end or error from advance
  // is passed on as it is.
  for (;;) {
    auto item = advance(entry.header, entry.offset, [&](int part, std::uint64_t at, std::uint32_t len) {
      core::Bytes& dst = part == 0 ? entry.key : entry.value;
      dst.resize(len);
      return reader_->read(at, dst.data(), len);
    });
    if (!item || !*item) return item;
    std::optional<core::Status> failure;
    if (hash_holds(entry.header, entry.key, entry.value, entry.offset, failure)) return item;
    if (failure) return failure;
  }
}

// Key and value are views, but the header's hash is copied, so the header stays usable without the
// scanned bytes.
std::optional<core::Status> EntryScanner::next_view(ScannedView& entry) {
  for (;;) {
    auto item = advance(entry.header, entry.offset, [&](int part, std::uint64_t at, std::uint32_t len) {
      (part == 0 ? entry.key : entry.value) = core::ByteView(reader_->at(at), len);
      return core::Status{};
    });
    if (!item || !*item) return item;
    std::optional<core::Status> failure;
    if (hash_holds(entry.header, entry.key, entry.value, entry.offset, failure)) return item;
    if (failure) return failure;
  }
}

std::optional<core::Result<ScannedEntry>> EntryScanner::resync(std::uint64_t off, const core::EngineError& why) {
  // advance calls this only with off below end_, so the subtraction cannot wrap. For off 500 and
  // end_ 3,000,000, the default limit stops the search at 501 + 1,048,576 = 1,049,077.
  const std::uint64_t search_end =
      options_.unbounded_resync || end_ - (off + 1) <= kResyncWindow ? end_ : off + 1 + kResyncWindow;
  std::optional<std::uint64_t> found;
  core::Bytes buf;
  // Window by window; consecutive windows overlap by 3 bytes so a magic that
  // straddles a boundary is seen.
  std::uint64_t from = off + 1;
  while (!found && from < search_end && search_end - from >= 4) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(search_end - from, kResyncWindow));
    buf.resize(want);
    auto got = reader_->read_some(from, buf.data(), want);
    if (!got || *got < 4) break;
    const std::size_t count = *got;
    for (std::size_t k = 0; k + 4 <= count;) {
      // Only starts with four bytes left are searched, so the load below stays inside the buffer:
      // with count 10 and k 0, positions 0 to 6 are looked at, and a hit at 6 loads 6 to 9.
      const void* hit = std::memchr(buf.data() + k, kMagicFirstByte, count - 3 - k);
      if (hit == nullptr) break;
      k = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - buf.data());
      if (core::load_u32le(buf.data() + k) == kEntryMagic) {
        const std::uint64_t c = from + k;
        auto cand = reader_->header_at(c);
        // The magic can occur by chance inside a key or value, so a candidate must also parse,
        // have plausible lengths and end within the scan range. header_at may refill the reader's
        // window, but buf is separate and the search goes on undisturbed.
        if (cand && !implausible(*cand, c) && cand->total_length <= end_ - c) {
          found = c;
          break;
        }
      }
      ++k;
    }
    if (count < want) break;  // the file ended
    // count is at least 4 here, so each round advances. Under the default limit a full first
    // window from 501 leads to 1,049,074, three bytes before the limit, and the loop ends.
    from += count - 3;
  }

  if (!found) {
    logging::warn(kTarget, fmt::format("No valid entry found after offset {}. Stopping scan.", off));
    // The range recorded runs to end_, even when the search stopped at the limit before it.
    skipped_.emplace_back(off, end_ - off);
    done_ = true;
    return std::nullopt;
  }
  const std::uint64_t c = *found;
  logging::warn(kTarget, fmt::format("Found next valid entry at offset {} (skipped {} bytes from {})", c, c - off, off));
  skipped_.emplace_back(off, c - off);
  // Moved before the strict error is returned, so the next call resumes at the entry found instead
  // of meeting the same bad header.
  position_ = c;
  if (options_.strict)
    return core::Result<ScannedEntry>(core::fail(core::EngineError::corrupt(off, "Corrupt header: " + why.message())));
  return std::nullopt;
}

}  // namespace zarndb::storage
