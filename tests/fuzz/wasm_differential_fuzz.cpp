// Differential test against the reference interpreter: both must agree on
// whether the bytes are a valid module (where its interpreter's reader
// accepts what its full validator refuses, the validator decides); for a valid module without imports,
// both instantiate it, and every exported function without parameters that
// finishes here within 100,000 units of fuel must end as it does there (the
// same results, or a trap in both). NaN results match any NaN.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "tests/support/wabt/wabt_oracle.h"
#include "zarndb-lib/plugins/wasm/module.h"
#include "zarndb-lib/plugins/wasm/reader.h"
#include "zarndb-lib/plugins/wasm/runtime.h"

namespace {

namespace wasm = zarndb::plugins::wasm;
namespace ref = zarndb::testing::wabt;

constexpr std::uint64_t kFuel = 100'000;
constexpr std::uint64_t kMaxPages = 256;
constexpr std::uint64_t kMaxTableSize = 100'000;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool same_value(std::uint64_t a, std::uint64_t b, std::uint8_t type) {
  if (type == 0x7d) {
    float fa, fb;
    const auto ba = static_cast<std::uint32_t>(a), bb = static_cast<std::uint32_t>(b);
    std::memcpy(&fa, &ba, 4);
    std::memcpy(&fb, &bb, 4);
    if (std::isnan(fa) && std::isnan(fb)) return true;
    return ba == bb;
  }
  if (type == 0x7c) {
    double da, db;
    std::memcpy(&da, &a, 8);
    std::memcpy(&db, &b, 8);
    if (std::isnan(da) && std::isnan(db)) return true;
    return a == b;
  }
  if (type == 0x70 || type == 0x6f) return (a == 0) == (b == 0);
  if (type == 0x7f) return static_cast<std::uint32_t>(a) == static_cast<std::uint32_t>(b);
  return a == b;
}

// Modules this runtime refuses and the reference takes: sizes past the
// embedding limits, SIMD (which this runtime leaves out), and faults the
// reference lets through (a constant expression or a function body that the
// end of its bytes cuts short of its final `end`, a data count without the
// data section it counts, data segment kinds above 2, reference types of
// later proposals, value types written as a multi-byte signed LEB128, such
// as ff 7f for i32, a typed select naming no type in unreachable code).
bool known_difference(const std::string& error) {
  static const char* const kErrors[] = {
      "function body too large",
      "table size exceeds the limit",
      "constant expression missing end",
      "function body must end with end opcode",
      "data count and data section have inconsistent lengths",
      "malformed data segment kind",
      "malformed reference type",
      "malformed value type",
      "invalid result arity",
      "SIMD is not supported",
  };
  if (error.starts_with("too many ")) return true;
  for (const char* e : kErrors)
    if (error == e) return true;
  return false;
}

// Whether a data count section announces more segments than the whole input
// has bytes: the reference reserves them all as it reads the count (this
// runtime refuses such a module without allocating).
bool announces_more_data_than_it_holds(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return false;
  wasm::Reader r(data + 8, data + size);
  while (r.ok() && !r.at_end()) {
    const std::uint8_t id = r.u8();
    const std::uint32_t length = r.u32();
    if (id == 12) {
      const std::uint32_t count = r.u32();
      return r.ok() && count > size;
    }
    if (!r.ok() || length > r.left()) return false;
    r = wasm::Reader(r.pos() + length, r.end());
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (announces_more_data_than_it_holds(data, size)) return 0;
  auto ours = wasm::compile_module(std::span(data, size));
  std::string error;
  auto theirs = ref::Module::read(data, size, &error);
  if (!ours && theirs != nullptr && known_difference(ours.error())) return 0;
  // The interpreter's reader lets some invalid bodies through; its full
  // validator then decides.
  if (ours.has_value() != (theirs != nullptr)) {
    check(ours.has_value() == ref::validates_strictly(data, size));
    return 0;
  }
  if (!ours || theirs->import_count() != 0) return 0;
  // Growth must be bounded alike on both sides, and small: the reference
  // allocates what it is given.
  const wasm::Module& m = **ours;
  for (const wasm::MemoryType& mem : m.memories)
    if (!mem.limits.max || *mem.limits.max > kMaxPages) return 0;
  for (const wasm::TableType& t : m.tables)
    if (!t.limits.max || *t.limits.max > kMaxTableSize) return 0;

  wasm::StoreLimits limits;
  limits.memory_bytes = kMaxPages * wasm::kPageSize;
  wasm::Store store(limits);
  wasm::Linker linker;
  store.set_fuel(kFuel);
  auto instance = store.instantiate(*ours, linker);
  if (!instance && instance.error().outcome == wasm::Outcome::FuelExhausted) return 0;
  if (!instance && instance.error().outcome == wasm::Outcome::Refused) return 0;
  std::string trap;
  const bool reference_instantiated = theirs->instantiate(&trap);
  check(instance.has_value() == reference_instantiated);
  if (!instance) return 0;

  for (const ref::ExportInfo& e : theirs->exports()) {
    if (!e.is_function || e.params != 0) continue;
    wasm::Func* func = (*instance)->get_export(e.name)->func();
    store.set_fuel(kFuel);
    auto result = store.call(func, {});
    // Past this point the two instances' states may differ.
    if (!result && result.error().outcome == wasm::Outcome::FuelExhausted) break;
    const ref::CallOutcome expected = theirs->call(e.name, {});
    if (!result) {
      // Exhaustion of the reference's own deeper stack is not comparable.
      if (result.error().message == "call stack exhausted") break;
      check(expected.trapped);
      continue;
    }
    check(!expected.trapped);
    check(result->size() == expected.results.size());
    for (std::size_t i = 0; i < result->size(); ++i) check(same_value((*result)[i], expected.results[i], e.result_types[i]));
  }
  return 0;
}
