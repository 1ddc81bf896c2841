// Storage keys: each builder hashes exactly the listed preimage, and only the
// BLAKE3-256 code builds keys.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/tree/keys.h"

namespace zarndb::tree {
namespace {

using Builder = std::function<core::Result<core::Bytes>(std::uint16_t alg)>;

// Two different fill bytes, so that swapping or dropping a chunk hash changes the expected
// preimage.
const core::Bytes kH1(32, 0x11);
const core::Bytes kH2(32, 0x22);

std::string str(const core::Bytes& b) { return std::string(b.begin(), b.end()); }
// A text with embedded NUL bytes, written as "\0" in the literal.
template <std::size_t N>
std::string raw(const char (&s)[N]) {
  // N counts the terminating NUL the compiler adds, so it is left off: the literal for "fileid:/a"
  // followed by two NULs has N = 12 and yields 11 bytes. Building from the pointer alone would
  // stop at the first embedded NUL.
  return std::string(s, N - 1);
}

// The expected key, hashed directly from the preimage without going through any of the key
// builders under test.
core::Bytes digest(const std::string& preimage) {
  core::Hash h = core::blake3(core::as_bytes(preimage));
  return core::Bytes(h.begin(), h.end());
}

// The algorithm stays a parameter of the builder, so one table serves both the digest checks with
// code 1 and the refusals with other codes.
struct KeyCase {
  const char* name;
  Builder build;
  std::string preimage;
};

// Rows that use record or listing capture it by value, because the returned builders run after
// this function's locals are gone. A missing and an empty content type are listed with the same
// preimage on purpose: both leave nothing between the two NULs.
std::vector<KeyCase> key_cases() {
  const core::Bytes record = core::to_bytes(raw("\x02\x00/a\x00\x00record-bytes"));
  // The literal is split because a hex escape takes every hex digit that follows. Written in one
  // piece, the b of "bytes" would join the escape and turn the NUL into 0x0B.
  const core::Bytes listing = core::to_bytes(raw("\x03listing\x00" "bytes"));
  return {
      {"file path", [](auto a) { return file_path_key("/a.txt", a); }, "file:/a.txt"},
      {"file path nested", [](auto a) { return file_path_key("/docs/My File.txt", a); }, "file:/docs/My File.txt"},
      {"dir path root", [](auto a) { return dir_path_key("/", a); }, "dir:/"},
      {"dir path nested", [](auto a) { return dir_path_key("/a/b", a); }, "dir:/a/b"},
      {"deletion positive", [](auto a) { return deletion_key("/a", 42, a); }, "del:/a:42"},
      {"deletion negative", [](auto a) { return deletion_key("/a", -5, a); }, "del:/a:-5"},
      {"deletion zero", [](auto a) { return deletion_key("/a", 0, a); }, "del:/a:0"},
      {"deletion minimum",
       [](auto a) { return deletion_key("/a", std::numeric_limits<std::int64_t>::min(), a); },
       "del:/a:-9223372036854775808"},
      {"deletion path with colon", [](auto a) { return deletion_key("/a:b", 7, a); }, "del:/a:b:7"},
      {"file identity without content type",
       [](auto a) { return file_identity_key("/a", std::nullopt, {kH1, kH2}, a); },
       raw("fileid:/a\0\0") + str(kH1) + str(kH2)},
      {"file identity with empty content type",
       [](auto a) { return file_identity_key("/a", std::string(), {kH1, kH2}, a); },
       raw("fileid:/a\0\0") + str(kH1) + str(kH2)},
      {"file identity with content type",
       [](auto a) { return file_identity_key("/a", std::string("text/plain"), {kH1, kH2}, a); },
       raw("fileid:/a\0text/plain\0") + str(kH1) + str(kH2)},
      {"file identity without chunks",
       [](auto a) { return file_identity_key("/a", std::string("text/plain"), {}, a); },
       raw("fileid:/a\0text/plain\0")},
      {"file identity keeps chunk order",
       [](auto a) { return file_identity_key("/a", std::nullopt, {kH2, kH1, kH2}, a); },
       raw("fileid:/a\0\0") + str(kH2) + str(kH1) + str(kH2)},
      {"file content", [record](auto a) { return file_content_key(record, a); }, "filec:" + str(record)},
      {"chunk", [](auto a) { return chunk_key(core::as_bytes("hello"), a); }, "chunk:hello"},
      {"chunk empty", [](auto a) { return chunk_key({}, a); }, "chunk:"},
      {"dir content empty listing", [](auto a) { return dir_content_key({}, a); }, "dirc:"},
      {"dir content", [listing](auto a) { return dir_content_key(listing, a); }, "dirc:" + str(listing)},
      {"symlink path", [](auto a) { return symlink_path_key("/l", a); }, "symlink:/l"},
      {"symlink content", [record](auto a) { return symlink_content_key(record, a); }, "symlinkc:" + str(record)},
      {"symlink identity", [](auto a) { return symlink_identity_key("/l", "/t", a); }, raw("symlinkid:/l\0/t")},
      {"symlink identity empty target", [](auto a) { return symlink_identity_key("/l", "", a); },
       raw("symlinkid:/l\0")},
      {"snapshot", [](auto a) { return snapshot_key("daily", a); }, "snap:daily"},
      {"fork", [](auto a) { return fork_key("f1", a); }, "::zarndb:fork:f1"},
  };
}

TEST(TreeKeys, EachKeyIsTheDigestOfItsPreimage) {
  for (const auto& c : key_cases()) {
    SCOPED_TRACE(c.name);
    auto key = c.build(1);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(key->size(), 32u);
    // Compared as hex so that a mismatch prints readable digests.
    EXPECT_EQ(core::to_hex(*key), core::to_hex(digest(c.preimage)));
  }
}

TEST(TreeKeys, EqualKeysExactlyForEqualPreimages) {
  // Guards against a builder that ignores part of its input.
  std::vector<std::pair<std::string, core::Bytes>> built;
  // All keys are built first, because the check below compares each row with every later one.
  for (const auto& c : key_cases()) {
    auto key = c.build(1);
    ASSERT_TRUE(key.has_value());
    built.emplace_back(c.preimage, *key);
  }
  for (std::size_t i = 0; i < built.size(); ++i) {
    for (std::size_t j = i + 1; j < built.size(); ++j) {
      // Compares two equalities, not two keys. The rows with missing and empty content type share
      // a preimage, so there both sides must be true; for rows with different preimages both must
      // be false.
      EXPECT_EQ(built[i].first == built[j].first, built[i].second == built[j].second) << i << " vs " << j;
    }
  }
}

TEST(TreeKeys, FilePathKeyHashesElevenBytes) {
  // Five bytes of prefix and six of path: no separator or terminating NUL goes into the hash.
  EXPECT_EQ(std::string("file:/a.txt").size(), 11u);
  EXPECT_EQ(*file_path_key("/a.txt", 1), digest("file:/a.txt"));
}

TEST(TreeKeys, BuildersDoNotNormalisePaths) {
  // Two spellings of one path give two keys, so a caller has to bring paths into one form before
  // building a key.
  EXPECT_NE(*file_path_key("/a/b", 1), *file_path_key("/a//b/", 1));
}

TEST(TreeKeys, DigestIsBlake3) {
  // Known answer of BLAKE3-256 for the empty input.
  auto key = prefixed_key("", {}, 1);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(core::to_hex(*key), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(TreeKeys, OnlyBlake3BuildsKeys) {
  // Covers both ends of the 16-bit range and the codes next to 1. Every builder must refuse them,
  // and the error must carry the refused code.
  for (std::uint16_t alg : {0, 2, 3, 4, 5, 0xFFFF}) {
    for (const auto& c : key_cases()) {
      SCOPED_TRACE(std::string(c.name) + " alg " + std::to_string(alg));
      auto key = c.build(alg);
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().kind(), core::EngineError::Kind::InvalidHashAlgorithm);
      EXPECT_EQ(key.error().code(), alg);
    }
  }
  // prefixed_key is also called directly, so the refusal is checked there and not only through the
  // named builders.
  auto k = prefixed_key("x:", core::as_bytes("y"), 2);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().kind(), core::EngineError::Kind::InvalidHashAlgorithm);
  EXPECT_EQ(k.error().code(), 2u);
}

}  // namespace
}  // namespace zarndb::tree
