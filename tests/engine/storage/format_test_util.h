/*
 * Reads and writes go through binary streams, so tests can compare and damage exact file images,
 * and time stands still until a test moves it.
 */
#pragma once
// Small helpers shared by the storage format tests: a unique temp directory,
// whole-file reads and writes, and a settable clock.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/core/file.h"

namespace zarndb::storage::testing {

using zarndb::testing::TempDir;

inline core::Bytes read_file(const std::filesystem::path& p) {
  // A file that cannot be opened gives empty bytes, not an error, so check the size before slicing
  // the result.
  std::ifstream in(p, std::ios::binary);
  return core::Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, core::ByteView data) {
  // Truncation matters when a path is reused: a shorter image must not keep the tail of a longer
  // one.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

class ManualClock final : public core::Clock {
 public:
  explicit ManualClock(std::uint64_t now) : now_(now) {}
  std::uint64_t now_ms() const override { return now_; }
  void set(std::uint64_t now) { now_ = now; }

 private:
  std::uint64_t now_;
};

inline core::Bytes bytes_of(std::string_view s) { return core::to_bytes(s); }

}  // namespace zarndb::storage::testing
