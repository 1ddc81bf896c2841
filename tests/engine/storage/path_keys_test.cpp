// Canonical paths and the path keys the deletion replay rebuilds: however a
// client spelled a path, the same key comes out.

#include <gtest/gtest.h>

#include <string>

#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/storage/path_keys.h"

namespace zarndb::storage {
namespace {

TEST(PathKeys, NormalizePathGivesTheCanonicalForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"   ", "/"},
      {"a/b", "/a/b"},
      {"//a///b//", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../../x", "/x"},
      {"/a/..", "/"},
      {" /docs/My File.txt ", "/docs/My File.txt"},
      {std::string("/a\0b", 4), "/ab"},
      {"/a\\b", "/a\\b"},
      {"/a/.../b", "/a/.../b"},
      {"/a/b /", "/a/b"},  // white space ending the last segment goes too
      {"\xE2\x80\x83/x\xC2\xA0", "/x"},            // Unicode white space at the ends
      {"/caf\xC3\xA9", "/caf\xC3\xA9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path(in), out) << "input \"" << in << "\"";
}

TEST(PathKeys, KeysAreDigestsOfPrefixAndPath) {
  auto digest = [](const std::string& s) {
    core::Hash h = core::blake3(core::as_bytes(s));
    return core::Bytes(h.begin(), h.end());
  };
  EXPECT_EQ(file_path_key("/a.txt", 1).value(), digest("file:/a.txt"));
  EXPECT_EQ(dir_path_key("/docs", 1).value(), digest("dir:/docs"));
  EXPECT_EQ(symlink_path_key("/l", 1).value(), digest("symlink:/l"));
  auto other = file_path_key("/a.txt", 2);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().is(core::EngineError::Kind::InvalidHashAlgorithm));
  EXPECT_EQ(other.error().code(), 2u);
}

}  // namespace
}  // namespace zarndb::storage
