#pragma once
// Validation and translation of one function body into the internal code.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "zarndb-lib/plugins/wasm/code.h"
#include "zarndb-lib/plugins/wasm/module.h"

namespace zarndb::plugins::wasm {

struct FunctionContext {
  const Module& module;
  const std::unordered_set<std::uint32_t>& refs;  // functions that ref.func may name
  std::optional<std::uint32_t> data_count;
};

enum class CompileVerdict { Ok, Invalid, Malformed };

CompileVerdict compile_function(const FunctionContext& ctx, std::uint32_t func_index, const std::uint8_t* begin,
                                const std::uint8_t* end, CompiledFunc& out, std::string& error);

}  // namespace zarndb::plugins::wasm
