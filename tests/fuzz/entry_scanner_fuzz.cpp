// Feeds arbitrary bytes as a database file to the header parsers, the entry
// header parser, the deletion record reader and the entry scanner.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "zarndb-lib/core/file.h"
#include "zarndb-lib/engine/storage/deletion_record.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/entry_scanner.h"
#include "zarndb-lib/engine/storage/file_header.h"
#include "zarndb-lib/logging/log.h"

namespace {

using namespace zarndb;

// A read-only file over shared bytes.
class MemoryFile final : public core::File {
 public:
  explicit MemoryFile(std::shared_ptr<const core::Bytes> data) : data_(std::move(data)) {}
  core::Result<std::size_t> read_at(core::MutableByteView buf, std::uint64_t offset) override {
    if (offset >= data_->size()) return std::size_t{0};
    const std::size_t n = std::min<std::uint64_t>(buf.size(), data_->size() - offset);
    std::memcpy(buf.data(), data_->data() + offset, n);
    return n;
  }
  core::Status write_all_at(core::ByteView, std::uint64_t) override {
    return core::fail(core::EngineError::io("read-only"));
  }
  core::Status sync() override { return {}; }
  core::Result<std::uint64_t> size() override { return std::uint64_t(data_->size()); }
  core::Status truncate(std::uint64_t) override { return core::fail(core::EngineError::io("read-only")); }
  core::Result<std::unique_ptr<core::File>> duplicate() override {
    return std::unique_ptr<core::File>(std::make_unique<MemoryFile>(data_));
  }

 private:
  std::shared_ptr<const core::Bytes> data_;
};

void scan(const std::shared_ptr<const core::Bytes>& data, storage::ScanOptions options) {
  auto scanner = storage::EntryScanner::create(std::make_unique<MemoryFile>(data), options);
  if (!scanner) return;
  std::uint64_t last = 0;
  // Every step advances: bounded by the bytes there are.
  for (std::size_t steps = 0; steps <= data->size() + 1; ++steps) {
    auto item = scanner->next();
    if (!item) return;
    if (*item) {
      const storage::ScannedEntry& e = **item;
      if (e.offset < last || e.key.size() != e.header.key_length || e.value.size() != e.header.value_length ||
          !e.header.verify(e.key, e.value))
        __builtin_trap();
      last = e.offset + 1;
      if (e.header.entry_type == static_cast<std::uint8_t>(storage::EntryType::DeletionRecord))
        (void)storage::DeletionRecord::deserialize(e.value, e.header.entry_version);
    }
  }
  __builtin_trap();  // the scan did not end
}

// Reads the fuzzer's bytes as building instructions.
class Cursor {
 public:
  explicit Cursor(core::ByteView in) : in_(in) {}
  bool empty() const { return pos_ >= in_.size(); }
  std::uint8_t u8() { return pos_ < in_.size() ? in_[pos_++] : 0; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(u8()) << (8 * i);
    return v;
  }
  core::Bytes take(std::size_t n) {
    core::Bytes out;
    while (n-- > 0) out.push_back(u8());
    return out;
  }

 private:
  core::ByteView in_;
  std::size_t pos_ = 0;
};

struct Built {
  std::shared_ptr<const core::Bytes> file;
  std::vector<std::uint64_t> entries;  // offsets of the intact entries written
  bool damaged = false;                // anything but intact entries in the log
};

// A valid header area followed by a log of intact entries, garbage, forged
// headers and flipped bytes, as the input dictates. Without damage the scan
// must return exactly the entries written.
Built build(Cursor& in) {
  Built b;
  core::Bytes file(storage::kHeaderAreaSize, 0);
  const std::uint8_t layout = in.u8();
  const std::uint64_t block = (layout & 1) ? 64u * (layout >> 4) : 0;
  file.resize(storage::kHeaderAreaSize + block, 0);
  for (int ops = 0; !in.empty() && ops < 64; ++ops) {
    const std::uint8_t op = in.u8();
    switch (op % 4) {
      case 0: {  // an intact entry, possibly padded
        storage::EntryHeader h;
        h.entry_type = std::uint8_t(1 + (op >> 2) % 8);
        h.flags = op >> 7;
        core::Bytes key = in.take(in.u8() % 40);
        core::Bytes value = in.take(std::size_t(in.u8()) * (1 + (op >> 5)));
        h.key_length = std::uint32_t(key.size());
        h.value_length = std::uint32_t(value.size());
        h.timestamp = ops;
        h.total_length = std::uint32_t(storage::entry_header_size(1) + key.size() + value.size() + (op & 0x40 ? 7 : 0));
        auto digest = *storage::compute_entry_hash(h.entry_type, key, value, 1);
        h.entry_hash.assign(digest.begin(), digest.end());
        b.entries.push_back(file.size());
        h.serialize_into(file);
        file.insert(file.end(), key.begin(), key.end());
        file.insert(file.end(), value.begin(), value.end());
        file.resize(b.entries.back() + h.total_length, 0);
        break;
      }
      case 1: {  // garbage
        core::Bytes junk = in.take(in.u8());
        file.insert(file.end(), junk.begin(), junk.end());
        b.damaged = true;
        break;
      }
      case 2: {  // a flipped byte anywhere behind the header area
        const std::uint32_t at = in.u32();
        const std::uint8_t x = in.u8();
        if (file.size() > storage::kHeaderAreaSize) {
          file[storage::kHeaderAreaSize + at % (file.size() - storage::kHeaderAreaSize)] ^= x;
          b.damaged = true;
        }
        break;
      }
      case 3: {  // a forged header with arbitrary lengths and no valid hash
        storage::EntryHeader h;
        h.entry_type = std::uint8_t(1 + (op >> 2) % 8);
        h.key_length = in.u32();
        h.value_length = in.u32();
        h.total_length = in.u32();
        h.entry_hash = in.take(32);
        h.serialize_into(file);
        b.damaged = true;
        break;
      }
    }
  }
  const std::uint64_t log_end = file.size();
  storage::FileHeader header = storage::FileHeader::make_new(1, 0);
  header.write_sequence = 1;
  header.kv_block_offset = block ? storage::kHeaderAreaSize : 0;
  header.kv_block_length = block;
  // The hot tail at the log's end, nowhere, or where the input says.
  header.hot_tail_offset = (layout & 2) ? log_end : (layout & 4) ? in.u32() : 0;
  core::Bytes slot = header.serialize();
  std::copy(slot.begin(), slot.end(), file.begin());
  if (header.hot_tail_offset != log_end && header.hot_tail_offset != 0) b.damaged = true;
  b.file = std::make_shared<const core::Bytes>(std::move(file));
  return b;
}

void check_structured(core::ByteView input) {
  Cursor in(input);
  const std::uint8_t mode = in.u8();
  Built b = build(in);
  const storage::ScanOptions options{.strict = (mode & 1) != 0, .to_eof = (mode & 2) != 0,
                                     .unbounded_resync = (mode & 4) != 0};
  scan(b.file, options);
  if (b.damaged) return;
  auto scanner = *storage::EntryScanner::create(std::make_unique<MemoryFile>(b.file), options);
  std::vector<std::uint64_t> seen;
  while (auto item = scanner.next()) {
    if (!*item) __builtin_trap();
    seen.push_back((*item)->offset);
  }
  if (seen != b.entries || !scanner.skipped().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::set_filter("error");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  core::ByteView input(bytes, size);
  if (size >= storage::kHeaderSlotSize) {
    if (auto h = storage::FileHeader::parse(input)) {
      // A parsed header serializes back to an image that parses to the same header.
      auto again = storage::FileHeader::parse(h->serialize());
      if (!again || !(*again == *h)) __builtin_trap();
    }
  }
  for (std::size_t cursor = 0; cursor < std::min<std::size_t>(size, 256); cursor += 31) {
    std::size_t c = cursor;
    if (auto h = storage::EntryHeader::parse(input, c)) {
      if (c != cursor + h->header_size()) __builtin_trap();
    } else if (c != cursor) {
      __builtin_trap();
    }
  }
  (void)storage::DeletionRecord::deserialize(input, 0);

  // Half the inputs describe a well-formed file to damage, so the scan gets past
  // the header's CRC; the rest are taken as the file itself.
  if (size > 0 && (bytes[0] & 0x80) != 0) {
    check_structured(input.subspan(1));
    return 0;
  }
  auto data = std::make_shared<const core::Bytes>(input.begin(), input.end());
  const std::uint8_t mode = size > 0 ? bytes[size - 1] : 0;
  scan(data, storage::ScanOptions{.strict = (mode & 1) != 0, .to_eof = (mode & 2) != 0,
                                  .unbounded_resync = (mode & 4) != 0});
  return 0;
}
