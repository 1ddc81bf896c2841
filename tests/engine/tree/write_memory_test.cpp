// Memory under sustained small writes stays bounded: once the directory cache
// has filled its budget, anonymous memory grows by no more than the index
// does. The bound checked: growth over the measured writes <= 16 MiB +
// 160 bytes per index entry added (the index keeps ~70 bytes an entry; the
// rest is the allocator's slack). A write that kept 2 KB would break it.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/engine/tree/tree_fixture.h"

namespace zarndb::tree::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

long anon_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

// A real file whose syncs return at once: the writes measured here are about
// memory, not the disk.
class UnsyncedFile final : public core::File {
 public:
  explicit UnsyncedFile(std::unique_ptr<core::File> inner) : inner_(std::move(inner)) {}
  core::Result<std::size_t> read_at(core::MutableByteView buf, std::uint64_t offset) override {
    return inner_->read_at(buf, offset);
  }
  core::Status write_all_at(core::ByteView data, std::uint64_t offset) override {
    return inner_->write_all_at(data, offset);
  }
  core::Status sync() override { return {}; }
  core::Result<std::uint64_t> size() override { return inner_->size(); }
  core::Status truncate(std::uint64_t length) override { return inner_->truncate(length); }
  core::Result<std::unique_ptr<core::File>> duplicate() override {
    auto copy = ZARN_TRY(inner_->duplicate());
    return std::unique_ptr<core::File>(std::make_unique<UnsyncedFile>(std::move(copy)));
  }
  int plain_descriptor() const override { return inner_->plain_descriptor(); }

 private:
  std::unique_ptr<core::File> inner_;
};

TEST(WriteMemory, AnonymousMemoryGrowsNoFasterThanTheIndex) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers keep freed memory on purpose";
  TempDir dir;
  database::OpenOptions options;
  options.opener = [](const std::filesystem::path& path, core::OpenMode mode) -> core::Result<std::unique_ptr<core::File>> {
    auto file = ZARN_TRY(core::default_file_opener()(path, mode));
    return std::unique_ptr<core::File>(std::make_unique<UnsyncedFile>(std::move(file)));
  };
  auto created = database::Database::create(dir.file("db.zarndb"), options);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  auto db = *created;
  DirectoryOps ops(db->tree());
  const auto ctx = events::RequestContext::system();
  const core::Bytes content(100, 0x5A);
  std::uint64_t n = 0;
  auto store_new = [&](std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i, ++n) {
      auto r = ops.store_file(ctx, "/m/d" + std::to_string(n % 100) + "/f" + std::to_string(n), content, std::nullopt);
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
  };
  // Fills the directory cache (100 directories rewritten over and over).
  store_new(20000);
  const long anon_before = anon_kib();
  const std::uint64_t entries_before = db->engine().stats().kv_entries;
  store_new(20000);
  for (std::uint64_t i = 0; i < 20000; ++i) {
    core::Bytes changed = content;
    changed[0] = static_cast<std::uint8_t>(i);
    changed[1] = static_cast<std::uint8_t>(i >> 8);
    auto r = ops.store_file(ctx, "/same", changed, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  const long anon_after = anon_kib();
  const std::uint64_t added = db->engine().stats().kv_entries - entries_before;
  ASSERT_GT(anon_before, 0);
  const long bound_kib = 16 * 1024 + static_cast<long>(added * 160 / 1024);
  EXPECT_LE(anon_after - anon_before, bound_kib)
      << "anonymous memory " << anon_before << " -> " << anon_after << " KiB over 40,000 writes; index +" << added
      << " entries";
}

}  // namespace
}  // namespace zarndb::tree::testing
