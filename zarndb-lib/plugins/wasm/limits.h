#pragma once
// The sizes a module may declare, as web embeddings bound them. A module past
// any of them fails to compile before anything of that size is allocated.
#include <cstdint>

namespace zarndb::plugins::wasm::limits {

inline constexpr std::uint32_t kTypes = 1'000'000;
inline constexpr std::uint32_t kFunctions = 1'000'000;
inline constexpr std::uint32_t kImports = 100'000;
inline constexpr std::uint32_t kExports = 100'000;
inline constexpr std::uint32_t kGlobals = 1'000'000;
inline constexpr std::uint32_t kDataSegments = 100'000;
inline constexpr std::uint32_t kElemSegments = 10'000'000;
inline constexpr std::uint32_t kTables = 100'000;
inline constexpr std::uint32_t kTableSize = 10'000'000;
inline constexpr std::uint32_t kParams = 1'000;
inline constexpr std::uint32_t kResults = 1'000;
inline constexpr std::uint32_t kLocals = 50'000;
inline constexpr std::uint32_t kFunctionBodyBytes = 7'654'321;
inline constexpr std::uint32_t kBrTableTargets = 1'000'000;
inline constexpr std::uint64_t kModuleBytes = 1'073'741'824;

}  // namespace zarndb::plugins::wasm::limits
