#pragma once
// The value and object types of WebAssembly modules (2.0 less SIMD), shared by
// the decoder, the validator, the interpreter and the embedding API.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarndb::plugins::wasm {

enum class ValType : std::uint8_t {
  I32 = 0x7f,
  I64 = 0x7e,
  F32 = 0x7d,
  F64 = 0x7c,
  FuncRef = 0x70,
  ExternRef = 0x6f,
};

inline bool is_ref(ValType t) { return t == ValType::FuncRef || t == ValType::ExternRef; }
const char* val_type_name(ValType t);

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  friend bool operator==(const FuncType&, const FuncType&) = default;
};
std::string to_string(const FuncType& type);

struct Limits {
  std::uint64_t min = 0;
  std::optional<std::uint64_t> max;
};

struct TableType {
  ValType elem = ValType::FuncRef;
  Limits limits;
};

struct MemoryType {
  Limits limits;  // in pages of 64 KiB
};

struct GlobalType {
  ValType type = ValType::I32;
  bool mut = false;
  friend bool operator==(const GlobalType&, const GlobalType&) = default;
};

enum class ExternKind : std::uint8_t { Func = 0, Table = 1, Memory = 2, Global = 3 };
const char* extern_kind_name(ExternKind k);

inline constexpr std::uint64_t kPageSize = 65536;
inline constexpr std::uint32_t kMaxPages = 65536;

// One value as the embedding sees it. References are opaque 64-bit words:
// 0 is null; a funcref is the address of its Func object; an externref is
// whatever non-zero word the embedder chose.
struct Value {
  ValType type = ValType::I32;
  std::uint64_t bits = 0;

  static Value i32(std::uint32_t v) { return {ValType::I32, v}; }
  static Value i64(std::uint64_t v) { return {ValType::I64, v}; }
  static Value f32_bits(std::uint32_t v) { return {ValType::F32, v}; }
  static Value f64_bits(std::uint64_t v) { return {ValType::F64, v}; }
  std::uint32_t as_u32() const { return static_cast<std::uint32_t>(bits); }
  std::int32_t as_i32() const { return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)); }
  std::uint64_t as_u64() const { return bits; }
  std::int64_t as_i64() const { return static_cast<std::int64_t>(bits); }
};

}  // namespace zarndb::plugins::wasm
