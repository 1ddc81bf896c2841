#pragma once
// Offline inspection and repair of the file header, on a database that no
// engine has open: a hot_tail_offset past the end of the file, a header of an
// older format version (1 or 2, upgraded to 3 by shifting the data region), a
// slot whose CRC does not match. Log target "zarndb::engine::header_repair".
//
// Of a version-3 file both slots are read and the valid slot with the larger
// write sequence is the one inspected and kept; only when neither slot is
// valid is slot 0 taken as found.

#include <cstdint>
#include <filesystem>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/file.h"

namespace zarndb::storage {

// Bytes the data region of a version 1/2 file moves when it is upgraded.
inline constexpr std::uint64_t kHeaderShift = 256;

struct HeaderInspection {
  bool hot_tail_past_eof = false;
  std::uint64_t recorded_hot_tail_offset = 0;
  std::uint64_t file_size = 0;
  std::uint64_t past_eof_by = 0;  // recorded - file_size, wrapping
  bool clean = false;             // version 3, CRC matches, hot tail inside the file
  bool bad_magic = false;         // then the other flags are false
  bool needs_upgrade = false;
  std::uint8_t version = 0;
  std::uint8_t target_version = 3;
  bool crc_mismatch = false;  // never set for versions 0 and 1
  bool repaired = false;
  int slot = 0;  // the slot the fields describe
};

// Reads the header without taking the database lock; writes nothing.
[[nodiscard]] core::Result<HeaderInspection> inspect_header(
    const std::filesystem::path& path, const core::FileOpener& opener = core::default_file_opener());

// Takes the database lock (path + ".lock") for its whole run, inspects, and
// rewrites the header when it is not clean: slot 0 gets the repaired header with
// write sequence 1 and slot 1 is zeroed, written so that a crash at any point
// leaves a valid slot. A clean header is left alone (repaired = false).
[[nodiscard]] core::Result<HeaderInspection> repair_header(
    const std::filesystem::path& path, const core::FileOpener& opener = core::default_file_opener());

// Moves the bytes from 256 to the end of the file forward by kHeaderShift, last
// piece first (pieces of at most 64 MiB).
[[nodiscard]] core::Status shift_data_region(core::File& file, std::uint64_t file_size);

}  // namespace zarndb::storage
