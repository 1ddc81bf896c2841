// A memory's reservation serves the next memory of the thread once its
// written bytes are zeroed: whatever a call wrote (guest stores at any
// address, bulk writes, host writes, grown pages, on every way out of the
// call) the next instance finds zero outside its own data segments.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zarndb-lib/plugins/wasm/module.h"
#include "zarndb-lib/plugins/wasm/runtime.h"
#include "tests/plugins/wasm_test_module.h"

namespace zarndb::plugins::wasm {
namespace {

// Each case runs its steps in one Sandbox, destroys it, and builds a second from the same compiled
// module on the same thread. Sandbox links the host function, instantiates the guest and refuels
// the store before each call. The address of the first memory is kept past its end only to be
// compared, never read. The second memory is grown to the full eight pages and read whole, so
// leftovers in pages that only the first guest had grown would show as well.
ModulePtr load(const std::string& name) { return testing::load_test_module(name); }

constexpr std::uint64_t kMaxBytes = 8 * kPageSize;

struct Sandbox {
  Store store;
  Linker linker;
  Instance* instance = nullptr;

  explicit Sandbox(const ModulePtr& module) {
    // host.write(addr, n): n bytes of 0xab through the embedding API.
    Func* write = store.create_host_function(
        {{ValType::I32, ValType::I32}, {}},
        [](Caller& caller, std::span<const std::uint64_t> args,
           std::span<std::uint64_t>) -> std::expected<void, std::string> {
          // The i32 arguments arrive in 64-bit slots, so the casts take the low 32 bits of each.
          const std::vector<std::uint8_t> bytes(static_cast<std::uint32_t>(args[1]), 0xab);
          if (!caller.instance->memory()->write(static_cast<std::uint32_t>(args[0]), bytes))
            return std::unexpected(std::string("out of range"));
          return {};
        });
    EXPECT_TRUE(linker.define("host", "write", Extern::of(write)));
    auto inst = store.instantiate(module, linker);
    EXPECT_TRUE(inst.has_value()) << inst.error().message;
    // ASSERT cannot be used in a constructor, so a failed instantiation leaves instance null and
    // the test checks for that before its first call.
    if (inst) instance = *inst;
  }
  ExecResult<std::vector<std::uint64_t>> call(const std::string& name, const std::vector<std::uint64_t>& args) {
    // Set anew for each call, so what one step burned does not shorten the next.
    store.set_fuel(100'000);
    return store.call(instance->get_export(name)->func(), args);
  }
};

struct Step {
  std::string func;
  std::vector<std::uint64_t> args;
  bool succeeds = true;
};

TEST(WasmMemoryReuse, NextInstanceSeesNothingOfTheLastCall) {
  // With 64 KiB pages this is 524,288 - 8 = 524,280, the last address where eight bytes still fit
  // once the memory has all eight pages; top is the same for the initial two, 131,064.
  const std::uint64_t last = kMaxBytes - 8;
  const std::uint64_t top = 2 * kPageSize - 8;
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"stack below its top and heap above the data", {{"store", {top, ~0ull}}, {"store", {top - 40'000, 1}}, {"store", {70'000, 7}}}},
      {"over the data segment", {{"store8", {101, 0x41}}, {"store", {96, ~0ull}}}},
      {"first and last byte of grown pages",
       {{"grow", {6}}, {"store8", {0, 1}}, {"store8", {kMaxBytes - 1, 1}}, {"store", {last, ~0ull}}}},
      {"bulk fill and copy", {{"fill", {5'000, 0xcd, 3'000}}, {"store", {90'000, ~0ull}}, {"copy", {120'000, 90'000, 8}}}},
      {"host writes around guest stores, more ranges than are kept apart",
       {{"around_host", {10, 0, 16, 110'000}},
        {"around_host", {20'000, 30'000, 100, 40'000}},
        {"around_host", {50'000, 60'000, 1, 126'000}},
        {"around_host", {80'000, 4'000, 2'000, 101}}}},
      {"stores before a trap", {{"store", {3'000, ~0ull}}, {"store_then_trap", {top}, false}}},
      {"stores before the fuel runs out", {{"store", {9'000, ~0ull}}, {"store_then_spin", {top - 1'000}, false}}},
  };
  const ModulePtr module = load("scribble");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint8_t* reserved = nullptr;
    {
      // The inner scope matters: the first sandbox must be gone before the next is built, or its
      // reservation would still be in use.
      Sandbox first(module);
      ASSERT_NE(first.instance, nullptr);
      for (const Step& s : c.steps) {
        auto r = first.call(s.func, s.args);
        EXPECT_EQ(r.has_value(), s.succeeds) << s.func << (r ? "" : ": " + r.error().message);
      }
      reserved = first.instance->memory()->data();
    }
    Sandbox next(module);
    ASSERT_NE(next.instance, nullptr);
    Memory* mem = next.instance->memory();
    // The same reservation, or the test proves nothing.
    ASSERT_EQ(mem->data(), reserved);
    ASSERT_EQ(mem->size(), 2 * kPageSize);
    // grow returns the old size in pages, so 2 also shows that the first guest's growth did not
    // carry over; 2 + 6 reaches kMaxBytes.
    ASSERT_EQ(mem->grow(6), 2);
    std::vector<std::uint8_t> seen(mem->size());
    ASSERT_TRUE(mem->read(0, seen));
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // The data segment holds "seed" at 100 to 103. Bytes a case overwrote there, such as the 'e'
      // at 101, must be back to their initial value, not zeroed.
      const std::uint8_t want = i >= 100 && i < 104 ? static_cast<std::uint8_t>("seed"[i - 100]) : 0;
      ASSERT_EQ(seen[i], want) << "byte " << i;
    }
  }
}

}  // namespace
}  // namespace zarndb::plugins::wasm
