#pragma once
// The embedding API: stores, the objects that live in them (functions,
// tables, memories, globals), instances, and a linker that resolves imports.
//
// A Store owns everything created in it and is used by one thread at a time;
// destroying it releases every object and instance in it. Modules
// (module.h) are immutable and may be instantiated in any number of stores
// on any number of threads at once.
//
// Execution is metered: a store holds an amount of fuel, every executed
// instruction costs one unit (the block delimiters end and else none) and
// bulk writes (memory.copy/fill/init,
// table.copy/fill/init/grow, memory.grow) one more unit per 64 bytes or
// elements they write. Running out ends the call with Outcome::FuelExhausted.
// Guest calls run on the store's own bounded frame stack, never on the C++
// stack.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarndb-lib/plugins/wasm/module.h"
#include "zarndb-lib/plugins/wasm/types.h"

namespace zarndb::plugins::wasm {

class Store;
class Instance;

enum class Outcome : std::uint8_t {
  Trapped,        // a trap, or an error raised by a host function
  FuelExhausted,  // the store's fuel ran out
  Unlinkable,     // an import is missing or has another type
  Refused,        // a resource beyond the store's limits
};

struct ExecError {
  Outcome outcome = Outcome::Trapped;
  std::string message;
};

template <class T>
using ExecResult = std::expected<T, ExecError>;

// The calling side of a host function: its store, and the instance whose
// code called it (null when the embedder called the function directly).
struct Caller {
  Store& store;
  Instance* instance;
};

// A host function's body. `args` holds the parameters, `results` receives
// the results (raw 64-bit words, see Value). An error traps the guest with
// that message.
using HostFunction =
    std::function<std::expected<void, std::string>(Caller&, std::span<const std::uint64_t> args,
                                                    std::span<std::uint64_t> results)>;

struct Func {
  // The module's type of a guest function, the store's of a host function:
  // instantiating copies no types.
  const FuncType* type = nullptr;
  Instance* instance = nullptr;         // a guest function's instance
  const CompiledFunc* code = nullptr;   // a guest function's code
  HostFunction host;                    // a host function's body
  bool is_host() const { return code == nullptr; }
};

// The byte ranges of a memory that may no longer be zero: a call writes its
// request near 0, its stack below the stack's top and its heap above the
// data, with untouched space in between. Kept to a few sorted, disjoint
// ranges; past that the two closest are joined.
class WrittenRanges {
 public:
  struct Range {
    std::uint64_t lo;
    std::uint64_t hi;
  };
  void add(std::uint64_t lo, std::uint64_t hi);
  std::span<const Range> ranges() const { return {ranges_.data(), count_}; }

 private:
  static constexpr std::size_t kMax = 4;
  std::array<Range, kMax + 1> ranges_{};
  std::size_t count_ = 0;
};

class Memory {
 public:
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  ~Memory();

  const MemoryType& type() const { return type_; }
  // For reading; writes go through write() or guest code, which note the
  // ranges that may no longer be zero.
  const std::uint8_t* data() const { return data_; }
  std::uint64_t size() const { return size_; }  // bytes
  std::uint64_t pages() const { return size_ / kPageSize; }
  // The old size in pages, or -1 when the memory cannot grow that far.
  std::int64_t grow(std::uint64_t delta_pages);
  // Whether growing by `delta_pages` would succeed.
  bool can_grow(std::uint64_t delta_pages) const;
  // Copies out of / into [offset, offset + n); false when the range leaves the memory.
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const;
  bool write(std::uint64_t offset, std::span<const std::uint8_t> in);

 private:
  friend class Store;
  friend class Interpreter;
  Memory() = default;
  // Notes [lo, hi) as possibly written, so that only written bytes are
  // zeroed before the reservation serves another memory.
  void mark_written(std::uint64_t lo, std::uint64_t hi) { written_.add(lo, hi); }
  MemoryType type_;
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
  WrittenRanges written_;
  std::uint64_t max_pages_ = 0;  // the type's maximum bounded by the store's limit
  std::uint64_t reserved_ = 0;
};

struct Table {
  TableType type;
  std::vector<std::uint64_t> elems;
  std::int64_t grow(std::uint64_t delta, std::uint64_t init);
};

struct Global {
  GlobalType type;
  std::uint64_t value = 0;
};

struct Extern {
  ExternKind kind = ExternKind::Func;
  void* object = nullptr;

  static Extern of(Func* f) { return {ExternKind::Func, f}; }
  static Extern of(Table* t) { return {ExternKind::Table, t}; }
  static Extern of(Memory* m) { return {ExternKind::Memory, m}; }
  static Extern of(Global* g) { return {ExternKind::Global, g}; }
  Func* func() const { return kind == ExternKind::Func ? static_cast<Func*>(object) : nullptr; }
  Table* table() const { return kind == ExternKind::Table ? static_cast<Table*>(object) : nullptr; }
  Memory* memory() const { return kind == ExternKind::Memory ? static_cast<Memory*>(object) : nullptr; }
  Global* global() const { return kind == ExternKind::Global ? static_cast<Global*>(object) : nullptr; }
};

class Instance {
 public:
  const Module& module() const { return *module_; }
  // The export of that name, if any.
  std::optional<Extern> get_export(std::string_view name) const;
  Memory* memory() const { return memory_; }

 private:
  friend class Store;
  friend class Interpreter;
  ModulePtr module_;
  std::vector<Func*> funcs_;
  std::vector<Func> own_funcs_;  // sized once, so the addresses in funcs_ hold
  std::vector<Table*> tables_;
  Memory* memory_ = nullptr;
  std::vector<Global*> globals_;
  std::vector<std::vector<std::uint64_t>> elem_items_;  // emptied by elem.drop
  std::vector<bool> data_dropped_;
};

// Definitions by (module name, item name) for instantiation.
class Linker {
 public:
  // Fails when the name is taken, unless shadowing is allowed.
  [[nodiscard]] std::expected<void, std::string> define(std::string module, std::string name, Extern item);
  // Every export of the instance under the module name.
  [[nodiscard]] std::expected<void, std::string> define_instance(const std::string& module, const Instance& instance);
  void allow_shadowing(bool allow) { shadowing_ = allow; }
  const Extern* find(std::string_view module, std::string_view name) const;

 private:
  std::map<std::pair<std::string, std::string>, Extern, std::less<>> items_;
  bool shadowing_ = false;
};

struct StoreLimits {
  std::uint64_t memory_bytes = 65536ull * kPageSize;  // bound of every memory in the store
  std::uint32_t max_call_depth = 20'000;
  std::uint32_t value_stack_slots = 1u << 20;
};

class Store {
 public:
  explicit Store(StoreLimits limits = {}, void* data = nullptr);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void* data() const { return data_; }
  void set_fuel(std::uint64_t fuel) { fuel_ = fuel; }
  std::uint64_t fuel() const { return fuel_; }
  const StoreLimits& limits() const { return limits_; }

  Func* create_host_function(FuncType type, HostFunction body);
  // Fails (Outcome::Refused) when the minimum exceeds the store's memory bound.
  ExecResult<Memory*> create_memory(const MemoryType& type);
  Table* create_table(const TableType& type, std::uint64_t init = 0);
  Global* create_global(const GlobalType& type, std::uint64_t value);

  // Resolves the imports, initialises tables and memories from the segments
  // and runs the start function (which uses this store's fuel).
  ExecResult<Instance*> instantiate(const ModulePtr& module, const Linker& linker);
  // The same with the imports already resolved, one item per import in the
  // module's order (kinds and types are still checked). The items may live in
  // another store when they are host functions, which then run with this
  // store as their caller's.
  ExecResult<Instance*> instantiate(const ModulePtr& module, std::span<const Extern> imports);

  // Calls a function with raw arguments; answers its results.
  ExecResult<std::vector<std::uint64_t>> call(Func* func, std::span<const std::uint64_t> args);

 private:
  friend class Interpreter;
  ExecResult<void> invoke(Func* func, std::uint64_t* io, Instance* caller);

  StoreLimits limits_;
  void* data_;
  std::uint64_t fuel_ = 0;
  std::deque<Func> funcs_;
  std::deque<FuncType> host_types_;
  std::vector<std::unique_ptr<Memory>> memories_;
  std::deque<Table> tables_;
  std::deque<Global> globals_;
  std::deque<Instance> instances_;
};

}  // namespace zarndb::plugins::wasm
