#pragma once
// Compiles one of the test guests the build turns from tests/plugins/wat into
// ZARNDB_WASM_TEST_MODULES.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zarndb-lib/plugins/wasm/module.h"

namespace zarndb::plugins::wasm::testing {

inline ModulePtr load_test_module(const std::string& name) {
  std::ifstream in(std::filesystem::path(ZARNDB_WASM_TEST_MODULES) / (name + ".wasm"), std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto m = compile_module(bytes);
  EXPECT_TRUE(m.has_value()) << m.error();
  return m ? *m : ModulePtr{};
}

}  // namespace zarndb::plugins::wasm::testing
