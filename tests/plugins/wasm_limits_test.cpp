// Sizes past the embedding limits and proposals beyond the supported set
// fail to compile, fast and without allocating what the bytes announce; so
// do block types that are neither one value-type byte nor a type index.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "zarndb-lib/plugins/wasm/module.h"

namespace zarndb::plugins::wasm {
namespace {

using Bytes = std::vector<std::uint8_t>;

void leb(Bytes& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
}

Bytes section(std::uint8_t id, const Bytes& body) {
  Bytes out{id};
  leb(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes module(std::initializer_list<Bytes> sections) {
  Bytes out{0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  for (const Bytes& s : sections) out.insert(out.end(), s.begin(), s.end());
  return out;
}

// One function () -> () whose body declares `locals` i32 locals and then
// runs `code` (without the final end).
Bytes function_module(std::uint64_t locals, const Bytes& code, const Bytes& type = {0x60, 0x00, 0x00}) {
  Bytes types{0x01};
  types.insert(types.end(), type.begin(), type.end());
  Bytes body{0x01};
  leb(body, locals);
  body.push_back(0x7f);
  body.insert(body.end(), code.begin(), code.end());
  body.push_back(0x0b);
  Bytes code_section{0x01};
  leb(code_section, body.size());
  code_section.insert(code_section.end(), body.begin(), body.end());
  return module({section(1, types), section(3, {0x01, 0x00}), section(10, code_section)});
}

std::string verdict(const Bytes& bytes) {
  auto m = compile_module(bytes);
  return m ? "ok" : m.error();
}

TEST(WasmLimits, LocalsUpToTheLimitCompileAndOneMoreFails) {
  EXPECT_EQ(verdict(function_module(50'000, {})), "ok");
  EXPECT_EQ(verdict(function_module(50'001, {})), "too many locals");
  EXPECT_EQ(verdict(function_module(0xffffffffu, {})), "too many locals");
}

TEST(WasmLimits, AnnouncedCountsBeyondTheBytesFailWithoutAllocating) {
  const auto started = std::chrono::steady_clock::now();
  Bytes huge_types{};
  leb(huge_types, 999'999);  // below the type limit, far beyond the bytes
  EXPECT_NE(verdict(module({section(1, huge_types)})), "ok");
  Bytes huge_params{0x01, 0x60};
  leb(huge_params, 1001);  // above the parameter limit
  EXPECT_EQ(verdict(module({section(1, huge_params)})), "too many params");
  Bytes huge_table{0x01, 0x70, 0x00};
  leb(huge_table, 10'000'001);  // an initial table above the limit
  EXPECT_NE(verdict(module({section(4, huge_table)})), "ok");
  Bytes huge_br_table{0x0e};
  leb(huge_br_table, 0xfffffff0u);
  EXPECT_NE(verdict(function_module(0, huge_br_table)), "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(WasmLimits, OtherProposalsAreRefused) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"SIMD instruction", function_module(0, {0xfd, 0x0c})},
      {"SIMD value type", function_module(0, {}, {0x60, 0x01, 0x7b, 0x00})},
      {"tail call", function_module(0, {0x12, 0x00})},
      {"two memories", module({section(5, {0x02, 0x00, 0x01, 0x00, 0x01})})},
      {"shared memory", module({section(5, {0x01, 0x03, 0x01, 0x01})})},
      {"64-bit memory", module({section(5, {0x01, 0x04, 0x01})})},
      {"exception tag section", module({section(13, {0x00})})},
  };
  for (const Case& c : cases) EXPECT_NE(verdict(c.bytes), "ok") << c.what;
}

TEST(WasmLimits, ABlockTypeIsOneValueTypeByteOrATypeIndex) {
  struct Case {
    const char* what;
    Bytes block;  // the block and what follows it, before the body's end
    const char* verdict;
  };
  const Case cases[] = {
      {"empty", {0x02, 0x40, 0x0b}, "ok"},
      {"i32 in one byte", {0x02, 0x7f, 0x41, 0x00, 0x0b, 0x1a}, "ok"},
      {"type index 0", {0x02, 0x00, 0x0b}, "ok"},
      {"-1 in two bytes", {0x02, 0xff, 0x7f, 0x41, 0x00, 0x0b, 0x1a}, "malformed value type"},
      {"a long negative number whose low bits read as i32", {0x02, 0xff, 0x43, 0x41, 0x00, 0x0b, 0x1a},
       "malformed value type"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(function_module(0, c.block)), c.verdict) << c.what;
}

TEST(WasmLimits, CustomSectionsAreSkipped) {
  Bytes custom{0x04, 'n', 'a', 'm', 'e', 0xde, 0xad};
  EXPECT_EQ(verdict(module({section(0, custom), section(1, {0x00}), section(0, custom)})), "ok");
}

TEST(WasmLimits, DeeplyNestedBlocksCompileWithoutRecursion) {
  // 100,000 nested blocks on the default stack: the validator keeps its
  // control stack on the heap.
  Bytes code;
  for (int i = 0; i < 100'000; ++i) code.insert(code.end(), {0x02, 0x40});
  for (int i = 0; i < 100'000; ++i) code.push_back(0x0b);
  EXPECT_EQ(verdict(function_module(0, code)), "ok");
}

}  // namespace
}  // namespace zarndb::plugins::wasm
