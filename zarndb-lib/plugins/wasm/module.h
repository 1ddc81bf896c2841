#pragma once
// A decoded, validated and translated WebAssembly module. Immutable once
// compiled: any number of instances on any number of threads share it.
//
// compile_module reads the binary format of WebAssembly 2.0 without SIMD
// (custom sections are skipped; other proposals are refused), validates every
// function and translates it into the internal code. Nothing on the way
// recurses on the C++ stack, and no count read from the bytes is allocated
// before it is checked against the bytes left and the embedding limits.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zarndb-lib/plugins/wasm/code.h"
#include "zarndb-lib/plugins/wasm/types.h"

namespace zarndb::plugins::wasm {

// A constant expression of a global's, segment's or element's initializer.
struct ConstExpr {
  enum class Kind : std::uint8_t { Value, GlobalGet, RefFunc, RefNull } kind = Kind::Value;
  ValType type = ValType::I32;
  std::uint64_t bits = 0;  // the value, or the global or function index
};

struct Import {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::Func;
  std::uint32_t func_type = 0;  // Func
  TableType table;              // Table
  MemoryType memory;            // Memory
  GlobalType global;            // Global
};

struct Export {
  std::string name;
  ExternKind kind = ExternKind::Func;
  std::uint32_t index = 0;
};

struct GlobalDef {
  GlobalType type;
  ConstExpr init;
};

struct ElemSegment {
  enum class Mode : std::uint8_t { Active, Passive, Declarative } mode = Mode::Passive;
  ValType type = ValType::FuncRef;
  std::uint32_t table = 0;
  ConstExpr offset;
  std::vector<ConstExpr> items;
};

struct DataSegment {
  bool active = false;
  std::uint32_t memory = 0;
  ConstExpr offset;
  std::size_t begin = 0;  // byte range in Module::bytes
  std::size_t size = 0;
};

struct Module {
  std::vector<FuncType> types;
  std::vector<Import> imports;
  // Index spaces, imports first.
  std::vector<std::uint32_t> func_types;  // type index of every function
  std::vector<TableType> tables;
  std::vector<MemoryType> memories;
  std::vector<GlobalType> globals;
  std::uint32_t num_imported_funcs = 0;
  std::uint32_t num_imported_tables = 0;
  std::uint32_t num_imported_memories = 0;
  std::uint32_t num_imported_globals = 0;

  std::vector<GlobalDef> global_defs;  // the module's own globals
  std::vector<Export> exports;
  std::optional<std::uint32_t> start;
  std::vector<ElemSegment> elems;
  std::vector<DataSegment> datas;
  std::vector<CompiledFunc> code;  // the module's own functions
  std::vector<std::uint8_t> bytes;  // data segment contents

  const FuncType& func_type(std::uint32_t func_index) const { return types[func_types[func_index]]; }
  const Export* find_export(std::string_view name) const;
};

using ModulePtr = std::shared_ptr<const Module>;

[[nodiscard]] std::expected<ModulePtr, std::string> compile_module(std::span<const std::uint8_t> bytes);

}  // namespace zarndb::plugins::wasm
