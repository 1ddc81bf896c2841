// The interpreter against native code and against the reference interpreter
// (libwabt) on the same guest: 10^8 dependent adds and FNV-1a over 1 MiB 32
// times (fuel on), a fresh sandbox with an echo call of a 17-page module
// carrying 100 KiB of data (one thread, then eight), and compiling a 3 MB
// module, and the built-in jq module's "." over a 1 KiB document in a fresh
// sandbox per call, as the server runs it (`wasm_bench jq` runs that alone for
// a profiler). ZARNDB_BENCH_QUICK=1 shrinks the work for a quick look.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <expected>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "tests/support/wabt/wabt_oracle.h"
#include "zarndb-lib/core/base64.h"
#include "zarndb-lib/plugins/builtin/builtin_modules.h"
#include "zarndb-lib/plugins/wasm/module.h"
#include "zarndb-lib/plugins/wasm/runtime.h"
#include "zarndb-lib/plugins/wasm_runtime.h"

// The kernels are compiled as C, so extern "C" keeps their names unmangled and lets them link.
extern "C" std::uint64_t dependent_adds(std::uint64_t n);
extern "C" std::uint32_t fnv1a_passes(std::uint32_t passes);

namespace {

namespace wasm = zarndb::plugins::wasm;
namespace plugins = zarndb::plugins;
namespace ref = zarndb::testing::wabt;
using zarndb::bench::seconds_since;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// A path that can't be opened yields an empty vector and no error, so it is left to the caller's
// next step to notice.
Bytes read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Unsigned LEB128, the variable-length integer of the WebAssembly format: seven bits a byte,
// lowest first, with the top bit set while more follow. 1024 becomes 0x80 0x08. The loop tests at
// its end so that 0 still writes one byte.
void leb(Bytes& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
}

// The body has to be complete before the call, because its byte length goes in front of it.
void section(Bytes& out, std::uint8_t id, const Bytes& body) {
  out.push_back(id);
  leb(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

Bytes header() { return {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00}; }

// Exports a 17-page memory and handle (i32, i32) -> i64 answering its
// request; an active segment puts 100 KiB of data at offset 1024.
Bytes echo_module() {
  // Sections must follow in rising id order, here 1, 3, 5, 7, 10, 11, or the module is malformed.
  Bytes m = header();
  section(m, 1, {0x01, 0x60, 0x02, 0x7f, 0x7f, 0x01, 0x7e});
  section(m, 3, {0x01, 0x00});
  // 17 pages of 64 KiB are 1,114,112 bytes, so the data segment, which ends at 1,024 + 102,400 =
  // 103,424, fits.
  section(m, 5, {0x01, 0x00, 17});
  Bytes exports{0x02, 0x06, 'm', 'e', 'm', 'o', 'r', 'y', 0x02, 0x00, 0x06, 'h', 'a', 'n', 'd', 'l', 'e', 0x00, 0x00};
  section(m, 7, exports);
  // local.get 1  i64.extend_i32_u  end
  section(m, 10, {0x01, 0x05, 0x00, 0x20, 0x01, 0xad, 0x0b});
  Bytes data{0x01, 0x00, 0x41};
  // The offset is the operand of a constant instruction, which is read as signed LEB128. The
  // unsigned form agrees only while bit 0x40 of the last byte is clear: 1024 ends in 0x08 and
  // holds, but 64 would read back as -64.
  leb(data, 1024);
  data.push_back(0x0b);
  leb(data, 100 * 1024);
  for (int i = 0; i < 100 * 1024; ++i) data.push_back(static_cast<std::uint8_t>(i * 31));
  section(m, 11, data);
  return m;
}

// About 3 MB of code: many functions of straight-line integer arithmetic,
// loops and calls.
Bytes large_module(std::size_t target_bytes) {
  Bytes body;
  // (param i32) (result i32): loop { x = x * 31 + i; ... } with a call.
  Bytes code{0x01, 0x01, 0x7f};  // one local i32
  code.insert(code.end(), {0x03, 0x40});  // loop
  // Each round adds 22 bytes. The extra local starts at 0 and is not reset, so in the first round
  // the branch goes back while it is 1 to 4, falls through at 5, and later rounds run straight on.
  for (int k = 0; k < 40; ++k) {
    code.insert(code.end(), {0x20, 0x00, 0x41, 0x1f, 0x6c, 0x20, 0x01, 0x6a, 0x21, 0x00});  // x = x*31 + l1
    code.insert(code.end(), {0x20, 0x01, 0x41, 0x01, 0x6a, 0x22, 0x01, 0x41, 0x05, 0x49, 0x0d, 0x00});  // br_if
  }
  // Function 0 gets this same ending and so calls itself without end: the module is for compiling,
  // not for running.
  code.insert(code.end(), {0x0b, 0x20, 0x00, 0x10, 0x00, 0x0b});  // end loop, call 0, end
  // One body is 3 + 2 + 40 * 22 + 6 = 891 bytes, and the 2 added here is its length prefix.
  // 3,000,000 / 893 gives 3,359 functions.
  const std::size_t count = target_bytes / (code.size() + 2);
  Bytes m = header();
  section(m, 1, {0x01, 0x60, 0x01, 0x7f, 0x01, 0x7f});
  Bytes funcs;
  leb(funcs, count);
  // One type index per function; their count must equal the number of bodies in section 10.
  for (std::size_t i = 0; i < count; ++i) funcs.push_back(0x00);
  section(m, 3, funcs);
  Bytes codes;
  leb(codes, count);
  for (std::size_t i = 0; i < count; ++i) {
    leb(codes, code.size());
    codes.insert(codes.end(), code.begin(), code.end());
  }
  section(m, 10, codes);
  return m;
}

// The server's request for an invocation body: its bytes as numbers.
std::string invocation_request(std::string_view body) {
  std::string out = "{\"arguments\":[";
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i > 0) out += ',';
    // Plain char may be signed, and without the cast byte 0xC3 could print as -61 instead of 195.
    out += std::to_string(static_cast<unsigned char>(body[i]));
  }
  out += "],\"metadata\":{\"name\":\"jq\",\"path\":\"/plugins/jq\",\"plugin_path\":\"jq\"}}";
  return out;
}

// An object of string members, 1,024 bytes, as bench/plugin_bench.sh makes it.
std::string one_kib_document() {
  std::string d = "{";
  // The first member is 17 bytes and the later ones 18 with their comma, so m members make 18m
  // bytes with the brace. The loop stops at 56 members, 1,008 bytes, the first size not below 995.
  for (int i = 0; d.size() < 1024 - 20 - 9; ++i) {
    char member[32];
    std::snprintf(member, sizeof member, "%s\"k%03d\":\"vvvvvvvv\"", i == 0 ? "" : ",", i);
    d += member;
  }
  d += ",\"pad\":\"";
  // The pad member's opening brings 1,008 to 1,016, and 2 bytes are kept for the closing quote and
  // brace, so six p's end at exactly 1,024. The loop can't leave more than 1,012 bytes, which
  // keeps this count from going below zero.
  d.append(1024 - d.size() - 2, 'p');
  d += "\"}";
  return d;
}

// jq "." in a fresh sandbox per call, zarndb_read_file answering the
// document as the host does; the calls per second and the fuel of one call.
struct JqFigure {
  double calls_per_s = 0;
  std::uint64_t fuel = 0;
  std::size_t reply_bytes = 0;
};

// Compiles the module once, then repeats a sandbox's whole life until the window has passed: new
// store, limits and fuel, instantiate, write the request, call handle. Compiling and building the
// texts stay outside the clock. A failure ends the process, so no rate is reported over failed
// calls.
JqFigure jq_dot_rate(double window) {
  auto module = wasm::compile_module(zarndb::plugins::builtin::jq_module());
  if (!module) {
    std::fprintf(stderr, "jq: %s\n", module.error().c_str());
    std::exit(1);
  }
  const std::string doc = one_kib_document();
  const std::string answer = "{\"content_type\":\"application/json\",\"data\":\"" +
                             zarndb::core::base64_encode(zarndb::core::ByteView(
                                 reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size())) +
                             "\",\"size\":" + std::to_string(doc.size()) + "}";
  const std::string request = invocation_request(R"({"file":"/bench/1k.json","expr":"."})");
  // The host function is created once, in a store outside the loop, and every sandbox imports it.
  // Its lambda holds answer by reference, so answer must outlive the loop.
  wasm::Store host_store;
  wasm::Func* read_file = host_store.create_host_function(
      wasm::FuncType{{wasm::ValType::I32, wasm::ValType::I32}, {wasm::ValType::I64}},
      [&](wasm::Caller& caller, std::span<const std::uint64_t>, std::span<std::uint64_t> results)
          -> std::expected<void, std::string> {
        (void)caller.instance->memory()->write(
            0, std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
        // The result packs an address in the high 32 bits and a length in the low ones. The answer
        // lies at address 0, over the request written there, so the length alone is the whole
        // value.
        results[0] = answer.size();
        return {};
      });
  const wasm::Extern imports[] = {wasm::Extern::of(read_file)};
  JqFigure f;
  std::uint64_t n = 0;
  const auto t0 = Clock::now();
  // n == 0 forces one call even for a window of 0, so the fuel and reply size are set and the rate
  // is not zero.
  while (n == 0 || seconds_since(t0) < window) {
    wasm::StoreLimits limits;
    limits.memory_bytes = zarndb::plugins::kPluginMemoryLimit;
    wasm::Store store(limits);
    store.set_fuel(zarndb::plugins::kPluginFuel);
    auto inst = store.instantiate(*module, imports);
    if (!inst) {
      std::fprintf(stderr, "jq: %s\n", inst.error().message.c_str());
      std::exit(1);
    }
    wasm::Memory* mem = (*inst)->memory();
    (void)mem->write(0, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    const std::uint64_t args[] = {0, request.size()};
    auto r = store.call((*inst)->get_export("handle")->func(), args);
    if (!r) {
      std::fprintf(stderr, "jq: %s\n", r.error().message.c_str());
      std::exit(1);
    }
    // Fuel was set before instantiating, so any burned there counts too. Each round overwrites the
    // figure and the last one is reported.
    f.fuel = zarndb::plugins::kPluginFuel - store.fuel();
    f.reply_bytes = (*r)[0] & 0xffffffffu;
    ++n;
  }
  f.calls_per_s = static_cast<double>(n) / seconds_since(t0);
  return f;
}

// Seconds for the full workload; wabt_s is already scaled up from its shorter run.
struct Figure {
  double native_s = 0, ours_s = 0, wabt_s = 0;
};

void print_kernel(const char* name, const Figure& f) {
  std::printf("%-22s native %8.3f s  ours %8.3f s  libwabt %8.3f s   ours/native %5.1fx  libwabt/ours %5.1fx\n", name,
              f.native_s, f.ours_s, f.wabt_s, f.ours_s / f.native_s, f.wabt_s / f.ours_s);
}

}  // namespace

int main(int argc, char** argv) {
  // Only the variable's presence counts, so ZARNDB_BENCH_QUICK=0 also gives the quick run.
  const bool quick = std::getenv("ZARNDB_BENCH_QUICK") != nullptr;
  auto print_jq = [](const JqFigure& f) {
    std::printf("jq \".\" on 1 KiB          %8.1f us a call, %lu fuel, reply %zu bytes\n", 1e6 / f.calls_per_s,
                static_cast<unsigned long>(f.fuel), f.reply_bytes);
  };
  if (argc > 1 && std::string_view(argv[1]) == "jq") {
    // The second argument is the window in seconds. atof gives 0 for text that is no number, which
    // still makes one call.
    print_jq(jq_dot_rate(argc > 2 ? std::atof(argv[2]) : 10.0));
    return 0;
  }
  const Bytes guest = read_file(ZARNDB_BENCH_GUEST);
  auto module = wasm::compile_module(guest);
  if (!module) {
    std::fprintf(stderr, "guest: %s\n", module.error().c_str());
    return 1;
  }
  wasm::Store store;
  wasm::Linker linker;
  store.set_fuel(~0ull >> 1);
  auto inst = store.instantiate(*module, linker);
  if (!inst) return 1;
  std::string error;
  auto reference = ref::Module::read(guest.data(), guest.size(), &error);
  if (!reference || !reference->instantiate(&error)) {
    std::fprintf(stderr, "libwabt: %s\n", error.c_str());
    return 1;
  }
  auto ours_call = [&](const char* name, std::uint64_t arg) {
    // Refilled to 2^63 - 1 before each call, so an earlier call can't leave a later one short.
    store.set_fuel(~0ull >> 1);
    auto r = store.call((*inst)->get_export(name)->func(), std::vector<std::uint64_t>{arg});
    // A failed call reads as 0, so in the timed runs it shows up as a result that differs from the
    // native one.
    return r ? (*r)[0] : 0;
  };

  std::printf("WebAssembly interpreter (fuel on)\n");
  {
    // The reference runs a tenth of the work; its time is scaled up.
    const std::uint64_t n = quick ? 10'000'000 : 100'000'000;
    Figure f;
    auto t0 = Clock::now();
    const std::uint64_t native = dependent_adds(n);
    f.native_s = seconds_since(t0);
    t0 = Clock::now();
    const std::uint64_t ours = ours_call("dependent_adds", n);
    f.ours_s = seconds_since(t0);
    t0 = Clock::now();
    reference->call("dependent_adds", {n / 10});
    f.wabt_s = seconds_since(t0) * 10;
    if (ours != native) std::printf("dependent_adds: results differ\n");
    print_kernel("10^8 dependent adds", f);
  }
  {
    const std::uint32_t passes = quick ? 4 : 32;
    // With 0 passes the kernel hashes nothing. The native code and both guests each have their own
    // copy of the data, so all three are filled before their clocks start.
    ours_call("fnv1a_passes", 0);  // fills the data
    reference->call("fnv1a_passes", {0});
    fnv1a_passes(0);
    Figure f;
    auto t0 = Clock::now();
    const std::uint32_t native = fnv1a_passes(passes);
    f.native_s = seconds_since(t0);
    t0 = Clock::now();
    const auto ours = static_cast<std::uint32_t>(ours_call("fnv1a_passes", passes));
    f.ours_s = seconds_since(t0);
    t0 = Clock::now();
    // For 32 passes libwabt runs 4 and its time is multiplied by 8. A quick run has 4 passes,
    // where 4 / 8 truncates to 0, so max keeps one pass and the factor becomes 4.
    reference->call("fnv1a_passes", {std::max<std::uint32_t>(1, passes / 8)});
    f.wabt_s = seconds_since(t0) * passes / std::max<std::uint32_t>(1, passes / 8);
    if (ours != native) std::printf("fnv1a_passes: results differ\n");
    print_kernel("FNV-1a 1 MiB x 32", f);
  }

  // A fresh sandbox and one echo call.
  const Bytes echo = echo_module();
  auto echo_plugin = plugins::compile_plugin_module(echo, plugins::kPluginMemoryLimit, plugins::kPluginFuel);
  if (!echo_plugin) {
    std::fprintf(stderr, "echo: %s\n", echo_plugin.error().message().c_str());
    return 1;
  }
  const Bytes request(256, 'x');
  const double window = quick ? 0.3 : 2.0;
  // All threads share the one compiled plugin. Each counts in its own n and adds to calls once at
  // the end, which keeps the shared counter out of the timed loop.
  auto ours_echo_rate = [&](int threads) {
    std::atomic<std::uint64_t> calls{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> pool;
    const auto t0 = Clock::now();
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        std::uint64_t n = 0;
        while (seconds_since(t0) < window) {
          auto r = plugins::call_plugin(*echo_plugin, request);
          // Only the reply's length is checked, not its bytes. A failed call still counts in n;
          // the message after the joins reveals it.
          if (!r || r->size() != request.size()) failed = true;
          ++n;
        }
        calls += n;
      });
    }
    for (auto& th : pool) th.join();
    if (failed) std::printf("echo: a call failed\n");
    // Divides by the time up to the last join, not by window, because calls begun just before the
    // deadline finish after it.
    return static_cast<double>(calls) / seconds_since(t0);
  };
  const double one = ours_echo_rate(1);
  const double eight = ours_echo_rate(8);
  double wabt_rate = 0;
  {
    std::uint64_t n = 0;
    const auto t0 = Clock::now();
    auto m = ref::Module::read(echo.data(), echo.size(), &error);
    while (seconds_since(t0) < window) {
      // Instantiating again for each call gives the reference a fresh sandbox as well, while the
      // module is read once.
      m->instantiate(&error);
      m->write_memory(0, request.data(), request.size());
      auto out = m->call("handle", {0, request.size()});
      Bytes answer(request.size());
      m->read_memory(0, answer.data(), answer.size());
      ++n;
    }
    wabt_rate = static_cast<double>(n) / seconds_since(t0);
  }
  // Rates are the inverse of times, so libwabt's time over ours is one / wabt_rate: 50,000 against
  // 10,000 calls/s prints 5.00x.
  std::printf("fresh sandbox + echo    ours %9.0f calls/s  libwabt %9.0f calls/s  (libwabt/ours time %4.2fx)\n", one,
              wabt_rate, one / wabt_rate);
  std::printf("                        8 threads %9.0f calls/s = %4.1fx one thread\n", eight, eight / one);

  print_jq(jq_dot_rate(window));

  // Compiling a 3 MB module.
  const Bytes large = large_module(3'000'000);
  auto t0 = Clock::now();
  auto compiled = wasm::compile_module(large);
  const double ours_compile = seconds_since(t0);
  t0 = Clock::now();
  auto ref_compiled = ref::Module::read(large.data(), large.size(), &error);
  const double wabt_compile = seconds_since(t0);
  // If ours compiled, the failure is the reference's and its text is in error. The figures print
  // either way.
  if (!compiled || !ref_compiled) std::printf("large module: %s\n", compiled ? error.c_str() : compiled.error().c_str());
  std::printf("compile %.1f MB          ours %6.3f s (%5.1f MB/s)  libwabt %6.3f s (%5.1f MB/s)\n",
              large.size() / 1e6, ours_compile, large.size() / 1e6 / ours_compile, wabt_compile,
              large.size() / 1e6 / wabt_compile);
  return 0;
}
