/*
 * Checks which entries a scan of the storage log yields, and what it skips, reports and logs when
 * the log is damaged. A small builder appends real entries through the writer, then overwrites,
 * inserts or cuts bytes at known offsets, and opens scanners over the same file. Damage that
 * leaves a usable total_length costs one entry, as the scan steps over it; a header that cannot be
 * trusted starts a byte search for the next plausible one and is recorded as a skipped range.
 * Strict mode adds error items to the results, and a scan over memory must match the scan over the
 * file.
 */
#include "zarndb-lib/engine/storage/entry_scanner.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/engine/storage/format_test_util.h"
#include "zarndb-lib/engine/storage/append_writer.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::storage {
namespace {

using core::Bytes;
using core::EngineError;
using testing::bytes_of;
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Where an entry landed and its full length, header included. With a one-byte key and the default
// 40-byte value the length is 63 + 1 + 40 = 104.
struct Placed {
  std::uint64_t offset;
  std::uint32_t length;
};

// Builds a log entry by entry, with raw bytes wherever a test wants damage.
class Log {
 public:
  Log() { writer_ = std::move(*AppendWriter::create(dir_ / "db")); }

  // The value repeats the key's first byte, so entries can be told apart by content; an empty key
  // gets zeros, since it has no first byte to read.
  Placed add(std::string_view key, std::size_t value_size = 40) {
    Bytes value(value_size, std::uint8_t(key.empty() ? 0 : key[0]));
    auto [off, len] = *writer_->append_entry(1, bytes_of(key), value);
    return {off, len};
  }
  // Moving the append offset past the raw bytes makes the next add land directly behind them;
  // without that it would overwrite them.
  std::uint64_t raw(core::ByteView bytes) {
    const std::uint64_t at = writer_->append_offset();
    poke(at, bytes);
    writer_->set_append_offset(at + bytes.size());
    return at;
  }
  // Overwrites in place and leaves the append offset alone, so entries added later are not
  // shifted.
  void poke(std::uint64_t at, core::ByteView bytes) { EXPECT_TRUE(writer_->write_handle().write_all_at(bytes, at)); }
  // Cuts the file through its handle without moving the append offset, so tests do this after
  // their last add.
  void truncate(std::uint64_t length) { EXPECT_TRUE(writer_->write_handle().truncate(length)); }
  void header(std::uint64_t kv_offset, std::uint64_t kv_length, std::uint64_t hot_tail) {
    FileHeader h = writer_->header();
    h.kv_block_offset = kv_offset;
    h.kv_block_length = kv_length;
    h.hot_tail_offset = hot_tail;
    EXPECT_TRUE(writer_->update_header(h));
  }
  std::uint64_t end() const { return writer_->append_offset(); }
  AppendWriter& writer() { return *writer_; }

  std::filesystem::path path() const { return dir_ / "db"; }

  // Every call opens its own read-only handle, so a scanner starts from the beginning and sees the
  // damage done up to then.
  EntryScanner scanner(ScanOptions options = {}) {
    auto f = *core::open_file(dir_ / "db", core::OpenMode::ReadOnly);
    auto s = EntryScanner::create(std::move(f), options);
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }

 private:
  // Declared before the writer so that it is destroyed after it: the file is closed before the
  // directory goes away.
  testing::TempDir dir_;
  std::unique_ptr<AppendWriter> writer_;
};

// Every item of a scan: entry offsets, and error items as "E<offset>".
std::vector<std::string> walk(EntryScanner& s, std::vector<std::string>* reasons = nullptr) {
  std::vector<std::string> out;
  // An error item does not end the loop, only an empty one does. The limit turns a scan that fails
  // to advance into a test failure instead of a hang.
  for (int guard = 0; guard < 10'000; ++guard) {
    auto item = s.next();
    if (!item) return out;
    if (*item) {
      out.push_back(std::to_string((*item)->offset));
    } else {
      out.push_back("E" + std::to_string(item->error().offset()));
      if (reasons) reasons->push_back(item->error().text());
    }
  }
  ADD_FAILURE() << "the scan does not end";
  return out;
}

std::string at(const Placed& p) { return std::to_string(p.offset); }

// Makes the entry's header claim a key one byte past the maximum, with a
// total_length large enough to hold it.
void cap_key_length(Log& log, const Placed& p) {
  // Both fields must change: with the real total_length the lengths would also fail to fit, and
  // the test could not tell which check fired. 0xFFFFFFFF leaves ample room for a key of
  // 1073741825 bytes.
  Bytes key_len(4), total(4);
  core::store_u32le(key_len.data(), kMaxKeyLength + 1);
  core::store_u32le(total.data(), 0xFFFFFFFF);
  log.poke(p.offset + kEntryKeyLengthOffset, key_len);
  log.poke(p.offset + kEntryTotalLengthOffset, total);
}

TEST(EntryScanner, CleanLogYieldsEveryEntry) {
  Log log;
  // A value of zero bytes and one of 300,000 cover both extremes. Lengths are 104, 64 and 300,064,
  // so from 512 the entries start at 512, 616 and 680 and the scan ends at 300,744.
  Placed a = log.add("a"), b = log.add("b", 0), c = log.add("c", 300'000);
  logging::Capture capture;
  auto s = log.scanner();
  EXPECT_EQ(s.start(), 512u);
  EXPECT_EQ(s.end(), c.offset + c.length);
  EXPECT_EQ(walk(s), (std::vector<std::string>{at(a), at(b), at(c)}));
  EXPECT_TRUE(s.skipped().empty());
  EXPECT_TRUE(capture.records().empty());

  auto again = log.scanner();
  auto first = again.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->key, bytes_of("a"));
  EXPECT_EQ((*first)->value, Bytes(40, 'a'));
  EXPECT_EQ((*first)->header.total_length, a.length);
}

TEST(EntryScanner, ResynchronisesOverGarbage) {
  Log log;
  Placed a = log.add("a");
  // Entry a fills [512, 616), so the garbage is [616, 626) and b starts at 626. The search has to
  // find it byte by byte, as nothing in the garbage gives a length.
  const std::uint64_t x = log.raw(Bytes(10, 0xAA));
  Placed b = log.add("b");
  ASSERT_EQ(b.offset, x + 10);

  logging::Capture capture;
  auto s = log.scanner();
  EXPECT_EQ(walk(s), (std::vector<std::string>{at(a), at(b)}));
  EXPECT_EQ(s.skipped(), (Ranges{{x, 10}}));
  EXPECT_TRUE(capture.contains(
      fmt::format("Corrupt entry header at offset {}: Invalid magic bytes. Scanning for next valid entry...", x)));
  EXPECT_TRUE(capture.contains(fmt::format("Found next valid entry at offset {} (skipped 10 bytes from {})", x + 10, x)));
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.level, logging::Level::Warn);
    EXPECT_EQ(r.target, "zarndb::engine::entry_scanner");
  }

  std::vector<std::string> reasons;
  auto strict = log.scanner({.strict = true});
  // Strict mode reports the damage in its place among the entries but still goes on to b.
  EXPECT_EQ(walk(strict, &reasons), (std::vector<std::string>{at(a), "E" + std::to_string(x), at(b)}));
  EXPECT_EQ(reasons, (std::vector<std::string>{"Corrupt header: Invalid magic bytes"}));
}

TEST(EntryScanner, HashMismatchCostsOneEntry) {
  Log log;
  Placed a = log.add("a"), b = log.add("b");
  // The last byte of a belongs to its value, 'a' before the change. The header stays intact, so
  // the scan can step by total_length to b without a search, which is why no skipped range is
  // recorded.
  log.poke(a.offset + a.length - 1, Bytes{0x00});
  logging::Capture capture;
  auto s = log.scanner();
  EXPECT_EQ(walk(s), (std::vector<std::string>{at(b)}));
  EXPECT_TRUE(s.skipped().empty());
  EXPECT_TRUE(capture.contains(fmt::format("Hash verification failed for entry at offset {}. Skipping.", a.offset)));
  std::vector<std::string> reasons;
  auto strict = log.scanner({.strict = true});
  EXPECT_EQ(walk(strict, &reasons), (std::vector<std::string>{"E" + at(a), at(b)}));
  EXPECT_EQ(reasons, (std::vector<std::string>{"Hash verification failed"}));
}

TEST(EntryScanner, LengthsThatDoNotFitStepByTotalLength) {
  Log log;
  Placed a = log.add("a"), b = log.add("b");
  Bytes len(4);
  // Only the value length is changed: 1 + 500 is more than the 104 - 63 = 41 bytes available, yet
  // total_length still points exactly at b.
  core::store_u32le(len.data(), 500);
  log.poke(a.offset + kEntryValueLengthOffset, len);
  logging::Capture capture;
  std::vector<std::string> reasons;
  auto s = log.scanner({.strict = true});
  EXPECT_EQ(walk(s, &reasons), (std::vector<std::string>{"E" + at(a), at(b)}));
  EXPECT_EQ(reasons, (std::vector<std::string>{"Corrupt header: key_length (1) + value_length (500) exceeds total_length (104)"}));
  EXPECT_TRUE(capture.contains(fmt::format(
      "Corrupt entry at offset {}: key_length (1) + value_length (500) exceeds total_length (104) minus header (63). "
      "Skipping.",
      a.offset)));
  EXPECT_TRUE(s.skipped().empty());
}

TEST(EntryScanner, TruncatedValueAndTruncatedHeader) {
  {
    Log log;
    Placed a = log.add("a"), b = log.add("b", 1000);
    // Leaves the header, the key and half of the 1000-byte value. The skipped range still has the
    // full length the header claims, 1064, although the file ends 500 bytes earlier.
    log.truncate(b.offset + 63 + 1 + 500);
    logging::Capture capture;
    auto s = log.scanner({.to_eof = true});
    EXPECT_EQ(walk(s), (std::vector<std::string>{at(a)}));
    EXPECT_EQ(s.skipped(), (Ranges{{b.offset, b.length}}));
    EXPECT_TRUE(capture.contains(fmt::format(
        "IO error reading value at offset {}: failed to fill whole buffer. Skipping entry.", b.offset)));
  }
  {
    Log log;
    Placed a = log.add("a"), b = log.add("b");
    // Twenty bytes cannot hold the 31-byte fixed part. Such a tail ends the scan quietly, with no
    // log record and no skipped range.
    log.truncate(b.offset + 20);
    logging::Capture capture;
    auto s = log.scanner({.to_eof = true});
    EXPECT_EQ(walk(s), (std::vector<std::string>{at(a)}));
    EXPECT_TRUE(s.skipped().empty());
    EXPECT_TRUE(capture.records().empty());
  }
}

TEST(EntryScanner, GivesUpAfterTheWindowUnlessUnbounded) {
  Log log;
  Placed a = log.add("a");
  // The garbage is longer than the search window by 500,000 bytes, so b lies out of reach of a
  // default scan. The range given up then runs to the end of the log and includes the healthy b,
  // while an unbounded search stops right before it.
  const std::uint64_t x = log.raw(Bytes(kResyncWindow + 500'000, 0xAA));
  Placed b = log.add("b");
  logging::Capture capture;
  auto s = log.scanner();
  EXPECT_EQ(walk(s), (std::vector<std::string>{at(a)}));
  EXPECT_EQ(s.skipped(), (Ranges{{x, b.offset + b.length - x}}));
  EXPECT_TRUE(capture.contains(fmt::format("No valid entry found after offset {}. Stopping scan.", x)));

  auto unbounded = log.scanner({.unbounded_resync = true});
  EXPECT_EQ(walk(unbounded), (std::vector<std::string>{at(a), at(b)}));
  EXPECT_EQ(unbounded.skipped(), (Ranges{{x, b.offset - x}}));
}

TEST(EntryScanner, RejectsImplausibleCandidatesAndHeaders) {
  Log log;
  Placed a = log.add("a");
  // Garbage holding two forged headers: total_length 0, and one reaching past the end.
  Bytes junk(5, 0xAA);
  EntryHeader fake;
  fake.entry_type = 1;
  fake.entry_hash = Bytes(32, 0);
  // A total_length of 0 would give a step that never advances, and 0xFFFFFF00 one far beyond the
  // file. Both headers carry a valid type, so the candidate search has to reject them by their
  // length, and the whole stretch stays a single skipped range.
  fake.total_length = 0;
  Bytes zero_total = fake.serialize();
  fake.total_length = 0xFFFFFF00;
  Bytes past_end = fake.serialize();
  junk.insert(junk.end(), zero_total.begin(), zero_total.end());
  junk.insert(junk.end(), past_end.begin(), past_end.end());
  const std::uint64_t x = log.raw(junk);
  Placed b = log.add("b");
  auto s = log.scanner();
  EXPECT_EQ(walk(s), (std::vector<std::string>{at(a), at(b)}));
  EXPECT_EQ(s.skipped(), (Ranges{{x, b.offset - x}}));

  // The candidate search also passes over a header that is damaged in this way.
  Placed c = log.add("c");
  // The search that starts at x used to stop at b; now it must pass b as well and go on to c.
  cap_key_length(log, b);
  auto again = log.scanner();
  EXPECT_EQ(walk(again), (std::vector<std::string>{at(a), at(c)}));
}

TEST(EntryScanner, KeyLengthPastTheMaximumIsADamagedHeader) {
  // Stepping over it by its total_length would hide everything after it.
  Log log;
  Placed a = log.add("a"), b = log.add("b"), c = log.add("c");
  cap_key_length(log, b);
  logging::Capture capture;
  auto s = log.scanner();
  EXPECT_EQ(walk(s), (std::vector<std::string>{at(a), at(c)}));
  // The range ends at c, not where the forged total_length points, which shows that the scan
  // searched forward instead of stepping.
  EXPECT_EQ(s.skipped(), (Ranges{{b.offset, b.length}}));
  EXPECT_TRUE(capture.contains(fmt::format(
      "Corrupt entry header at offset {}: Corrupt entry at offset {}: key_length (1073741825) exceeds maximum "
      "1073741824 bytes. Scanning for next valid entry...",
      b.offset, b.offset)));
}

TEST(EntryScanner, ScanRangeFollowsTheHeader) {
  Log log;
  // Leaves [512, 1536) unwritten, so entry a starts at 1536, just where the block ends. The scan
  // must begin there, and it stops at the recorded hot tail unless to_eof is set.
  log.writer().set_append_offset(512 + 1024);  // a 1 KiB "block" at 512
  Placed a = log.add("a"), b = log.add("b");
  Placed tail = log.add("t");  // lies behind the recorded hot tail
  log.header(512, 1024, tail.offset);
  {
    auto s = log.scanner();
    EXPECT_EQ(s.start(), 512u + 1024);
    EXPECT_EQ(walk(s), (std::vector<std::string>{at(a), at(b)}));
    auto all = log.scanner({.to_eof = true});
    EXPECT_EQ(walk(all), (std::vector<std::string>{at(a), at(b), at(tail)}));
  }
  // A block that does not start at 512: the log lies in front of it.
  log.header(a.offset + a.length, 1024, tail.offset + tail.length);
  // Here to_eof does not extend the range: the scan still ends where the block begins, so b and
  // the tail entry are left out.
  auto front = log.scanner({.to_eof = true});
  EXPECT_EQ(front.start(), 512u);
  EXPECT_EQ(front.end(), a.offset + a.length);
  std::vector<std::string> items = walk(front);
  // [512, 1536) is zeros, then entry a.
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back(), at(a));
}

// Every item of a scan with what it carries: "<offset>:<key>:<value length>",
// and "E<offset>:<reason>" for error items; then the skipped ranges.
template <class Entry, class Next>
std::vector<std::string> items_of(EntryScanner& s, Next&& next) {
  std::vector<std::string> out;
  // One entry object is reused for all calls, so its fields are copied into the text before the
  // next call overwrites them.
  Entry e;
  for (int guard = 0; guard < 10'000; ++guard) {
    std::optional<core::Status> item = next(s, e);
    if (!item) break;
    if (*item) {
      out.push_back(fmt::format("{}:{}:{}", e.offset, core::to_hex(e.key), e.value.size()));
    } else {
      out.push_back(fmt::format("E{}:{}", item->error().offset(), item->error().text()));
    }
  }
  for (const auto& [off, len] : s.skipped()) out.push_back(fmt::format("skipped {}+{}", off, len));
  return out;
}

TEST(EntryScanner, AScanOverMemoryMeetsWhatTheFileScanMeets) {
  // Garbage, a hash mismatch, lengths that do not fit, and a value the file
  // ends inside.
  Log log;
  log.add("a");
  // In file order: a, ten garbage bytes, b with a wrong last value byte, c with a value length
  // that does not fit, an intact d, and e cut in the middle of its value. Each kind of damage
  // takes a different way through the scanner, and d proves that it recovers.
  log.raw(Bytes(10, 0xAA));
  Placed b = log.add("b", 300'000);
  Placed c = log.add("c");
  log.poke(b.offset + b.length - 1, Bytes{0x00});
  Bytes len(4);
  core::store_u32le(len.data(), 500);
  log.poke(c.offset + kEntryValueLengthOffset, len);
  log.add("d");
  Placed e = log.add("e", 1000);
  log.truncate(e.offset + 63 + 1 + 500);
  const Bytes file = testing::read_file(log.path());

  for (const ScanOptions& options :
       {ScanOptions{.to_eof = true}, ScanOptions{.strict = true, .to_eof = true},
        ScanOptions{.strict = true, .to_eof = true, .verify_hashes = false}}) {
    SCOPED_TRACE(fmt::format("strict {} hashes {}", options.strict, options.verify_hashes));
    // Each scan gets its own capture, and the records are copied out at once, so the log messages
    // of the two can be compared in order as well as the items.
    logging::Capture from_file;
    auto f = *core::open_file(log.path(), core::OpenMode::ReadOnly);
    auto by_file = *EntryScanner::over_range(std::move(f), 512, file.size(), options);
    const auto expected = items_of<ScannedEntry>(by_file, [](EntryScanner& s, ScannedEntry& x) { return s.next_into(x); });
    const auto file_logs = from_file.records();
    ASSERT_GE(expected.size(), 4u);  // a, d and the two skipped ranges at least

    logging::Capture from_memory;
    auto in_memory = EntryScanner::over_memory(file.data(), file.size(), 512, file.size(), options);
    EXPECT_EQ(items_of<ScannedView>(in_memory, [](EntryScanner& s, ScannedView& x) { return s.next_view(x); }),
              expected);
    const auto memory_logs = from_memory.records();
    ASSERT_EQ(memory_logs.size(), file_logs.size());
    for (std::size_t i = 0; i < file_logs.size(); ++i) EXPECT_EQ(memory_logs[i].message, file_logs[i].message);
  }
}

TEST(EntryScanner, ReadFailureEndsTheScanWithAnError) {
  testing::TempDir dir;
  auto plan = std::make_shared<core::FaultPlan>();
  {
    auto w = *AppendWriter::create(dir / "db");
    ASSERT_TRUE(w->append_entry(1, bytes_of("a"), Bytes(10, 1)));
  }
  auto f = *core::fault_file_opener(plan)(dir / "db", core::OpenMode::ReadOnly);
  auto s = *EntryScanner::create(std::move(f));
  // Switched on only after create, which has to read the file header to find the scan range.
  // Unlike damaged bytes, a failing read is reported even without strict mode, and the call after
  // it finds the scan finished.
  plan->fail_reads = true;
  auto item = s.next();
  ASSERT_TRUE(item);
  ASSERT_FALSE(*item);
  EXPECT_EQ(item->error().kind(), EngineError::Kind::IoError);
  EXPECT_FALSE(s.next());
}

}  // namespace
}  // namespace zarndb::storage
