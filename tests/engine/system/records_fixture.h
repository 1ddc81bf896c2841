#pragma once
// Helpers of the system-record tests: a fresh database per test (TreeTest)
// and short forms for raw files and error texts.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"

namespace zarndb::system::testing {

using tree::testing::bytes_of;
using tree::testing::must;
using tree::testing::text_of;

inline core::ByteView view_of(const std::string& s) { return core::as_bytes(s); }

// The display text of the error of a failed result ("" when it succeeded).
template <class T>
std::string error_text(const core::Result<T>& r) {
  return r ? std::string() : r.error().message();
}

class RecordsTest : public tree::testing::TreeTest {
 protected:
  // The content type the file at `path` was stored with.
  std::optional<std::string> content_type_of(const std::string& path) {
    auto record = must(ops().get_file_record(path));
    if (!record) return std::nullopt;
    return record->content_type;
  }
  bool exists(const std::string& path) { return must(ops().path_exists(path)); }
};

}  // namespace zarndb::system::testing
