// Fuel is exact at every point where it can be observed: a loop of known
// cost passes with exactly its cost and fails with one unit less, a trap or
// a host call happens only when every instruction before it was paid for,
// and bulk writes pay for their bytes. Guest recursion never uses the C++
// stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "zarndb-lib/plugins/wasm/module.h"
#include "zarndb-lib/plugins/wasm/runtime.h"
#include "tests/plugins/wasm_test_module.h"

namespace zarndb::plugins::wasm {
namespace {

ModulePtr load(const std::string& name) { return testing::load_test_module(name); }

class FuelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Func* tick = store_.create_host_function(
        {}, [this](Caller&, std::span<const std::uint64_t>, std::span<std::uint64_t>) -> std::expected<void, std::string> {
          ++ticks_;
          return {};
        });
    ASSERT_TRUE(linker_.define("host", "tick", Extern::of(tick)));
    store_.set_fuel(0);
    auto inst = store_.instantiate(load("fuel"), linker_);
    ASSERT_TRUE(inst.has_value()) << inst.error().message;
    inst_ = *inst;
  }

  ExecResult<std::vector<std::uint64_t>> call(const char* name, std::uint64_t fuel, std::vector<std::uint64_t> args) {
    store_.set_fuel(fuel);
    return store_.call(inst_->get_export(name)->func(), args);
  }

  Store store_;
  Linker linker_;
  Instance* inst_ = nullptr;
  int ticks_ = 0;
};

TEST_F(FuelTest, LoopPassesWithExactlyItsCostAndFailsWithOneUnitLess) {
  for (std::uint64_t n : {1u, 2u, 1000u, 100000u}) {
    const std::uint64_t cost = 1 + 8 * n;
    auto ok = call("count", cost, {n});
    ASSERT_TRUE(ok.has_value()) << n << ": " << ok.error().message;
    EXPECT_EQ(store_.fuel(), 0u) << n;
    auto spare = call("count", cost + 5, {n});
    ASSERT_TRUE(spare.has_value());
    EXPECT_EQ(store_.fuel(), 5u) << n;
    auto short_by_one = call("count", cost - 1, {n});
    ASSERT_FALSE(short_by_one.has_value()) << n;
    EXPECT_EQ(short_by_one.error().outcome, Outcome::FuelExhausted) << n;
  }
}

TEST_F(FuelTest, TrapHappensOnlyWhenEverythingBeforeItWasPaid) {
  const std::uint64_t n = 50, cost = 1 + 8 * n + 1;
  auto trapped = call("count_then_trap", cost, {n});
  ASSERT_FALSE(trapped.has_value());
  EXPECT_EQ(trapped.error().outcome, Outcome::Trapped);
  EXPECT_EQ(trapped.error().message, "unreachable");
  auto exhausted = call("count_then_trap", cost - 1, {n});
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().outcome, Outcome::FuelExhausted);
}

TEST_F(FuelTest, HostCallsRunExactlyAsFarAsTheFuelReaches) {
  // The k-th tick runs once 9k - 7 units are spent; the whole run of 5 costs 46.
  struct Case {
    std::uint64_t fuel;
    int ticks;
    bool completes;
  };
  const Case cases[] = {{46, 5, true}, {45, 5, false}, {38, 5, false}, {37, 4, false},
                        {2, 1, false}, {1, 0, false},  {0, 0, false}};
  for (const Case& c : cases) {
    ticks_ = 0;
    auto r = call("ticks", c.fuel, {5});
    EXPECT_EQ(ticks_, c.ticks) << "fuel " << c.fuel;
    EXPECT_EQ(r.has_value(), c.completes) << "fuel " << c.fuel;
    if (!r) {
      EXPECT_EQ(r.error().outcome, Outcome::FuelExhausted) << "fuel " << c.fuel;
    }
  }
}

// A block that ends in a branch (or a return) pays for the instructions it
// ran, also when the next label bound is an enclosing block's.
TEST_F(FuelTest, BlocksEndingInABranchPayForWhatTheyRan) {
  struct Case {
    const char* name;
    std::uint64_t arg, cost;
  };
  for (const Case& c : {Case{"count_top_tested", 0, 6}, Case{"count_top_tested", 1, 15},
                        Case{"count_top_tested", 1000, 9006}, Case{"early_return", 0, 5},
                        Case{"early_return", 1, 4}}) {
    SCOPED_TRACE(std::string(c.name) + "(" + std::to_string(c.arg) + ")");
    auto ok = call(c.name, c.cost, {c.arg});
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(store_.fuel(), 0u);
    auto short_by_one = call(c.name, c.cost - 1, {c.arg});
    ASSERT_FALSE(short_by_one.has_value());
    EXPECT_EQ(short_by_one.error().outcome, Outcome::FuelExhausted);
  }
}

TEST_F(FuelTest, EndlessLoopRunsOutOfFuel) {
  for (const char* name : {"spin", "spin_behind_exit"}) {
    SCOPED_TRACE(name);
    auto r = call(name, 1'000'000, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().outcome, Outcome::FuelExhausted);
    EXPECT_NE(r.error().message.find("fuel"), std::string::npos);
  }
}

TEST_F(FuelTest, MemoryFillRunsOutInProportionToItsBytes) {
  Global* iterations = inst_->get_export("iterations")->global();
  const std::uint64_t fuel = 1'000'000;
  for (std::uint64_t bytes : {0u, 64u, 6400u, 65536u}) {
    iterations->value = 0;
    auto r = call("fill", fuel, {bytes});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().outcome, Outcome::FuelExhausted);
    // One loop header, then rounds of 9 instructions and the fill's units;
    // the last round may have started without finishing.
    const std::uint64_t round = 9 + (bytes + 63) / 64;
    const std::uint64_t full = (fuel - 1) / round;
    EXPECT_GE(iterations->value, full) << bytes;
    EXPECT_LE(iterations->value, full + 1) << bytes;
  }
}

TEST_F(FuelTest, StartFunctionDrawsOnTheSameFuel) {
  const char spin_start[] = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,
                             // type: () -> ()
                             0x01, 0x04, 0x01, 0x60, 0x00, 0x00,
                             // one function of type 0
                             0x03, 0x02, 0x01, 0x00,
                             // start: function 0
                             0x08, 0x01, 0x00,
                             // code: loop br 0 end end
                             0x0a, 0x09, 0x01, 0x07, 0x00, 0x03, 0x40, 0x0c, 0x00, 0x0b, 0x0b};
  auto m = compile_module(std::span(reinterpret_cast<const std::uint8_t*>(spin_start), sizeof spin_start));
  ASSERT_TRUE(m.has_value()) << m.error();
  store_.set_fuel(10'000);
  auto inst = store_.instantiate(*m, linker_);
  ASSERT_FALSE(inst.has_value());
  EXPECT_EQ(inst.error().outcome, Outcome::FuelExhausted);
}

// Runs `fn` on a thread with a 64 KiB stack.
template <class F>
void on_small_stack(F fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  auto trampoline = [](void* p) -> void* {
    (*static_cast<F*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST_F(FuelTest, UnboundedRecursionTrapsOnASmallThreadStack) {
  std::optional<ExecResult<std::vector<std::uint64_t>>> result;
  on_small_stack([&] { result = call("recurse", 1'000'000'000, {}); });
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().outcome, Outcome::Trapped);
  EXPECT_EQ(result->error().message, "call stack exhausted");
}

}  // namespace
}  // namespace zarndb::plugins::wasm
