// Canonical paths and the path keys the deletion replay rebuilds: however a
// client spelled a path, the same key comes out.

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

// The implementation normalize_path had before it became one pass: repeated
// whole passes until the result stops changing (each pass could strip one
// trailing blank segment only, so a path of many cost quadratic time). Kept
// here as the reference the one pass must agree with.
std::string normalize_by_repeated_passes(std::string_view path) {
  auto once = [](std::string_view p) {
    std::string text;
    for (char c : p)
      if (c != '\0') text.push_back(c);
    std::string_view rest = strip_white_space(text);
    std::vector<std::string_view> stack;
    while (!rest.empty()) {
      std::size_t slash = rest.find('/');
      std::string_view piece = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (piece.empty() || piece == ".") continue;
      if (piece == "..") {
        if (!stack.empty()) stack.pop_back();
        continue;
      }
      stack.push_back(piece);
    }
    if (stack.empty()) return std::string("/");
    std::string out;
    for (std::string_view seg : stack) {
      out.push_back('/');
      out.append(seg);
    }
    return out;
  };
  std::string out = once(path);
  while (true) {
    std::string again = once(out);
    if (again == out) return out;
    out = std::move(again);
  }
}

TEST(PathKeys, OnePassAgreesWithRepeatedPasses) {
  // Pieces that matter to the form: separators, dots, white space of one to
  // three bytes, NUL, stray UTF-8 bytes and plain letters.
  const std::vector<std::string> pieces = {"/", "/", "/", ".", "..", " ", "\t", "\xC2\xA0", "\xE3\x80\x80",
                                           "\xC2\x85", std::string(1, '\0'), "\x80", "\xC2", "\xE3\x80", "a",
                                           "b", "\xC3\xA9", "\\"};
  std::mt19937 rng(20240613);
  for (int round = 0; round < 20000; ++round) {
    std::string path;
    const int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) path += pieces[rng() % pieces.size()];
    ASSERT_EQ(normalize_path(path), normalize_by_repeated_passes(path)) << "input \"" << path << "\"";
    // And the canonical form is its own canonical form, by both.
    const std::string canonical = normalize_path(path);
    ASSERT_EQ(normalize_path(canonical), canonical) << "input \"" << path << "\"";
    ASSERT_EQ(normalize_by_repeated_passes(canonical), canonical) << "input \"" << path << "\"";
  }
}

// CPU time of this thread: time spent waiting for a core on a loaded machine
// does not count.
std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(PathKeys, ManyTrailingBlankSegmentsCostLinearTime) {
  // "/x/" and 15,000 segments of one space: 30 KB, 60 KB in a URL as %20/.
  std::string path = "/x/";
  for (int i = 0; i < 15000; ++i) path += " /";
  // The best of a few runs, so one run slowed by a neighbour's cache misses
  // does not decide; the repeated passes took seconds per run.
  auto best = std::chrono::nanoseconds::max();
  for (int run = 0; run < 5; ++run) {
    const auto start = thread_cpu_time();
    const std::string canonical = normalize_path(path);
    best = std::min(best, thread_cpu_time() - start);
    ASSERT_EQ(canonical, "/x");
  }
  EXPECT_LT(best, std::chrono::milliseconds(10));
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
