// Plugin calls end to end: the calling convention's edge cases, the memory
// bound on every memory, fuel, the host-call frame and log_message, and a C
// guest built with the plugin toolchain matching its native build on eight
// threads sharing one module.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/plugins/plugin_host.h"
#include "zarndb-lib/plugins/wasm/runtime.h"
#include "zarndb-lib/plugins/wasm_runtime.h"

// Sends byte requests into small guest modules and checks the bytes or the error that come back.
// Most tests compile a module from disk with load, build a request with pattern, le32 or packed,
// and hand both to call_plugin; two of the PluginFrame tests skip the guest and call the host-side
// JSON helpers on a MemoryContext. The log tests read what a call logged through a
// logging::Capture, which has to exist before the call. The function declared here is linked in
// natively, and its results are what the last test expects from the guest.
extern "C" std::uint64_t run(std::uint32_t seed);

namespace zarndb::plugins {
namespace {

using Kind = WasmRuntimeError::Kind;

core::Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Compiles a fresh module on each use, so a test can pick its own memory limit and fuel. The error
// text is streamed only when the check fails, because gtest evaluates the streamed part on failure
// alone.
WasmPluginModule load(const std::string& name, std::uint64_t memory_limit = kPluginMemoryLimit,
                      std::uint64_t fuel = kPluginFuel) {
  auto m = compile_plugin_module(read_file(std::filesystem::path(ZARNDB_WASM_TEST_MODULES) / (name + ".wasm")),
                                 memory_limit, fuel);
  EXPECT_TRUE(m.has_value()) << name << ": " << m.error().message();
  return *m;
}

// Byte i is i * 7 + 3 modulo 256, so the bytes run 3, 10, 17 and repeat only after 256. A slice
// taken from a wrong nearby offset therefore differs from the right one.
core::Bytes pattern(std::size_t n) {
  core::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// Copies the value in the host's own byte order, which matches what a guest reads when the host is
// little-endian: 255 becomes ff 00 00 00.
core::Bytes le32(std::uint32_t v) {
  core::Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// Puts the offset in the high and the length in the low 32 bits of the first eight bytes and
// leaves pattern bytes after them, so size must be at least 8. The offset is widened before the
// shift, since shifting a 32-bit value by 32 is undefined. For (8, 8) the value is
// 0x0000000800000008.
core::Bytes packed(std::uint32_t offset, std::uint32_t length, std::size_t size = 16) {
  core::Bytes b = pattern(size);
  const std::uint64_t v = (static_cast<std::uint64_t>(offset) << 32) | length;
  std::memcpy(b.data(), &v, 8);
  return b;
}

// Folds success and failure into one string, so that a single column of a case table can state
// either.
std::string outcome(const std::expected<core::Bytes, WasmRuntimeError>& r) {
  if (r) return "ok:" + std::to_string(r->size());
  return r.error().message();
}

TEST(PluginCall, ConventionEdgeCases) {
  struct Case {
    const char* what;
    const char* module;
    core::Bytes request;
    std::string expected;  // "ok:<size>" or the error's display text
    // Stays the last member so that rows which need no special limit can leave it out.
    std::uint64_t memory_limit = kPluginMemoryLimit;
  };
  // The sizes sit on the edges: 65536 bytes are exactly one page and 65537 need a second. The
  // answer at 65000 with length 1000 would end at 66000, past a single page, while length 0 is
  // accepted even at offset 0xffffffff.
  const Case cases[] = {
      {"request fills the imported memory's one page", "echo_imported", pattern(65536), "ok:65536"},
      {"one byte more", "echo_imported", pattern(65537), "memory limit exceeded"},
      {"a limit below a page still gives one page", "echo_imported", pattern(65536), "ok:65536", 1000},
      {"own 17-page memory takes a larger request", "echo_own", pattern(100 * 1024), "ok:102400"},
      {"without any memory the host's carries it", "no_memory", pattern(10), "ok:10"},
      {"length 0 answers nothing wherever it points", "packed_result", packed(0xffffffffu, 0), "ok:0"},
      {"answer beyond the memory", "packed_result", packed(65000, 1000), "memory access out of bounds"},
      {"answer inside the request", "packed_result", packed(8, 8), "ok:8"},
      {"no handle", "no_handle", pattern(4), "exported function not found: handle"},
      {"endless handle", "spin_handle", pattern(4), "fuel limit exceeded (execution too long)"},
  };
  for (const Case& c : cases) {
    auto r = call_plugin(load(c.module, c.memory_limit), c.request);
    EXPECT_EQ(outcome(r), c.expected) << c.what;
    // Contents are compared just for the echo modules. A packed_result answer is a slice of the
    // request, so comparing it with the whole request would fail.
    if (r && !r->empty() && std::string(c.module).starts_with("echo")) {
      EXPECT_EQ(*r, c.request) << c.what;
    }
  }
  // The table checks only the size of this answer. Its bytes are 8 to 15 of the request, which
  // packed leaves as pattern wrote them, so they must equal the second half of a fresh
  // pattern(16), starting with 59.
  auto inside = call_plugin(load("packed_result"), packed(8, 8));
  ASSERT_TRUE(inside.has_value());
  const core::Bytes request = pattern(16);
  EXPECT_EQ(*inside, core::Bytes(request.begin() + 8, request.end()));
}

// Each result is asserted to be a failure before error() is read, because reading the error of an
// expected that holds a value is undefined.
TEST(PluginCall, FailuresCarryTheirKindAndText) {
  auto mismatch = call_plugin(load("handle_i32"), pattern(4));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, Kind::ExportNotFound);
  // A handle of the wrong type is reported under the kind for a missing export, so the text is
  // what names the mismatch. Only the prefix is pinned; the detail after it may vary.
  EXPECT_TRUE(mismatch.error().message().starts_with("exported function not found: handle type mismatch: "))
      << mismatch.error().message();

  // This module fails while it is being instantiated and gets InstantiateFailed. Fuel that runs
  // out inside handle, as with spin_handle below, gets FuelExhausted instead.
  auto start = call_plugin(load("spin_start"), pattern(4));
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().kind, Kind::InstantiateFailed);

  auto foreign = call_plugin(load("foreign_import"), pattern(4));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().kind, Kind::InstantiateFailed);
  EXPECT_TRUE(foreign.error().message().starts_with("failed to instantiate WASM module: ")) << foreign.error().message();

  auto spin = call_plugin(load("spin_handle"), pattern(4));
  ASSERT_FALSE(spin.has_value());
  EXPECT_EQ(spin.error().kind, Kind::FuelExhausted);

  const core::Bytes garbage{0x00, 0x61, 0x73, 0x6d, 0x02, 0x00, 0x00, 0x00};
  auto compiled = compile_plugin_module(garbage, kPluginMemoryLimit, kPluginFuel);
  ASSERT_FALSE(compiled.has_value());
  EXPECT_EQ(compiled.error().kind, Kind::CompileFailed);
  EXPECT_TRUE(compiled.error().message().starts_with("failed to compile WASM module: "));
}

// Asks the guest to grow its memory and answers what it reports: the old page count, or -1 when
// refused. A failed call or an answer of the wrong size gives -2, which cannot be mistaken for a
// refused growth.
std::int32_t grow_result(const WasmPluginModule& m, std::uint32_t pages) {
  auto r = call_plugin(m, le32(pages));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r || r->size() != 4) return -2;
  std::int32_t v = 0;
  std::memcpy(&v, r->data(), 4);
  return v;
}

TEST(PluginCall, EveryMemoryIsBoundedByTheLimit) {
  // 16 MiB is 256 pages; each memory starts with one.
  for (const char* name : {"grow_imported", "grow_own"}) {
    const WasmPluginModule m = load(name);
    // Growing by 255 from one page reaches exactly 256 and answers the old size, 1; growing by 256
    // would need 257 pages. With the 16-page limit below, the same edge lies between 15 and 16.
    EXPECT_EQ(grow_result(m, 255), 1) << name;
    EXPECT_EQ(grow_result(m, 256), -1) << name;
    const WasmPluginModule small = load(name, 16 * 65536);
    EXPECT_EQ(grow_result(small, 15), 1) << name;
    EXPECT_EQ(grow_result(small, 16), -1) << name;
  }
  // The module compiles, since load checks that, but its initial memory does not fit the default
  // limit, so instantiation fails. A limit of 300 pages is enough for it.
  auto big = call_plugin(load("big_own_memory"), pattern(4));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, Kind::InstantiateFailed);
  EXPECT_TRUE(call_plugin(load("big_own_memory", 300 * 65536), pattern(4)).has_value());
}

// What the frame module answers for a read_file call with (ptr, len) and
// `tail` placed after the eight header bytes.
std::string frame_answer(std::int32_t ptr, std::int32_t len, const std::string& tail = "") {
  // The tail begins at offset 8 of the request, which is why the cases that point at their own
  // JSON pass 8 as ptr.
  core::Bytes request(8);
  std::memcpy(request.data(), &ptr, 4);
  std::memcpy(request.data() + 4, &len, 4);
  request.insert(request.end(), tail.begin(), tail.end());
  auto r = call_plugin(load("frame"), request);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r) return {};
  return std::string(r->begin(), r->end());
}

TEST(PluginFrame, ArgumentErrorsArriveAsErrorObjects) {
  struct Case {
    std::int32_t ptr, len;
    std::string tail;
    std::string expected;
  };
  // Negative values are refused first, then lengths above 16777216, then ranges outside the
  // memory: 65530 + 10 = 65540 passes the first two checks and ends beyond one page of 65536
  // bytes. A readable object gets further and fails on the missing database or the missing path.
  const Case cases[] = {
      {-1, 2, "", R"j({"error":"Invalid guest memory access: ptr=-1, len=2 (negative values not allowed)"})j"},
      {8, -5, "", R"j({"error":"Invalid guest memory access: ptr=8, len=-5 (negative values not allowed)"})j"},
      {0, 16777217, "", R"j({"error":"Guest message too large: 16777217 bytes (max 16777216 bytes)"})j"},
      // Exactly 16 MiB is not too large; it is read, and leaves this memory.
      {0, 16777216, "", R"j({"error":"Failed to read from guest memory"})j"},
      {65530, 10, "", R"j({"error":"Failed to read from guest memory"})j"},
      {8, 13, R"({"path":"/x"})", R"({"error":"Database access not available in this plugin context"})"},
      {8, 12, R"({"other":1})", R"({"error":"Missing 'path' argument"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_answer(c.ptr, c.len, c.tail), c.expected) << c.ptr << "," << c.len;
  EXPECT_TRUE(frame_answer(8, 6, R"j({"a":})j").starts_with(R"j({"error":"Failed to parse JSON arguments: )j"));
}

// A start function runs during instantiation, before the host context has been given a memory. The
// module answers an empty request with the eight-byte result its early host call received, which
// must be 0.
TEST(PluginFrame, HostCallsFromTheStartFunctionFindNoMemory) {
  logging::Capture logs;
  auto r = call_plugin(load("frame"), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 8u);
  std::int64_t start_result = -1;
  std::memcpy(&start_result, r->data(), 8);
  EXPECT_EQ(start_result, 0);
  EXPECT_TRUE(logs.contains("log_message called before memory was set"));
}

// A context over a memory of `pages` pages in a store of its own.
struct MemoryContext {
  // Minimum and maximum are the same, so the memory has a fixed size, and the store's byte limit
  // is exactly that size. The context has to receive the pointer, because the host helpers reach
  // the memory through it.
  explicit MemoryContext(std::uint64_t pages) : store(wasm::StoreLimits{.memory_bytes = pages * wasm::kPageSize}) {
    memory = *store.create_memory(wasm::MemoryType{wasm::Limits{pages, pages}});
    context.memory = memory;
  }
  wasm::Store store;
  wasm::Memory* memory;
  PluginHostContext context;
};

TEST(PluginFrame, DeepArgumentsAreRefusedWithoutRecursion) {
  // 257 pages are 16842752 bytes, one page more than the 16777216 allowed for a message. The
  // brackets therefore pass the size and range checks, and the refusal comes from the parser.
  MemoryContext m(257);
  const std::string brackets(kMaxGuestMessageBytes, '[');
  m.memory->write(0, std::span(reinterpret_cast<const std::uint8_t*>(brackets.data()), brackets.size()));
  auto r = read_guest_json_args(m.context, 0, static_cast<std::int32_t>(kMaxGuestMessageBytes));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Failed to parse JSON arguments: ")) << r.error();

  // Writes balanced brackets, such as [[[]]] for depth 3, so the text is valid JSON and only its
  // depth can get it refused. The length passed covers just this text, so brackets left over from
  // the earlier write are not read.
  auto nested = [&](std::size_t depth) {
    std::string text(depth, '[');
    text.append(depth, ']');
    m.memory->write(0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return read_guest_json_args(m.context, 0, static_cast<std::int32_t>(text.size()));
  };
  EXPECT_TRUE(nested(kMaxArgumentDepth).has_value());
  EXPECT_FALSE(nested(kMaxArgumentDepth + 1).has_value());
}

// The result is written at address 0 and its length returned, with 0 standing for failure. Byte
// order puts "B" (0x42) before "a" (0x61). The 70000-character string exceeds the 65536 bytes of
// one page, and a context without a memory also answers 0.
TEST(PluginFrame, ResultsAreCompactWithKeysInByteOrderAndMustFit) {
  MemoryContext m(1);
  const auto value = nlohmann::json::parse(R"j({"b":1,"a":{"d":[1,{"z":0,"y":null}],"c":"x"},"B":true})j");
  const std::string expected = R"j({"B":true,"a":{"c":"x","d":[1,{"y":null,"z":0}]},"b":1})j";
  EXPECT_EQ(write_guest_json_result(m.context, value), static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.memory->data()), expected.size()), expected);
  EXPECT_EQ(write_guest_json_result(m.context, nlohmann::json(std::string(70000, 'x'))), 0);
  EXPECT_EQ(write_guest_json_result(m.context, nlohmann::json(std::string("\xff"))), 0);  // not UTF-8
  PluginHostContext without_memory;
  EXPECT_EQ(write_guest_error(without_memory, "x"), 0);
}

// Logs through the log module: level text, message text, and optionally
// ranges of its own.
struct LogCall {
  std::string level;
  std::string message;
  // In order: level pointer, level length, message pointer, message length. When set, these
  // replace the computed ranges, which lets a case point outside the memory or use negative
  // values.
  std::optional<std::array<std::int32_t, 4>> ranges = std::nullopt;
};

// Builds a 16-byte header of four integers followed by the two texts. For level "warn" and message
// "w" the header is 16, 4, 20, 1.
void call_log(const LogCall& c) {
  core::Bytes request(16);
  std::array<std::int32_t, 4> r{16, static_cast<std::int32_t>(c.level.size()),
                                static_cast<std::int32_t>(16 + c.level.size()),
                                static_cast<std::int32_t>(c.message.size())};
  if (c.ranges) r = *c.ranges;
  std::memcpy(request.data(), r.data(), 16);
  request.insert(request.end(), c.level.begin(), c.level.end());
  request.insert(request.end(), c.message.begin(), c.message.end());
  auto result = call_plugin(load("log"), request);
  EXPECT_TRUE(result.has_value()) << result.error().message();
}

TEST(PluginLog, LevelsTargetsAndUnreadableRanges) {
  struct Case {
    LogCall call;
    logging::Level level;
    std::string target;
    std::string message;
  };
  // Level names match in any case, and an unknown or unreadable one falls back to Info. An invalid
  // UTF-8 byte becomes U+FFFD, and control characters and backslashes are escaped, so a message
  // cannot begin a log line of its own. An unreadable message keeps its level but is replaced by a
  // marker; negative ranges drop the guest's message and warn under the runtime's own target.
  const Case cases[] = {
      {{"WARNING", "careful"}, logging::Level::Warn, "wasm_plugin", "careful"},
      {{"warn", "w"}, logging::Level::Warn, "wasm_plugin", "w"},
      {{"Error", "e"}, logging::Level::Error, "wasm_plugin", "e"},
      {{"debug", "d"}, logging::Level::Debug, "wasm_plugin", "d"},
      {{"TRACE", "t"}, logging::Level::Trace, "wasm_plugin", "t"},
      {{"fatal", "f"}, logging::Level::Info, "wasm_plugin", "f"},
      {{"info", "bad \xff utf-8"}, logging::Level::Info, "wasm_plugin", "bad \xef\xbf\xbd utf-8"},
      {{"error", "line\nERROR forged\r\x1b[0m\\"}, logging::Level::Error, "wasm_plugin",
       "line\\nERROR forged\\r\\u001b[0m\\\\"},
      {{"error", "", std::array<std::int32_t, 4>{16, 5, 70000, 4}}, logging::Level::Error, "wasm_plugin",
       "<unreadable>"},
      {{"", "", std::array<std::int32_t, 4>{70000, 5, 0, 0}}, logging::Level::Info, "wasm_plugin", ""},
      {{"", "", std::array<std::int32_t, 4>{-1, 2, 3, -4}}, logging::Level::Warn,
       std::string(kRuntimeLogTarget), "log_message: negative ptr/len (level_ptr=-1, level_len=2, msg_ptr=3, msg_len=-4)"},
  };
  for (const Case& c : cases) {
    // A new capture per case keeps earlier records out, so the count of exactly one also shows
    // that the call logged nothing else.
    logging::Capture logs;
    call_log(c.call);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << c.message;
    EXPECT_EQ(records[0].level, c.level) << c.message;
    EXPECT_EQ(records[0].target, c.target) << c.message;
    EXPECT_EQ(records[0].message, c.message);
  }
}

TEST(PluginCall, ImportsThatDoNotLinkNameTheImport) {
  const struct {
    const char* module;
    const char* message;
  } cases[] = {
      {"foreign_import", "failed to instantiate WASM module: unknown import: wasi_snapshot_preview1::fd_write"},
      {"host_type_mismatch", "failed to instantiate WASM module: incompatible import type: zarndb::zarndb_read_file"},
      {"memory_as_function", "failed to instantiate WASM module: incompatible import type: env::memory"},
  };
  for (const auto& c : cases) {
    auto r = call_plugin(load(c.module), pattern(4));
    ASSERT_FALSE(r.has_value()) << c.module;
    EXPECT_EQ(r.error().kind, Kind::InstantiateFailed) << c.module;
    EXPECT_EQ(r.error().message(), c.message) << c.module;
  }
}

// Calls on one thread reuse the last call's memory; none sees what another
// wrote, whether the guest or a host function wrote it.
TEST(PluginCall, ACallSeesNoneOfTheLastCallsWrites) {
  // One module is called three times on this thread, so the second and third calls are the ones
  // that could meet leftovers. The answer holds a count that must be 0, then a first byte that
  // must be the opening brace of a JSON object written by the host.
  const WasmPluginModule probe = load("reuse_probe");
  for (int i = 0; i < 3; ++i) {
    auto r = call_plugin(probe, core::Bytes{'x'});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), 8u);
    std::uint32_t nonzero = 0, host_first = 0;
    std::memcpy(&nonzero, r->data(), 4);
    std::memcpy(&host_first, r->data() + 4, 4);
    EXPECT_EQ(nonzero, 0u) << "call " << i;
    EXPECT_EQ(host_first, static_cast<std::uint32_t>('{')) << "call " << i;
  }
}

// The guest must answer 1 on each of the 400 calls; a count carried over from another call would
// show up as 2 or more.
TEST(PluginCall, ConcurrentCallsShareNothingButTheModule) {
  const WasmPluginModule counter = load("counter");
  std::vector<std::thread> threads;
  // Each thread writes only its own element. That is free of races for int, but would not be for
  // vector<bool>, whose elements share bytes.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto r = call_plugin(counter, {});
        if (!r || *r != le32(1)) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << t;
}

TEST(PluginCall, CGuestMatchesItsNativeBuildOnEightThreads) {
  auto m = compile_plugin_module(read_file(ZARNDB_WASM_GUEST), kPluginMemoryLimit, 100'000'000);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // The native build keeps its buffers in static storage: one thread only.
  constexpr std::uint32_t kThreads = 8, kCalls = 20;
  // Filled completely before any thread starts and only read afterwards, so it needs no lock.
  // Thread 2, call 3 is element 2 * 20 + 3 = 43.
  std::vector<std::uint64_t> expected(kThreads * kCalls);
  // Gives each of the 160 calls a different seed, so threads that mixed up their data would not
  // agree by accident. Thread 2, call 3 gets 2000 + 23757 = 25757.
  auto seed_of = [](std::uint32_t t, std::uint32_t i) { return t * 1000 + i * 7919; };
  for (std::uint32_t t = 0; t < kThreads; ++t)
    for (std::uint32_t i = 0; i < kCalls; ++i) expected[t * kCalls + i] = run(seed_of(t, i));
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A thread stops at its first failure and keeps the text in its own slot, which the main
      // thread reads after the join.
      for (std::uint32_t i = 0; i < kCalls && failures[t].empty(); ++i) {
        auto r = call_plugin(*m, le32(seed_of(t, i)));
        if (!r) {
          failures[t] = r.error().message();
          break;
        }
        std::uint64_t got = 0;
        if (r->size() == 8) std::memcpy(&got, r->data(), 8);
        if (got != expected[t * kCalls + i]) failures[t] = "seed " + std::to_string(seed_of(t, i)) + " differs";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::uint32_t t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << t;
}

}  // namespace
}  // namespace zarndb::plugins
