// Entry reads through the read-only file mapping: only bytes the file and the
// written log hold are handed out, the mapping follows a growing file, and
// mapped reads answer exactly as positioned reads do.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "tests/engine/storage/format_test_util.h"
#include "zarndb-lib/engine/storage/append_writer.h"
#include "zarndb-lib/engine/storage/file_mapping.h"

namespace zarndb::storage {
namespace {

using core::Bytes;
using core::EngineError;
using testing::bytes_of;
using testing::TempDir;

constexpr std::uint64_t kMiB = 1ull << 20;

std::unique_ptr<core::File> open_rw(const std::filesystem::path& p) {
  auto f = core::open_file(p, core::OpenMode::OpenOrCreate);
  EXPECT_TRUE(f) << f.error().message();
  return std::move(*f);
}

TEST(FileMappingTest, ViewsOnlyBytesBelowTheLimitAndTheFileEnd) {
  TempDir dir;
  auto file = open_rw(dir / "f");
  ASSERT_TRUE(file->write_all_at(Bytes(10'000, 7), 0));
  FileMapping mapping(*file);
  ASSERT_TRUE(mapping.enabled());

  struct Case {
    std::uint64_t offset, length, limit;
    bool mapped;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {0, 100, 10'000, true},
      {9'900, 100, 10'000, true},     // ends exactly at the limit
      {9'900, 101, 10'000, false},    // one byte past the limit
      {5'000, 100, 5'099, false},     // past a limit below the file end
      {9'000, 4'000, 1'000'000, false},  // the limit is past the file: never touch past its end
      {100'000, 10, max, false},
      {max - 5, 10, max, false},      // offset + length overflows
      {0, 0, 10'000, false},
      {20'000, 1, 10'000, false},
  };
  for (const Case& c : cases) {
    const std::uint8_t* p = mapping.view(c.offset, c.length, c.limit);
    EXPECT_EQ(p != nullptr, c.mapped) << c.offset << "+" << c.length << " limit " << c.limit;
    if (p) {
      EXPECT_EQ(p[c.length - 1], 7);
    }
  }
}

TEST(FileMappingTest, FollowsAGrowingFileAndKeepsEarlierViewsValid) {
  TempDir dir;
  auto file = open_rw(dir / "f");
  ASSERT_TRUE(file->write_all_at(bytes_of("first"), 0));
  FileMapping mapping(*file);
  const std::uint8_t* first = mapping.view(0, 5, 5);
  ASSERT_NE(first, nullptr);

  // Writes through another handle show through the shared mapping.
  ASSERT_TRUE(file->write_all_at(bytes_of("FIRST"), 0));
  EXPECT_EQ(std::memcmp(first, "FIRST", 5), 0);

  // Far past the first reservation (a sparse file keeps this cheap).
  const std::uint64_t far = 300 * kMiB;
  ASSERT_TRUE(file->write_all_at(bytes_of("later"), far));
  const std::uint8_t* later = mapping.view(far, 5, far + 5);
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(std::memcmp(later, "later", 5), 0);
  // The first region stays mapped for readers still using it.
  EXPECT_EQ(std::memcmp(first, "FIRST", 5), 0);
  const std::uint8_t* again = mapping.view(0, 5, far + 5);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::memcmp(again, "FIRST", 5), 0);

  // Bytes the writer says it wrote are handed out without asking the file.
  ASSERT_TRUE(file->write_all_at(bytes_of("tail"), far + 5));
  mapping.note_size(far + 9);
  const std::uint8_t* tail = mapping.view(far + 5, 4, far + 9);
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(std::memcmp(tail, "tail", 4), 0);
}

TEST(FileMappingTest, FilesOtherThanPlainOnesAreNotMapped) {
  TempDir dir;
  auto plan = std::make_shared<core::FaultPlan>();
  auto file = core::fault_file_opener(plan)(dir / "f", core::OpenMode::OpenOrCreate);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write_all_at(Bytes(100, 1), 0));
  FileMapping mapping(**file);
  EXPECT_FALSE(mapping.enabled());
  EXPECT_EQ(mapping.view(0, 10, 100), nullptr);
}

class MappedEntryReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = AppendWriter::create(dir_ / "db", core::default_file_opener(), clock_);
    ASSERT_TRUE(w) << w.error().message();
    writer_ = std::move(*w);
  }
  TempDir dir_;
  testing::ManualClock clock_{1'700'000'000'000};
  std::unique_ptr<AppendWriter> writer_;
};

TEST_F(MappedEntryReadTest, MappedAndPositionedReadsAgree) {
  auto [off, len] = *writer_->append_entry(2, bytes_of("key"), bytes_of("value"), kFlagSystem, 0);
  auto mapped = writer_->read_entry_at(off, true, len);
  auto positioned = writer_->read_entry_at(off, true, 0);
  ASSERT_TRUE(mapped && positioned);
  EXPECT_EQ(mapped->header, positioned->header);
  EXPECT_EQ(mapped->key, bytes_of("key"));
  EXPECT_EQ(mapped->value, bytes_of("value"));

  // An entry appended after the mapping was made, and one larger than the
  // positioned single-read size.
  const Bytes big(200'000, 0x5A);
  auto [off2, len2] = *writer_->append_entry(1, bytes_of("big"), big);
  auto e = writer_->read_entry_at(off2, true, len2);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->value, big);
}

TEST_F(MappedEntryReadTest, DamageIsReportedAsByPositionedReads) {
  auto [off, len] = *writer_->append_entry(2, bytes_of("key"), bytes_of("value"));
  auto f = *core::open_file(dir_ / "db", core::OpenMode::ReadWrite);
  auto both = [&](bool verify) {
    auto m = writer_->read_entry_at(off, verify, len);
    auto p = writer_->read_entry_at(off, verify, 0);
    EXPECT_EQ(m.has_value(), p.has_value());
    if (!m && !p) {
      EXPECT_EQ(m.error().kind(), p.error().kind());
      EXPECT_EQ(m.error().text(), p.error().text());
    }
    return m;
  };
  const Bytes flipped{'V'};
  ASSERT_TRUE(f->write_all_at(flipped, off + len - 1));
  EXPECT_TRUE(both(false));
  auto hash = both(true);
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().text(), "Hash verification failed for entry at offset 512. Data may be corrupt.");

  Bytes key_len(4);
  core::store_u32le(key_len.data(), 100);
  ASSERT_TRUE(f->write_all_at(key_len, off + kEntryKeyLengthOffset));
  auto lengths = both(false);
  ASSERT_FALSE(lengths);
  EXPECT_EQ(lengths.error().text(), "key_length (100) + value_length (5) exceeds total_length (71) minus header (63)");

  const Bytes magic{0, 0, 0, 0};
  ASSERT_TRUE(f->write_all_at(magic, off));
  auto bad_magic = both(false);
  ASSERT_FALSE(bad_magic);
  EXPECT_EQ(bad_magic.error().kind(), EngineError::Kind::InvalidMagic);

  const Bytes algo{9, 0};
  ASSERT_TRUE(f->write_all_at(algo, off + kEntryHashAlgorithmOffset));
  auto code = both(false);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().kind(), EngineError::Kind::InvalidHashAlgorithm);
}

TEST_F(MappedEntryReadTest, OffsetsPastTheLogEndFailWithoutTouchingTheMapping) {
  auto [off, len] = *writer_->append_entry(2, bytes_of("key"), bytes_of("value"));
  ASSERT_TRUE(writer_->read_entry_at(off, false, len));  // the mapping exists now
  const std::uint64_t end = writer_->append_offset();

  // Index entries naming bytes at or past the log end, inside the mapping's
  // reservation but past the file: each is an error, never a fault.
  for (std::uint64_t bad : {end, end + 1, end + 4096, end + 10 * kMiB}) {
    auto r = writer_->read_entry_at(bad, false, len);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::UnexpectedEof) << bad;
  }
  // A log end past the end of the file (a damaged header): still no fault.
  writer_->set_append_offset(end + 8 * kMiB);
  auto r = writer_->read_entry_at(end + 4096, false, len);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::UnexpectedEof);
  // A length running past the log end reads the entry the header describes.
  writer_->set_append_offset(end);
  auto longer = writer_->read_entry_at(off, false, len + 100);
  ASSERT_TRUE(longer) << longer.error().message();
  EXPECT_EQ(longer->header.total_length, len);
}

}  // namespace
}  // namespace zarndb::storage
