/*
 * Exercises positioned file access and the fault-injecting wrapper around it. A shared FaultPlan
 * is set up by the test and consulted by the files its opener creates, so limits can be changed
 * while a file is open. The power-loss tests write and sync through the plan, call for a crash or
 * let a chosen step cause it, then read the remaining image through an ordinary open. Outcomes
 * depend on a seed, so some tests gather results over many seeds and others check bounds that hold
 * for each.
 */
#include "zarndb-lib/core/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

using namespace zarndb::core;
namespace fs = std::filesystem;

namespace {
// One directory for the whole run, removed with everything in it at exit.
fs::path temp_path(const char* name) {
  static const zarndb::testing::TempDir dir;
  auto p = dir / name;
  // Tests that loop reuse one name, and CreateNew would refuse a file left by the previous round.
  fs::remove(p);
  return p;
}
}  // namespace

TEST(File, ShortReadIsUnexpectedEof) {
  auto p = temp_path("short");
  auto f = open_file(p, OpenMode::CreateNew);
  ASSERT_TRUE(f);
  Bytes hundred(100, 7);
  ASSERT_TRUE((*f)->write_all_at(hundred, 0));
  Bytes buf(256);
  auto st = (*f)->read_exact_at(buf, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), EngineError::Kind::UnexpectedEof);
}

TEST(File, CreateNewRefusesExistingFile) {
  auto p = temp_path("exists");
  // The handle is a temporary and is gone after this statement; the file itself stays, which is
  // what the second open runs into.
  ASSERT_TRUE(open_file(p, OpenMode::CreateNew));
  auto again = open_file(p, OpenMode::CreateNew);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), EngineError::Kind::IoError);
  EXPECT_EQ(again.error().os_errno(), EEXIST);
}

TEST(FaultFile, CrashBudgetCutsWriteAndFailsLaterWrites) {
  auto p = temp_path("fault");
  auto plan = std::make_shared<FaultPlan>();
  // The budget counts bytes: of the eight written below, five reach the file before the write
  // reports failure.
  plan->write_budget = 5;
  auto f = fault_file_opener(plan)(p, OpenMode::CreateNew);
  ASSERT_TRUE(f);
  Bytes data(8, 0xAA);
  EXPECT_FALSE((*f)->write_all_at(data, 0));
  EXPECT_EQ(*(*f)->size(), 5u);
  // The spent budget stops even an overwrite at offset 0, unlike the full-disk limit in the next
  // test.
  EXPECT_FALSE((*f)->write_all_at(data, 0));
}

TEST(FaultFile, AFullDiskRefusesGrowthButNotOverwrites) {
  auto p = temp_path("full");
  auto plan = std::make_shared<FaultPlan>();
  auto f = fault_file_opener(plan)(p, OpenMode::CreateNew);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->write_all_at(Bytes(8, 0xAA), 0));
  // Set after the first write, so those eight bytes are not charged. From here only growth past
  // the current end uses up space.
  plan->space_left = 3;
  // In place: no space needed, however often.
  EXPECT_TRUE((*f)->write_all_at(Bytes(8, 0xBB), 0));
  EXPECT_TRUE((*f)->write_all_at(Bytes(8, 0xBB), 0));
  // Half in place, 2 bytes past the end: fits.
  EXPECT_TRUE((*f)->write_all_at(Bytes(4, 0xCC), 6));
  // The write covered offsets 6 to 9 of an eight-byte file, so two bytes were growth: 3 - 2 = 1.
  EXPECT_EQ(plan->space_left.load(), 1);
  // 4 more bytes past the end: one fits, the write fails with ENOSPC.
  auto st = (*f)->write_all_at(Bytes(6, 0xDD), 8);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().os_errno(), ENOSPC);
  // Offsets 8 and 9 were in place and offset 10 took the last free byte. A refused write thus
  // leaves its fitting part behind: 10 + 1 = 11.
  EXPECT_EQ(*(*f)->size(), 11u);
  EXPECT_FALSE((*f)->write_all_at(Bytes(1, 0xEE), 11));
  // Overwrites still go on after the refusal.
  EXPECT_TRUE((*f)->write_all_at(Bytes(2, 0xFF), 0));
  // Layers in order of writing: 0xFF over bytes 0-1, 0xBB surviving at 2-5, 0xCC at 6-7, and 0xDD
  // at 8-10, where it replaced two 0xCC bytes.
  const Bytes want{0xFF, 0xFF, 0xBB, 0xBB, 0xBB, 0xBB, 0xCC, 0xCC, 0xDD, 0xDD, 0xDD};
  Bytes got(want.size());
  ASSERT_TRUE((*f)->read_exact_at(got, 0));
  EXPECT_EQ(got, want);
}

// --- power loss ---

namespace {

constexpr std::size_t kPage = 4096;

// Opens the file without the plan, since a crashed plan would go on failing operations.
Bytes read_all(const fs::path& p) {
  auto f = open_file(p, OpenMode::ReadOnly);
  EXPECT_TRUE(f);
  Bytes out(static_cast<std::size_t>(*(*f)->size()));
  EXPECT_TRUE((*f)->read_exact_at(out, 0));
  return out;
}

// Synced: 8 pages of 'A'. Then, unsynced: pages 0-7 rewritten with 'B' through
// a duplicate and pages 8-11 appended with 'C' through a second open of the
// file. Returns the image the crash with `seed` leaves.
Bytes crash_image(std::uint64_t seed, std::string* report = nullptr) {
  auto p = temp_path(("power-" + std::to_string(seed)).c_str());
  auto plan = std::make_shared<FaultPlan>();
  // Power loss is switched on before the file is opened, so the plan sees its writes from the
  // first one.
  plan->enable_power_loss(seed);
  auto opener = fault_file_opener(plan);
  auto f = opener(p, OpenMode::CreateNew);
  EXPECT_TRUE(f);
  EXPECT_TRUE((*f)->write_all_at(Bytes(8 * kPage, 'A'), 0));
  // Makes the 'A' pages the durable state against which the later writes can be lost.
  EXPECT_TRUE((*f)->sync());
  auto dup = (*f)->duplicate();
  EXPECT_TRUE(dup);
  EXPECT_TRUE((*dup)->write_all_at(Bytes(8 * kPage, 'B'), 0));
  auto other = opener(p, OpenMode::ReadWrite);
  EXPECT_TRUE(other);
  EXPECT_TRUE((*other)->write_all_at(Bytes(4 * kPage, 'C'), 8 * kPage));
  plan->crash();
  if (report) *report = plan->crash_report();
  return read_all(p);
}

}  // namespace

TEST(PowerLoss, UnsyncedPagesAreKeptDroppedOrTornAndSyncedBytesStay) {
  // Gathered over the whole seed range: a single seed need not show every outcome, but the twenty
  // together must.
  bool whole_new = false, whole_old = false, torn = false, shortened = false, full_length = false;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    std::string report;
    const Bytes image = crash_image(seed, &report);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + report);
    // The synced length at least, the written one at most, on a page boundary.
    ASSERT_GE(image.size(), 8 * kPage);
    ASSERT_LE(image.size(), 12 * kPage);
    ASSERT_EQ(image.size() % kPage, 0u);
    shortened |= image.size() < 12 * kPage;
    full_length |= image.size() == 12 * kPage;
    for (std::size_t page = 0; page < image.size() / kPage; ++page) {
      const char fresh = page < 8 ? 'B' : 'C';
      // Appended pages had no earlier content, so a sector whose data was lost reads as zeros.
      const char old = page < 8 ? 'A' : '\0';
      std::size_t fresh_sectors = 0;
      for (std::size_t s = 0; s < kPage; s += 512) {
        const std::uint8_t* sector = image.data() + page * kPage + s;
        // A sector is old or new as a whole, never a mix.
        ASSERT_TRUE(std::all_of(sector, sector + 512, [&](std::uint8_t b) { return b == fresh; }) ||
                    std::all_of(sector, sector + 512, [&](std::uint8_t b) { return b == old; }))
            << "page " << page << " sector " << s / 512;
        // The sector is known to be uniform by now, so its first byte tells which version it
        // holds.
        fresh_sectors += sector[0] == fresh;
      }
      // A page has 4096 / 512 = 8 sectors: eight fresh ones mean it was kept, none that it was
      // dropped, and anything between that it was torn.
      whole_new |= fresh_sectors == 8;
      whole_old |= fresh_sectors == 0;
      torn |= fresh_sectors > 0 && fresh_sectors < 8;
    }
  }
  EXPECT_TRUE(whole_new && whole_old && torn) << "the seeds never produced every kind of page";
  EXPECT_TRUE(shortened && full_length);
}

TEST(PowerLoss, TheSameSeedLeavesTheSameImage) {
  EXPECT_EQ(crash_image(7), crash_image(7));
  EXPECT_NE(crash_image(7), crash_image(8));
}

TEST(PowerLoss, ASyncOfAnyHandleMakesEveryWriteOfTheFileDurable) {
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    auto p = temp_path("power-synced");
    auto plan = std::make_shared<FaultPlan>();
    plan->enable_power_loss(seed);
    auto opener = fault_file_opener(plan);
    auto a = opener(p, OpenMode::CreateNew);
    auto b = opener(p, OpenMode::ReadWrite);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE((*a)->write_all_at(Bytes(3 * kPage, 'x'), 0));
    // Cuts through one handle what the other wrote, leaving 2 * 4096 + 100 = 8292 bytes. The
    // single sync through b must cover a's write as well, so no seed may change the result.
    ASSERT_TRUE((*b)->truncate(2 * kPage + 100));
    ASSERT_TRUE((*b)->sync());
    plan->crash();
    EXPECT_EQ(read_all(p), Bytes(2 * kPage + 100, 'x')) << "seed " << seed;
  }
}

TEST(PowerLoss, ACutFileMayComeBackAsItWasSynced) {
  bool restored = false, cut = false;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    auto p = temp_path("power-cut");
    auto plan = std::make_shared<FaultPlan>();
    plan->enable_power_loss(seed);
    auto f = fault_file_opener(plan)(p, OpenMode::CreateNew);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write_all_at(Bytes(2 * kPage, 'k'), 0));
    ASSERT_TRUE((*f)->sync());
    // Left unsynced, so the crash may keep the shorter length or bring back the synced one.
    ASSERT_TRUE((*f)->truncate(kPage));
    plan->crash();
    const Bytes image = read_all(p);
    ASSERT_TRUE(image.size() == kPage || image.size() == 2 * kPage) << image.size();
    // Zeros are accepted as well as 'k' because the second page may return in length without its
    // content. The first page lies below the cut and must stay intact, as the next check demands.
    EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](std::uint8_t b) { return b == 'k' || b == 0; }));
    EXPECT_TRUE(std::all_of(image.begin(), image.begin() + kPage, [](std::uint8_t b) { return b == 'k'; }));
    restored |= image.size() == 2 * kPage;
    cut |= image.size() == kPage;
  }
  EXPECT_TRUE(restored && cut);
}

TEST(PowerLoss, TheCrashingStepAndEverythingAfterItFail) {
  struct Case {
    std::uint64_t step;
    std::size_t lengths[2];  // what the file may be left with
  };
  // Steps: write 'a', sync, write 'b', sync, write 'c'.
  const Case cases[] = {
      {3, {10, 10}},  // the second write never happens
      {4, {10, 20}},  // it happened, its sync did not
      {5, {20, 20}},  // synced; the third write never happens
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("stop at step " + std::to_string(c.step));
    auto p = temp_path("power-stop");
    auto plan = std::make_shared<FaultPlan>();
    // The step number doubles as the seed; the accepted lengths allow for either outcome of the
    // unsynced write.
    plan->enable_power_loss(c.step);
    plan->crash_at_step = c.step;
    auto f = fault_file_opener(plan)(p, OpenMode::CreateNew);
    ASSERT_TRUE(f);
    // Elements of a braced list are evaluated left to right, so the array index follows the step
    // order. Moving these calls into function arguments would lose that guarantee.
    const Status done[] = {(*f)->write_all_at(Bytes(10, 'a'), 0), (*f)->sync(), (*f)->write_all_at(Bytes(10, 'b'), 10),
                           (*f)->sync(), (*f)->write_all_at(Bytes(10, 'c'), 20)};
    // Index i is step i + 1, and only steps before the crashing one succeed. With a crash at step
    // 3, entries 0 and 1 hold success and the other three hold errors.
    for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(done[i].has_value(), i + 1 < c.step) << "step " << i + 1;
    EXPECT_TRUE(plan->crashed());
    EXPECT_FALSE((*f)->truncate(0));
    EXPECT_FALSE((*f)->write_all_at(Bytes(1, 'd'), 0));
    const Bytes image = read_all(p);
    ASSERT_TRUE(image.size() == c.lengths[0] || image.size() == c.lengths[1]) << image.size();
    // These ten bytes were synced in step 2, before the earliest crash tried here.
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 10), Bytes(10, 'a'));
    // Where the length came through but the bytes did not, they read as zeros.
    if (image.size() == 20) {
      EXPECT_TRUE(Bytes(image.begin() + 10, image.end()) == Bytes(10, 'b') ||
                  Bytes(image.begin() + 10, image.end()) == Bytes(10, 0));
    }
  }
}

TEST(FaultFile, FailNextSyncsFailsThatManyThenRecovers) {
  auto p = temp_path("fail-next");
  auto plan = std::make_shared<FaultPlan>();
  plan->fail_next_syncs = 2;
  auto f = fault_file_opener(plan)(p, OpenMode::CreateNew);
  ASSERT_TRUE(f);
  // Each failed sync uses up one of the two planned failures, so the third goes through without
  // resetting the plan.
  EXPECT_FALSE((*f)->sync());
  EXPECT_FALSE((*f)->sync());
  EXPECT_TRUE((*f)->sync());
}
