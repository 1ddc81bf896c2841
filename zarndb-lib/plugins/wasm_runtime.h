#pragma once
// Plugin modules and plugin calls. A module is compiled once and shared
// read-only by every call on every thread; each call runs in a fresh sandbox
// (store, memory, instance) that lives only for that call. The host functions
// and the resolution of the module's imports are made once and shared.
//
// Calling convention: the request is written at offset 0 of the guest's
// memory (its exported "memory", else the host's "env"."memory"), `handle`
// (i32, i32) -> i64 is called with (0, length) and answers
// (offset << 32 | length) of its response.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/plugins/wasm/module.h"

namespace zarndb::database {
class Database;
}
namespace zarndb::system {
class GroupsOfUserCache;
class ApiKeyCache;
}  // namespace zarndb::system

namespace zarndb::plugins {

struct WasmRuntimeError {
  enum class Kind : std::uint8_t {
    CompileFailed,
    InstantiateFailed,
    Trapped,
    ExportNotFound,
    MemoryLimitExceeded,
    FuelExhausted,
    OutOfBounds,
    NotQuick,  // a quick call went past its bounds; nothing of it took effect
  };
  Kind kind = Kind::Trapped;
  std::string text;  // the payload of the kinds that carry one

  std::string message() const;
  friend bool operator==(const WasmRuntimeError&, const WasmRuntimeError&) = default;
};

// Limits of the callers.
inline constexpr std::uint64_t kPluginMemoryLimit = 16 * 1024 * 1024;
inline constexpr std::uint64_t kPluginFuel = 10'000'000;
inline constexpr std::uint64_t kParserPluginFuel = 1'000'000;

// The bounds of a quick call, one run where the request arrived instead of on
// the blocking pool: its time is bounded by its fuel (200,000 units run in
// about 0.15 ms, 0.4 ms when all go to bulk writes) and by the few bytes it
// may read. Of the host
// functions only zarndb_read_file is open to it, and only while the files it
// reads stay within `read_bytes`; anything else ends the call as NotQuick
// before it acts, and the caller then makes the full call.
struct QuickCallLimits {
  std::uint64_t request_bytes = 16 * 1024;
  std::uint64_t fuel = 200'000;
  std::uint64_t read_bytes = 64 * 1024;
};

// How a module's calls link, worked out when it is compiled.
struct PluginCallPlan;

// A compiled plugin: immutable, cheap to copy (the module is shared).
struct WasmPluginModule {
  wasm::ModulePtr module;
  std::uint64_t memory_limit = kPluginMemoryLimit;  // bytes; bounds every memory of a call
  std::uint64_t fuel = kPluginFuel;                 // given to each call
  std::shared_ptr<const PluginCallPlan> plan;        // worked out per call when absent
};

[[nodiscard]] std::expected<WasmPluginModule, WasmRuntimeError> compile_plugin_module(core::ByteView wasm_bytes,
                                                                                      std::uint64_t memory_limit,
                                                                                      std::uint64_t fuel);

// A call without caller context: host functions that touch the database
// refuse every path.
[[nodiscard]] std::expected<core::Bytes, WasmRuntimeError> call_plugin(const WasmPluginModule& module,
                                                                       core::ByteView request);

// A call on behalf of `caller`, whose host functions reach `database` with the
// caller's rights. Every handle may be null.
[[nodiscard]] std::expected<core::Bytes, WasmRuntimeError> call_plugin_with_context(
    const WasmPluginModule& module, core::ByteView request, std::shared_ptr<database::Database> database,
    std::optional<events::RequestContext> caller, std::shared_ptr<system::GroupsOfUserCache> group_cache,
    std::shared_ptr<system::ApiKeyCache> api_key_cache,
    std::function<void(std::string_view path, bool deleted)> after_change = {},
    const QuickCallLimits* quick = nullptr);

}  // namespace zarndb::plugins
