// The core test scripts, converted to JSON command lists at build time, run
// against the interpreter with fuel and limits on. Every command must pass;
// only malformed-module cases given in the text format are skipped (this
// runtime reads binaries only), and they are counted in the output.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zarndb-lib/plugins/wasm/module.h"
#include "zarndb-lib/plugins/wasm/runtime.h"

namespace zarndb::plugins::wasm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Replays each JSON command list in the scripts directory as one parameterised test. The commands
// go in file order to Script::run, which compiles, instantiates, registers or calls, and answers
// an empty text on success or a reason otherwise. All commands of a script share one store and one
// linker, because later commands call and import what earlier ones created; nothing carries over
// to the next script. Values travel as raw 64-bit slots from parse_value through the call to
// result_matches.
constexpr std::uint64_t kFuelPerCommand = 2'000'000'000;

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Externref N travels as N + 1, so that null stays 0.
std::uint64_t parse_value(const json& v) {
  const std::string type = v.at("type");
  const std::string text = v.at("value");
  if (type == "externref" || type == "funcref") return text == "null" ? 0 : std::stoull(text) + 1;
  // Numbers, floats included, are given as the decimal form of their bits, so the f32 value 1.0
  // arrives as 1065353216.
  return std::stoull(text);
}

struct Script {
  fs::path dir;
  // 65536 pages of 64 KiB are 4 GiB, all that a 32-bit memory can address; the ull suffix keeps
  // that product from overflowing 32 bits. It must stay above store, which is built from it in
  // declaration order.
  StoreLimits limits{.memory_bytes = 65536ull * kPageSize, .max_call_depth = 20'000, .value_stack_slots = 1u << 20};
  Store store{limits};
  Linker linker;
  // The latest module that was instantiated, used by commands that name none. It is null until the
  // first one succeeds.
  Instance* current = nullptr;
  std::map<std::string, Instance*> named;
  int skipped_text = 0;
  int passed = 0;

  // Defines the spectest module whose imports the scripts link against. Its print functions take
  // their arguments and do nothing, and its float globals are given as bit patterns, because a
  // global holds a raw slot.
  Script() {
    auto f = [this](FuncType t) {
      return Extern::of(store.create_host_function(
          std::move(t), [](Caller&, std::span<const std::uint64_t>, std::span<std::uint64_t>) -> std::expected<void, std::string> {
            return {};
          }));
    };
    using V = ValType;
    (void)linker.define("spectest", "print", f({}));
    (void)linker.define("spectest", "print_i32", f({{V::I32}, {}}));
    (void)linker.define("spectest", "print_i64", f({{V::I64}, {}}));
    (void)linker.define("spectest", "print_f32", f({{V::F32}, {}}));
    (void)linker.define("spectest", "print_f64", f({{V::F64}, {}}));
    (void)linker.define("spectest", "print_i32_f32", f({{V::I32, V::F32}, {}}));
    (void)linker.define("spectest", "print_f64_f64", f({{V::F64, V::F64}, {}}));
    (void)linker.define("spectest", "global_i32", Extern::of(store.create_global({V::I32, false}, 666)));
    (void)linker.define("spectest", "global_i64", Extern::of(store.create_global({V::I64, false}, 666)));
    (void)linker.define("spectest", "global_f32",
                        Extern::of(store.create_global({V::F32, false}, std::bit_cast<std::uint32_t>(666.6f))));
    (void)linker.define("spectest", "global_f64",
                        Extern::of(store.create_global({V::F64, false}, std::bit_cast<std::uint64_t>(666.6))));
    (void)linker.define("spectest", "table", Extern::of(store.create_table({V::FuncRef, {10, 20}})));
    auto mem = store.create_memory({{1, 2}});
    (void)linker.define("spectest", "memory", Extern::of(*mem));
    // Lets a later register command define a name again instead of failing on the duplicate.
    linker.allow_shadowing(true);
  }

  // A name that was never recorded makes at() throw, which ends the test rather than falling back
  // to the current module.
  Instance* instance(const json& cmd) {
    if (cmd.contains("module")) return named.at(cmd.at("module").get<std::string>());
    return current;
  }

  std::expected<ModulePtr, std::string> compile(const json& cmd) {
    return compile_module(read_file(dir / cmd.at("filename").get<std::string>()));
  }

  // Runs an action; answers its results or the failure.
  ExecResult<std::vector<std::uint64_t>> act(const json& action) {
    Instance* inst = instance(action);
    if (inst == nullptr) return std::unexpected(ExecError{Outcome::Trapped, "no module"});
    auto item = inst->get_export(action.at("field").get<std::string>());
    if (!item) return std::unexpected(ExecError{Outcome::Trapped, "no such export"});
    // A get reads the global's raw slot and runs no guest code, so it needs no fuel.
    if (action.at("type") == "get") return std::vector<std::uint64_t>{item->global()->value};
    std::vector<std::uint64_t> args;
    for (const json& a : action.at("args")) args.push_back(parse_value(a));
    // Fuel is set anew before each call, so a costly command cannot starve the ones after it.
    store.set_fuel(kFuelPerCommand);
    return store.call(item->func(), args);
  }

  // Compares bits rather than floating-point values, so -0 and 0 differ and NaNs can be told
  // apart. A canonical NaN may have either sign but no further payload, while an arithmetic one
  // only needs the quiet bit set: 0xffc00000 passes both, 0x7fc00001 only the second.
  static bool result_matches(const json& expected, std::uint64_t got) {
    const std::string type = expected.at("type");
    const std::string text = expected.at("value");
    if (type == "f32") {
      const auto bits = static_cast<std::uint32_t>(got);
      if (text == "nan:canonical") return (bits & 0x7fffffffu) == 0x7fc00000u;
      if (text == "nan:arithmetic") return (bits & 0x7fc00000u) == 0x7fc00000u;
      return bits == static_cast<std::uint32_t>(std::stoull(text));
    }
    if (type == "f64") {
      if (text == "nan:canonical") return (got & 0x7fffffffffffffffull) == 0x7ff8000000000000ull;
      if (text == "nan:arithmetic") return (got & 0x7ff8000000000000ull) == 0x7ff8000000000000ull;
      return got == std::stoull(text);
    }
    // The number of a non-null funcref cannot be compared with a slot, so any non-null reference
    // is accepted.
    if (type == "funcref" && text != "null") return got != 0;
    if (type == "i32") return static_cast<std::uint32_t>(got) == static_cast<std::uint32_t>(std::stoull(text));
    return got == parse_value(expected);
  }

  // An empty text when the command passed.
  std::string run(const json& cmd) {
    const std::string type = cmd.at("type");
    if (type == "module") {
      auto m = compile(cmd);
      if (!m) return "compile failed: " + m.error();
      store.set_fuel(kFuelPerCommand);
      // Current and named change only once instantiation has succeeded, so a failed module leaves
      // the previous one in place.
      auto inst = store.instantiate(*m, linker);
      if (!inst) return "instantiate failed: " + inst.error().message;
      current = *inst;
      if (cmd.contains("name")) named[cmd.at("name")] = current;
      return {};
    }
    if (type == "register") {
      Instance* inst = cmd.contains("name") ? named.at(cmd.at("name").get<std::string>()) : current;
      auto ok = linker.define_instance(cmd.at("as"), *inst);
      return ok ? std::string() : ok.error();
    }
    if (type == "action") {
      auto r = act(cmd.at("action"));
      return r ? std::string() : "action failed: " + r.error().message;
    }
    if (type == "assert_return") {
      auto r = act(cmd.at("action"));
      if (!r) return "failed: " + r.error().message;
      const json& expected = cmd.at("expected");
      // The counts are compared first, since the loop indexes the results by the expected list.
      if (r->size() != expected.size()) return "result count differs";
      for (std::size_t i = 0; i < expected.size(); ++i)
        if (!result_matches(expected[i], (*r)[i]))
          return "result " + std::to_string(i) + " differs: got " + std::to_string((*r)[i]) + ", expected " +
                 expected[i].dump();
      return {};
    }
    if (type == "assert_trap" || type == "assert_exhaustion") {
      if (cmd.at("action").is_null()) return "no action";
      auto r = act(cmd.at("action"));
      if (r) return "did not trap";
      // Running out of fuel is a different outcome from a trap, so an endless loop does not pass
      // as one.
      if (r.error().outcome != Outcome::Trapped) return "ended otherwise: " + r.error().message;
      if (type == "assert_exhaustion" && r.error().message != "call stack exhausted")
        return "trapped otherwise: " + r.error().message;
      return {};
    }
    if (type == "assert_invalid" || type == "assert_malformed") {
      // Returns the empty text of a pass, but raises the counter by which the caller tells a skip
      // from a pass. A command without module_type counts as binary.
      if (cmd.value("module_type", "binary") == "text") {
        ++skipped_text;
        return {};
      }
      auto m = compile(cmd);
      return m ? "compiled: expected " + cmd.at("text").get<std::string>() : std::string();
    }
    // Both kinds must compile and then fail to instantiate. They differ in the outcome wanted:
    // Unlinkable for imports that do not fit, Trapped for a failure while the module is being set
    // up.
    if (type == "assert_unlinkable" || type == "assert_uninstantiable") {
      auto m = compile(cmd);
      if (!m) return "compile failed: " + m.error();
      store.set_fuel(kFuelPerCommand);
      auto inst = store.instantiate(*m, linker);
      if (inst) return "instantiated";
      const Outcome want = type == "assert_unlinkable" ? Outcome::Unlinkable : Outcome::Trapped;
      if (inst.error().outcome != want) return "failed otherwise: " + inst.error().message;
      return {};
    }
    // An unrecognised command is a failure, so a new kind in the scripts cannot go by unnoticed.
    return "unknown command " + type;
  }
};

std::vector<std::string> script_names() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(ZARNDB_WASM_SCRIPTS_DIR))
    if (e.path().extension() == ".json") names.push_back(e.path().stem().string());
  // Directory iteration has no defined order; sorting keeps the order of the tests stable between
  // runs.
  std::sort(names.begin(), names.end());
  return names;
}

class CoreScript : public ::testing::TestWithParam<std::string> {};

TEST_P(CoreScript, EveryCommandPasses) {
  const fs::path dir = ZARNDB_WASM_SCRIPTS_DIR;
  std::ifstream in(dir / (GetParam() + ".json"));
  const json doc = json::parse(in);
  Script script;
  script.dir = dir;
  int failures = 0;
  for (const json& cmd : doc.at("commands")) {
    // Remembers the counter so that a skipped command, which also returns an empty text, is not
    // added to the passed ones.
    const int skipped_before = script.skipped_text;
    const std::string error = script.run(cmd);
    if (error.empty()) {
      if (script.skipped_text == skipped_before) ++script.passed;
      continue;
    }
    ++failures;
    ADD_FAILURE() << GetParam() << ".wast:" << cmd.at("line") << " " << cmd.at("type").get<std::string>() << ": "
                  << error;
    // Ends the script at its 21st failure, since one broken module tends to fail many of the
    // commands after it.
    if (failures > 20) break;
  }
  std::cout << GetParam() << ": " << script.passed << " commands passed, " << script.skipped_text
            << " text-format assert_malformed skipped\n";
}

INSTANTIATE_TEST_SUITE_P(Core, CoreScript, ::testing::ValuesIn(script_names()),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so a script
                           // named a-b becomes a_b. The cast matters because isalnum is undefined
                           // for negative char values.
                           std::string n = info.param;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
}  // namespace zarndb::plugins::wasm
