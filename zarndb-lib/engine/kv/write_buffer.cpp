/*
 * Implements an append-only log of key records with an open-addressing index, and the buffer that
 * swaps in a new log when the current one is full. Each index cell holds the newest record of one
 * key, and older records hang off it through prev. Published views share the log, so the buffer
 * replaces a log instead of rewriting or emptying it. The writer must check for room before
 * appending.
 */
#include "zarndb-lib/engine/kv/write_buffer.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zarndb::kv {

namespace {
constexpr std::uint32_t kMinCapacity = 1024;
constexpr std::size_t kKeyBlockSize = 16 * 1024;
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace

// At least twice as many cells as records keeps empty cells available, which is what ends a probe.
// A capacity of 1024 gives 2048 cells, a shift of 53 and a mask of 2047.
WriteBufferLog::WriteBufferLog(std::uint32_t capacity) : capacity_(capacity) {
  std::uint64_t cells = std::bit_ceil(std::max<std::uint64_t>(16, std::uint64_t(capacity) * 2));
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(cells));
  mask_ = cells - 1;
  records_ = std::make_unique<Record[]>(capacity);
  cells_ = std::make_unique<std::atomic<std::uint32_t>[]>(cells);
  for (std::uint64_t i = 0; i < cells; ++i) cells_[i].store(kNone, std::memory_order_relaxed);
}

// Keys of 16 bytes or more are hashed by their first 16 bytes and length, so equal-length keys
// sharing that prefix start at the same cell and are told apart by the comparison in probe.
std::uint64_t WriteBufferLog::slot_of(core::ByteView key) const {
  std::uint64_t h;
  if (key.size() >= 16) {
    h = load64(key.data()) ^ (load64(key.data() + 8) * kGolden);
  } else {
    h = 0xcbf29ce484222325ull;  // FNV-1a for short keys
    for (std::uint8_t b : key) h = (h ^ b) * 0x100000001b3ull;
  }
  h = (h ^ key.size()) * kGolden;
  return h >> shift_;
}

std::uint64_t WriteBufferLog::probe(core::ByteView key) const {
  for (std::uint64_t i = slot_of(key);; i = (i + 1) & mask_) {
    std::uint32_t c = cells_[i].load(std::memory_order_acquire);
    if (c == kNone) return i;
    const Record& r = records_[c];
    if (r.key_len == key.size() && std::memcmp(r.key, key.data(), key.size()) == 0) return i;
  }
}

// Starts at the newest record and walks back. If a key has records 3 and 7 and count is 5, 7 is
// passed over and 3 is returned.
std::uint32_t WriteBufferLog::find(core::ByteView key, std::uint32_t count) const {
  std::uint32_t c = cells_[probe(key)].load(std::memory_order_acquire);
  // Records at or past `count` were appended after the asker's snapshot.
  while (c != kNone && c >= count) c = records_[c].prev;
  return c;
}

bool WriteBufferLog::is_newest(std::uint32_t index, std::uint32_t count) const {
  return find(records_[index].key_view(), count) == index;
}

const std::uint8_t* WriteBufferLog::store_key(core::ByteView key) {
  if (blocks_.empty() || block_used_ + key.size() > block_size_) {
    // A key longer than 16 KiB gets a block of its own size. Growing the vector moves only the
    // block pointers, so key pointers in records stay valid.
    block_size_ = std::max(kKeyBlockSize, key.size());
    blocks_.push_back(std::make_unique<std::uint8_t[]>(block_size_));
    block_used_ = 0;
  }
  std::uint8_t* p = blocks_.back().get() + block_used_;
  if (!key.empty()) std::memcpy(p, key.data(), key.size());
  block_used_ += key.size();
  return p;
}

bool WriteBufferLog::append(core::ByteView key, const KvLocation& location) {
  std::uint64_t cell = probe(key);
  // Relaxed is enough here because the single writer made every earlier store to this cell.
  std::uint32_t prev = cells_[cell].load(std::memory_order_relaxed);
  records_[size_] = Record{store_key(key), static_cast<std::uint32_t>(key.size()), prev, location};
  // Publishes the complete record to readers that find it through the cell.
  cells_[cell].store(size_, std::memory_order_release);
  ++size_;
  if (prev == kNone) ++distinct_;
  return prev == kNone;
}

WriteBuffer::WriteBuffer() : log_(std::make_shared<WriteBufferLog>(kMinCapacity)) {}

std::optional<KvLocation> WriteBuffer::find(core::ByteView key) const {
  std::uint32_t i = log_->find(key, log_->size());
  if (i == WriteBufferLog::kNone) return std::nullopt;
  return log_->record(i).location;
}

std::optional<KvEntry> WriteBuffer::get(core::ByteView key) const {
  auto loc = find(key);
  if (!loc) return std::nullopt;
  return loc->with_key(key);
}

bool WriteBuffer::put(core::ByteView key, const KvLocation& location) {
  if (log_->full()) grow();
  return log_->append(key, location);
}

void WriteBuffer::grow() {
  // Sized by distinct keys, not records: 1024 distinct keys give 2112, while 10 keys rewritten
  // many times stay at 1024 and are merely compacted.
  std::uint64_t want = std::max<std::uint64_t>(kMinCapacity, std::uint64_t(log_->distinct_keys()) * 2 + 64);
  auto next = std::make_shared<WriteBufferLog>(static_cast<std::uint32_t>(std::min<std::uint64_t>(want, 0xFFFFFFF0u)));
  for_each([&](const WriteBufferLog::Record& r) { next->append(r.key_view(), r.location); });
  log_ = std::move(next);  // views published so far keep the old log
}

void WriteBuffer::reserve(std::uint32_t records) {
  if (records <= log_->capacity()) return;
  auto next = std::make_shared<WriteBufferLog>(records);
  for_each([&](const WriteBufferLog::Record& r) { next->append(r.key_view(), r.location); });
  log_ = std::move(next);
}

// A fresh log leaves views of the old one intact.
void WriteBuffer::clear() { log_ = std::make_shared<WriteBufferLog>(kMinCapacity); }

std::vector<KvEntry> WriteBuffer::entries() const {
  std::vector<KvEntry> out;
  out.reserve(size());
  for_each([&](const WriteBufferLog::Record& r) { out.push_back(r.location.with_key(r.key_view())); });
  return out;
}

}  // namespace zarndb::kv
