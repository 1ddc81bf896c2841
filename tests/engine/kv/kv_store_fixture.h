/*
 * Gives store tests a database file they can damage, inspect and reopen. The store made by
 * create() writes through a FaultFile governed by plan_, while the helpers open the same path
 * afresh and unwrapped, so they see what reached the file and are not affected by planned faults.
 * Offsets assume 32-byte keys and 1450-byte pages.
 */
#pragma once
// A database-file stand-in for DiskKVStore tests: a real temp file, with the
// store's handle optionally wrapped in a FaultFile.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "kv_test_util.h"
#include "zarndb-lib/engine/kv/disk_kv_store.h"
#include "zarndb-lib/engine/kv/hot_tail.h"
#include "zarndb-lib/engine/kv/kv_page.h"

namespace zarndb::kv::testing {

inline constexpr std::uint64_t kBlockOffset = 512;
// The hot tail directly follows the stage 0 block: 512 + 65536 = 66048. The 45 pages fill 65250
// bytes of that block, leaving 286 unused.
inline constexpr std::uint64_t kHotTail = 66048;
inline constexpr std::uint64_t kStage0Buckets = 45;

// Discards writes and reads zeros: room for a block of any stage.
class NullFile final : public core::File {
 public:
  core::Result<std::size_t> read_at(core::MutableByteView buf, std::uint64_t) override {
    std::fill(buf.begin(), buf.end(), 0);
    return buf.size();
  }
  core::Status write_all_at(core::ByteView data, std::uint64_t offset) override {
    // Only the furthest end written is kept, so size() grows as in a real file while no data is
    // held in memory.
    end_ = std::max(end_, offset + data.size());
    return {};
  }
  core::Status sync() override { return {}; }
  core::Result<std::uint64_t> size() override { return end_; }
  core::Status truncate(std::uint64_t length) override {
    end_ = length;
    return {};
  }
  core::Result<std::unique_ptr<core::File>> duplicate() override { return std::make_unique<NullFile>(); }

 private:
  std::uint64_t end_ = 0;
};

class StoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<core::File> raw_file() {
    auto f = core::open_file(path_, core::OpenMode::OpenOrCreate);
    EXPECT_TRUE(f);
    return std::move(*f);
  }
  std::unique_ptr<core::File> fault_file() {
    // The plan is shared, not copied, so a test can change it while the store already owns the
    // file.
    return std::make_unique<core::FaultFile>(raw_file(), plan_);
  }
  std::unique_ptr<DiskKVStore> create(std::uint64_t stage = 0, std::uint64_t hot_tail = kHotTail) {
    auto s = DiskKVStore::create(fault_file(), 1, kBlockOffset, hot_tail, stage);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }
  // Opens the file as a restart would: hot tail first, then the store.
  core::Result<std::unique_ptr<DiskKVStore>> reopen(std::uint64_t stage = 0, std::uint64_t hot_tail = kHotTail) {
    auto f = raw_file();
    std::vector<KvEntry> hot;
    // A tail that reads as absent leaves the list empty and the open still goes ahead. The Result
    // is returned unchecked so that tests can expect a failure.
    if (auto tail = HotTail::read_at(*f, hot_tail, 32)) hot = tail->writes;
    return DiskKVStore::open(std::move(f), 1, kBlockOffset, hot_tail, stage, std::move(hot), 1);
  }
  std::optional<HotTail> hot_tail_on_disk(std::uint64_t offset = kHotTail) {
    auto f = raw_file();
    return HotTail::read_at(*f, offset, 32);
  }
  std::vector<KvEntry> page_on_disk(std::uint64_t bucket) {
    auto f = raw_file();
    core::Bytes page(1450);
    // Bucket 3, for example, starts at 512 + 3 * 1450 = 4862.
    EXPECT_TRUE(f->read_exact_at(page, kBlockOffset + bucket * 1450));
    auto entries = KvPage::parse(page, 32);
    EXPECT_TRUE(entries);
    return entries ? *entries : std::vector<KvEntry>{};
  }
  void flip_byte(std::uint64_t offset) {
    auto f = raw_file();
    std::uint8_t b;
    ASSERT_TRUE(f->read_exact_at(core::MutableByteView(&b, 1), offset));
    // An XOR changes the byte whatever its value, and a second call at the same offset restores
    // it.
    b ^= 0x10;
    ASSERT_TRUE(f->write_all_at(core::ByteView(&b, 1), offset));
  }

  // Members are initialized in this order, so dir_ must stay above path_, which is built from it.
  TempDir dir_;
  std::filesystem::path path_ = dir_.file("db");
  std::shared_ptr<core::FaultPlan> plan_ = std::make_shared<core::FaultPlan>();
};

}  // namespace zarndb::kv::testing
