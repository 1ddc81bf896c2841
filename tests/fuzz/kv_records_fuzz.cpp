// Feeds arbitrary bytes to the index's on-disk readers: bucket pages and the
// hot tail. Whatever parses must serialize back to an image that parses equal;
// entries built from the input must round-trip, and a built image with one
// byte flipped (anywhere in a page, in the checksummed header of a hot tail)
// or cut short must be refused.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/kv/hot_tail.h"
#include "zarndb-lib/engine/kv/kv_page.h"
#include "zarndb-lib/engine/kv/kv_stages.h"

namespace {

using namespace zarndb;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

class Cursor {
 public:
  explicit Cursor(core::ByteView in) : in_(in) {}
  bool empty() const { return pos_ >= in_.size(); }
  std::uint8_t u8() { return pos_ < in_.size() ? in_[pos_++] : 0; }
  std::uint64_t uint(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t(u8()) << (8 * i);
    return v;
  }
  core::ByteView rest() const { return pos_ < in_.size() ? in_.subspan(pos_) : core::ByteView(); }

 private:
  core::ByteView in_;
  std::size_t pos_ = 0;
};

std::vector<kv::KvEntry> entries_from(Cursor& in, std::size_t H, std::size_t most) {
  std::vector<kv::KvEntry> out;
  const std::size_t n = in.u8() % (most + 1);
  for (std::size_t i = 0; i < n && !in.empty(); ++i) {
    kv::KvEntry e;
    e.key.resize(H);
    for (auto& b : e.key) b = in.u8();
    e.type_flags = in.u8();
    e.offset = in.uint(8);
    e.total_length = static_cast<std::uint32_t>(in.uint(4));
    out.push_back(std::move(e));
  }
  return out;
}

void check_page_bytes(core::ByteView data, std::size_t H) {
  core::ByteView page = data.size() > kv::kv_page_size(H) ? data.first(kv::kv_page_size(H)) : data;
  auto parsed = kv::KvPage::parse(page, H);
  auto checked = kv::KvPage::check(page, H);
  check(parsed.has_value() == checked.has_value());
  if (!parsed) return;
  check(*checked == parsed->size());
  const core::Bytes again = kv::KvPage::serialize(*parsed, H);
  auto reparsed = kv::KvPage::parse(again, H);
  check(reparsed && *reparsed == *parsed);
}

void check_built_page(Cursor& in, std::size_t H) {
  std::vector<kv::KvEntry> entries = entries_from(in, H, kv::kPageCapacity);
  core::Bytes image = kv::KvPage::serialize(entries, H);
  check(image.size() == kv::kv_page_size(H));
  auto parsed = kv::KvPage::parse(image, H);
  check(parsed && *parsed == entries);
  // The checksum covers the whole page; the magic has no zero byte, so one
  // flip cannot make it the all-zero empty page either.
  const std::size_t at = static_cast<std::size_t>(in.uint(2)) % image.size();
  image[at] ^= in.u8() | 1;
  check(!kv::KvPage::parse(image, H));
}

void check_hot_tail_bytes(core::ByteView data, std::size_t H) {
  auto parsed = kv::HotTail::parse(data, H);
  if (!parsed) return;
  const core::Bytes again = kv::HotTail::serialize(*parsed, H);
  // Bytes after the records are ignored (and record marks are not read).
  check(again.size() <= data.size());
  auto reparsed = kv::HotTail::parse(again, H);
  check(reparsed && *reparsed == *parsed);
}

void check_built_hot_tail(Cursor& in, std::size_t H) {
  kv::HotTail tail;
  tail.writes = entries_from(in, H, 64);
  const std::size_t voids = in.u8() % 32;
  for (std::size_t i = 0; i < voids && !in.empty(); ++i)
    tail.voids.emplace_back(in.uint(8), static_cast<std::uint32_t>(in.uint(4)));
  core::Bytes image = kv::HotTail::serialize(tail, H);
  auto parsed = kv::HotTail::parse(image, H);
  check(parsed && *parsed == tail);
  // Cut short: the records the counts promise are missing.
  if (!image.empty()) check(!kv::HotTail::parse(core::ByteView(image).first(image.size() - 1), H));
  // A flipped header byte: the CRC covers the rest of the header.
  const std::size_t at = static_cast<std::size_t>(in.u8()) % kv::kHotTailHeaderSize;
  image[at] ^= in.u8() | 1;
  check(!kv::HotTail::parse(image, H));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  core::ByteView input(bytes, size);
  if (size == 0) return 0;
  const std::size_t H = (input[0] & 1) ? 64 : 32;
  core::ByteView rest = input.subspan(1);
  check_page_bytes(rest, H);
  check_hot_tail_bytes(rest, H);
  Cursor in(rest);
  check_built_page(in, H);
  check_built_hot_tail(in, H);
  return 0;
}
