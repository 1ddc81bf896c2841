// Storing entries (append and free-range reuse), deleting keys, and reading
// them back with and without verification.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>

#include "tests/engine/storage/engine_fixture.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {
namespace {

using namespace engine_testing;

// Offset of the first log entry, equal to the file size of a new database.
constexpr std::uint64_t kLogStart = 66048;
// Bytes in front of the key in each entry. An entry takes 63 + key + value bytes, so a 32-byte key
// with a 5-byte value takes 100.
constexpr std::uint32_t kHeaderSize = 63;

// Members are destroyed in reverse order, so engine_ goes before path_ and dir_. Dropping the
// engine shuts it down and writes to the file, which needs the directory to be there still.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("db.zarndb");
    engine_ = must(StorageEngine::create(path_));
    ASSERT_TRUE(engine_);
  }
  std::uint64_t log_end() const { return engine_->stats().file_size; }

  TempDir dir_;
  std::filesystem::path path_;
  std::shared_ptr<StorageEngine> engine_;
};

// The first entry starts at 66048 and the log then ends at 66048 + 63 + 32 + 5 = 66148. The write
// buffer depth of 1 shows that the read is answered while the index entry is still buffered.
TEST_F(StoreTest, AppendsAtTheLogEndAndReadsBack) {
  auto offset = engine_->store_entry(1, key_of("first"), bytes_of("hello"));
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset, kLogStart);
  EXPECT_EQ(log_end(), kLogStart + kHeaderSize + 32 + 5);
  auto e = engine_->get_entry(key_of("first"));
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->key, key_of("first"));
  EXPECT_EQ(text_of((*e)->value), "hello");
  EXPECT_EQ((*e)->header.entry_type, 1);
  EXPECT_EQ((*e)->header.total_length, kHeaderSize + 32 + 5);
  EXPECT_EQ(engine_->counters()->get(Counter::WriteBufferDepth), 1u);
}

// Nothing is overwritten in place. The second store appends a new entry at a higher offset and the
// index moves to it, which is why reads return "two".
TEST_F(StoreTest, StoringAKeyAgainReplacesWhatReadsReturn) {
  auto first = *engine_->store_entry(1, key_of("k"), bytes_of("one"));
  auto second = *engine_->store_entry(1, key_of("k"), bytes_of("two"));
  EXPECT_GT(second, first);
  EXPECT_EQ(text_of((*engine_->get_entry(key_of("k")))->value), "two");
  EXPECT_EQ(engine_->kv_get(key_of("k"))->offset, second);
}

// The result has two layers: the outer one says whether the read worked, the inner one whether the
// key exists. A missing key is therefore a success holding an empty optional, and callers must
// test both before using the entry.
TEST_F(StoreTest, AbsentKeysAreNotErrors) {
  auto e = engine_->get_entry(key_of("missing"));
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->has_value());
  EXPECT_FALSE(engine_->has_entry(key_of("missing")));
  EXPECT_FALSE(engine_->kv_get(key_of("missing")).has_value());
  EXPECT_FALSE(engine_->is_marked_deleted(key_of("missing")));
}

// Up to type 6 the kind is the type less one, but 7 maps to 7 and 8 to 9, so the kind cannot be
// computed by subtraction. Type 9 has no kind and is refused with InvalidEntryType.
TEST_F(StoreTest, EntryTypesMapToTheirKinds) {
  const std::array<std::pair<std::uint8_t, std::uint8_t>, 8> table = {
      {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {7, 7}, {8, 9}}};
  for (auto [type, kind] : table) {
    auto key = key_of("type" + std::to_string(type));
    ASSERT_TRUE(engine_->store_entry(type, key, bytes_of("v")));
    // The cast makes a failure print a number, since a uint8_t would be streamed as a character.
    EXPECT_EQ(engine_->kv_get(key)->type_flags, kind) << int(type);
  }
  auto bad = engine_->store_entry(9, key_of("nine"), bytes_of("v"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(core::EngineError::Kind::InvalidEntryType));
}

TEST_F(StoreTest, StoreWithKindAppendsAndIndexesUnderTheGivenKind) {
  engine_->begin_gc_tracking();
  ASSERT_TRUE(engine_->store_entry_with_kind(5, key_of("snap"), bytes_of("record"), 4));
  ASSERT_TRUE(engine_->store_entry(1, key_of("chunk"), bytes_of("data")));
  EXPECT_EQ(engine_->kv_get(key_of("snap"))->type_flags, 4);
  // Both write paths record their keys for the collector.
  KeySet tracked = engine_->drain_gc_tracked();
  // Draining hands over the recorded keys and empties the record, so a later drain reports just
  // the keys stored since.
  EXPECT_EQ(tracked.size(), 2u);
  EXPECT_TRUE(tracked.contains(key_of("chunk")));
  EXPECT_TRUE(tracked.contains(key_of("snap")));
  // Tracking stays on after a drain; end turns it off.
  ASSERT_TRUE(engine_->store_entry(1, key_of("later"), bytes_of("x")));
  EXPECT_TRUE(engine_->drain_gc_tracked().contains(key_of("later")));
  engine_->end_gc_tracking();
  ASSERT_TRUE(engine_->store_entry(1, key_of("untracked"), bytes_of("x")));
  EXPECT_TRUE(engine_->drain_gc_tracked().empty());
}

// One mapping of 2^30 + 1 readable zero bytes, never touched: the length tests
// must fail before anything is read or written.
class HugeBuffer {
 public:
  // MAP_NORESERVE and the untouched pages let a gigabyte be mapped without using that much memory.
  // mmap reports failure as MAP_FAILED, not null, so it is turned into nullptr here for the
  // destructor and the test to check.
  HugeBuffer() {
    void* p = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(p);
  }
  ~HugeBuffer() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), kSize);
  }
  // The view borrows the mapping and is valid only as long as this object lives.
  core::ByteView view() const { return {data_, kSize}; }
  // One byte over the limit of 1073741824, the smallest length that must be refused.
  static constexpr std::size_t kSize = (std::size_t(1) << 30) + 1;

 private:
  const std::uint8_t* data_;
};

// Each case must leave the log end, the file bytes and the write buffer as they were. In the last
// case both lengths are too long and the message names the key, which fixes the order of the two
// checks.
TEST_F(StoreTest, LengthLimitsFailBeforeAnythingIsWritten) {
  HugeBuffer huge;
  ASSERT_NE(huge.view().data(), nullptr);
  const auto before_end = log_end();
  const auto before_file = read_file(path_);
  struct Case {
    core::ByteView key, value;
    std::string message;
  };
  core::Bytes small = key_of("k");
  const Case cases[] = {
      {small, huge.view(), "Invalid input: value length 1073741825 exceeds maximum 1073741824 bytes"},
      {huge.view(), small, "Invalid input: key length 1073741825 exceeds maximum 1073741824 bytes"},
      {huge.view(), huge.view(), "Invalid input: key length 1073741825 exceeds maximum 1073741824 bytes"},
  };
  for (const Case& c : cases) {
    auto r = engine_->store_entry(1, c.key, c.value);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(core::EngineError::Kind::InvalidInput));
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(log_end(), before_end);
  EXPECT_EQ(read_file(path_), before_file);
  EXPECT_EQ(engine_->kv_status().write_buffer_size, 0u);
}

// Deleting flags the index entry and leaves the logged bytes alone. That is why the
// including-deleted read still finds the value, and why a second delete gives NotFound just as for
// a key never stored. Storing the key again clears the flag.
TEST_F(StoreTest, MarkDeletedHidesTheKeyFromLiveReadsOnly) {
  const auto key = key_of("doomed");
  EXPECT_FALSE(engine_->is_marked_deleted(key));
  auto never = engine_->mark_deleted(key);
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().is(core::EngineError::Kind::NotFound));
  EXPECT_EQ(never.error().text(), "Entry not found for hash: " + core::to_hex(key));

  ASSERT_TRUE(engine_->store_entry(1, key, bytes_of("bytes")));
  ASSERT_TRUE(engine_->mark_deleted(key));
  EXPECT_TRUE(engine_->is_marked_deleted(key));
  EXPECT_FALSE(engine_->has_entry(key));
  EXPECT_FALSE(engine_->kv_get(key));
  EXPECT_FALSE(engine_->get_entry(key)->has_value());
  EXPECT_FALSE(engine_->get_entry_verified(key)->has_value());
  auto including = engine_->get_entry_including_deleted(key);
  ASSERT_TRUE(including && *including);
  EXPECT_EQ(text_of((*including)->value), "bytes");
  // Unlike get_entry_verified, this read verifies the hash but pays no heed to the deletion flag.
  auto verified = engine_->read_entry_verified(key);
  ASSERT_TRUE(verified && *verified);

  auto again = engine_->mark_deleted(key);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(core::EngineError::Kind::NotFound));

  ASSERT_TRUE(engine_->store_entry(1, key, bytes_of("reborn")));
  EXPECT_FALSE(engine_->is_marked_deleted(key));
  EXPECT_EQ(text_of((*engine_->get_entry(key))->value), "reborn");
}

// A plain read does not check the hash and hands back the changed bytes, while both verified reads
// fail with the offset of the entry.
TEST_F(StoreTest, ChangedValueByteFailsOnlyVerifiedReads) {
  const auto key = key_of("chunk");
  auto offset = *engine_->store_entry(1, key, bytes_of("payload"));
  // 'P' is 0x50, and flipping its lowest bit gives 0x51, 'Q'. It replaces the first letter of the
  // value, so "payload" reads back as "Qayload".
  const std::uint8_t flipped[1] = {'P' ^ 0x01};
  // The value begins after the header and the 32-byte key, that is 95 bytes into the entry.
  write_bytes(path_, offset + kHeaderSize + 32, flipped);

  auto plain = engine_->get_entry(key);
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ(text_of((*plain)->value), "Qayload");
  const std::string reason = "Hash verification failed for entry at offset " + std::to_string(offset) +
                             ". Data may be corrupt.";
  for (auto r : {engine_->get_entry_verified(key), engine_->read_entry_verified(key)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(core::EngineError::Kind::CorruptEntry));
    EXPECT_EQ(r.error().text(), reason);
    EXPECT_EQ(r.error().offset(), offset);
  }
}

// Even the unverified read compares the key in the log with the one looked up, so an index entry
// that leads to some other key gives CorruptEntry and never a wrong value.
TEST_F(StoreTest, AnotherKeyAtTheIndexedOffsetIsCorrupt) {
  const auto key = key_of("mine");
  auto offset = *engine_->store_entry(1, key, bytes_of("value"));
  // The entry's key bytes now name some other key.
  const std::uint8_t other[1] = {std::uint8_t(key[0] ^ 0xFF)};
  write_bytes(path_, offset + kHeaderSize, other);
  logging::Capture capture;
  auto r = engine_->get_entry(key);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::EngineError::Kind::CorruptEntry));
  EXPECT_EQ(r.error().offset(), offset);
  ASSERT_TRUE(capture.contains("get_entry: read failed at KV offset"));
  for (const auto& rec : capture.records()) {
    if (rec.message != "get_entry: read failed at KV offset") continue;
    EXPECT_EQ(rec.get("offset"), std::to_string(offset));
    // The log line carries the first 8 bytes of the key, 16 hex digits, and not the whole of it.
    EXPECT_EQ(rec.get("hash"), core::to_hex(core::ByteView(key).first(8)));
  }
  EXPECT_FALSE(engine_->get_entry_including_deleted(key));
}

// The engine records the compression code in the header but does not expand the value. The hash
// check passes on the stored bytes as they are, and expanding them is left to the caller.
TEST_F(StoreTest, CompressedValuesComeBackAsStored) {
  const core::Bytes compressed = {0x28, 0xB5, 0x2F, 0xFD, 0x00};
  ASSERT_TRUE(engine_->store_entry(1, key_of("z"), compressed, kFlagSystem, kCompressionZstd));
  auto e = engine_->get_entry_verified(key_of("z"));
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->value, compressed);
  EXPECT_EQ((*e)->header.compression, kCompressionZstd);
  EXPECT_EQ((*e)->header.flags, kFlagSystem);
}

// Pins the hash function to a known digest. Another algorithm would make entries already on disk
// fail their verified reads.
TEST_F(StoreTest, ComputeHashIsBlake3) {
  auto h = engine_->compute_hash(bytes_of("abc"));
  ASSERT_TRUE(h);
  EXPECT_EQ(core::to_hex(*h), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

// --- reuse of free ranges ---

// A 32-byte key and a 100-byte value need 195 bytes.
constexpr std::uint32_t kNeeded = kHeaderSize + 32 + 100;

// One size of free range and what should become of the bytes the new entry leaves over.
struct ReuseCase {
  const char* name;
  std::uint32_t void_size;
  bool rest_registered;  // a void entry and a free range remain behind the entry
};

// The entry needs 195 bytes. From a range of 257 it leaves 62, too few for a 63-byte void header,
// so the entry's indexed length grows to 257. From 258 it leaves 63, just enough for a void entry
// that is all header, placed 195 bytes into the hole.
class VoidReuseTest : public StoreTest, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(VoidReuseTest, EntryLandsInTheBestFitAndTheRestIsHandled) {
  const ReuseCase c = GetParam();
  // Make a hole: an entry of exactly void_size bytes, deleted and freed.
  const core::Bytes filler(c.void_size - kHeaderSize - 32, 0xEE);
  auto hole = *engine_->store_entry(1, key_of("old"), filler);
  ASSERT_TRUE(engine_->store_entry(1, key_of("after"), bytes_of("keeps the hole inside the log")));
  ASSERT_TRUE(engine_->mark_deleted(key_of("old")));
  // The key is deleted first so that no live index entry points into the range once it is handed
  // to another entry.
  ASSERT_TRUE(engine_->release_range(hole, c.void_size));
  EXPECT_EQ(engine_->counters()->get(Counter::VoidCount), 1u);
  // Taken after the hole is freed; an unchanged log end later proves that the new entry was not
  // appended.
  const auto end_before = log_end();

  auto offset = engine_->store_entry(1, key_of("new"), core::Bytes(100, 0x42));
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset, hole);
  EXPECT_EQ(log_end(), end_before);
  auto e = engine_->get_entry_verified(key_of("new"));
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->value, core::Bytes(100, 0x42));

  const auto status = engine_->kv_status();
  const auto stats = engine_->stats();
  if (c.rest_registered) {
    ASSERT_EQ(status.voids.size(), 1u);
    // The free range starts right behind the new entry. For a hole of 695 bytes that is a range of
    // 500 at hole + 195.
    EXPECT_EQ(status.voids[0], FreeRange(hole + kNeeded, c.void_size - kNeeded));
    EXPECT_EQ(stats.void_count, 1u);
    EXPECT_EQ(engine_->kv_get(key_of("new"))->total_length, kNeeded);
    // The rest carries a void entry header on disk.
    auto file = core::open_file(path_, core::OpenMode::ReadOnly);
    // Reading through a separate handle shows that the void header reached the file and is not
    // just kept in the engine's list.
    auto rest = EntryHeader::read_from(**file, hole + kNeeded);
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(rest->entry_type, code_of(EntryType::Void));
    // The length counts the void header itself, so 63 is the least it can be.
    EXPECT_EQ(rest->total_length, c.void_size - kNeeded);
  } else {
    EXPECT_TRUE(status.voids.empty());
    EXPECT_EQ(stats.void_count, 0u);
    // A rest too small for a void entry belongs to the entry.
    EXPECT_EQ(engine_->kv_get(key_of("new"))->total_length, c.void_size);
  }
  // The entry behind the hole is intact.
  auto after = engine_->get_entry_verified(key_of("after"));
  EXPECT_TRUE(after && *after);
}

// The sizes 62 and 63 sit on either side of the header size, where handling of the rest changes.
INSTANTIATE_TEST_SUITE_P(Sizes, VoidReuseTest,
                         ::testing::Values(ReuseCase{"exact", kNeeded, false},
                                           ReuseCase{"rest62", kNeeded + 62, false},
                                           ReuseCase{"rest63", kNeeded + 63, true},
                                           ReuseCase{"rest500", kNeeded + 500, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The freed range is 105 bytes and the entry needs 195, so the entry goes elsewhere and the range
// stays registered for a smaller one.
TEST_F(StoreTest, TooSmallFreeRangesAreNotUsed) {
  auto hole = *engine_->store_entry(1, key_of("old"), core::Bytes(10, 1));
  ASSERT_TRUE(engine_->store_entry(1, key_of("after"), bytes_of("x")));
  ASSERT_TRUE(engine_->release_range(hole, kHeaderSize + 32 + 10));
  auto offset = *engine_->store_entry(1, key_of("new"), core::Bytes(100, 2));
  EXPECT_NE(offset, hole);
  EXPECT_EQ(engine_->kv_status().voids.size(), 1u);
}

// A range must lie wholly between the log start and the log end. The last two cases each overlap
// the log in part, by starting 10 bytes too early or ending 50 too late, and are refused rather
// than trimmed.
TEST_F(StoreTest, OnlyRangesOfTheLogCanBeFreed) {
  ASSERT_TRUE(engine_->store_entry(1, key_of("a"), core::Bytes(200, 1)));
  const auto end = log_end();
  for (auto [offset, size] : {std::pair<std::uint64_t, std::uint32_t>{100, 200},  // header area
                              {1000, 200},                                        // index block
                              {kLogStart - 10, 100},                              // straddles the block end
                              {end - 50, 100}}) {                                 // past the log end
    auto r = engine_->release_range(offset, size);
    ASSERT_FALSE(r) << offset;
    EXPECT_TRUE(r.error().is(core::EngineError::Kind::InvalidInput));
  }
  EXPECT_TRUE(engine_->kv_status().voids.empty());
}

// The freed 495 bytes must be written out on shutdown and loaded on open, or the space would be
// lost to later stores. The final store, which needs 195 bytes, lands in the hole and so shows
// that the loaded range is used and not merely counted.
TEST_F(StoreTest, FreedRangesSurviveACleanReopen) {
  auto hole = *engine_->store_entry(1, key_of("old"), core::Bytes(400, 1));
  ASSERT_TRUE(engine_->store_entry(1, key_of("after"), bytes_of("x")));
  ASSERT_TRUE(engine_->mark_deleted(key_of("old")));
  ASSERT_TRUE(engine_->release_range(hole, kHeaderSize + 32 + 400));
  engine_.reset();
  engine_ = must(StorageEngine::open(path_));
  ASSERT_TRUE(engine_);
  EXPECT_EQ(engine_->stats().void_count, 1u);
  EXPECT_EQ(engine_->counters()->get(Counter::VoidSpace), kHeaderSize + 32 + 400u);
  EXPECT_EQ(*engine_->store_entry(1, key_of("new"), core::Bytes(100, 3)), hole);
}

}  // namespace
}  // namespace zarndb::storage
