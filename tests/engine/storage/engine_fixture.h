#pragma once
// Helpers of the storage engine tests: a temp directory per test, keys, and
// direct looks at the file on disk.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/temp_dir.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/file.h"
#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/storage/file_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"

namespace zarndb::storage::engine_testing {

using zarndb::testing::TempDir;

// The 32-byte storage key of a name.
inline core::Bytes key_of(const std::string& name) {
  core::Hash h = core::blake3(core::as_bytes(name));
  return core::Bytes(h.begin(), h.end());
}

inline core::Bytes bytes_of(const std::string& s) { return core::to_bytes(s); }

inline std::string text_of(const core::Bytes& b) { return std::string(b.begin(), b.end()); }

inline std::shared_ptr<StorageEngine> must(core::Result<std::shared_ptr<StorageEngine>> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : nullptr;
}

// The current header as a fresh reader of the file sees it.
inline std::pair<FileHeader, int> header_on_disk(const std::filesystem::path& path) {
  auto file = core::open_file(path, core::OpenMode::ReadOnly);
  EXPECT_TRUE(file.has_value());
  auto header = FileHeader::read_from(**file);
  EXPECT_TRUE(header.has_value()) << header.error().message();
  return *header;
}

inline core::Bytes read_bytes(const std::filesystem::path& path, std::uint64_t offset, std::size_t n) {
  auto file = core::open_file(path, core::OpenMode::ReadOnly);
  core::Bytes buf(n);
  EXPECT_TRUE((*file)->read_exact_at(buf, offset).has_value());
  return buf;
}

inline void write_bytes(const std::filesystem::path& path, std::uint64_t offset, core::ByteView data) {
  auto file = core::open_file(path, core::OpenMode::OpenOrCreate);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE((*file)->write_all_at(data, offset).has_value());
  ASSERT_TRUE((*file)->sync().has_value());
}

inline core::Bytes read_file(const std::filesystem::path& path) {
  return read_bytes(path, 0, std::filesystem::file_size(path));
}

// Rewrites the current header slot with `edit` applied (a valid CRC), as a
// file written by an earlier process would hold it.
template <class Edit>
void edit_header_on_disk(const std::filesystem::path& path, Edit edit) {
  auto [header, slot] = header_on_disk(path);
  edit(header);
  write_bytes(path, slot_offset(slot), header.serialize());
}

// A test with a freshly created database of its own.
class FreshEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("db.zarndb");
    engine_ = must(StorageEngine::create(path_));
    ASSERT_TRUE(engine_);
  }

  TempDir dir_;
  std::filesystem::path path_;
  std::shared_ptr<StorageEngine> engine_;
};

}  // namespace zarndb::storage::engine_testing
