#include "zarndb-lib/plugins/wasm_runtime.h"

#include <algorithm>

#include "zarndb-lib/plugins/plugin_host.h"
#include "zarndb-lib/plugins/wasm/runtime.h"

namespace zarndb::plugins {
namespace {

using Kind = WasmRuntimeError::Kind;

std::unexpected<WasmRuntimeError> fail(Kind kind, std::string text = {}) {
  return std::unexpected(WasmRuntimeError{kind, std::move(text)});
}

std::expected<core::Bytes, WasmRuntimeError> run_call(const WasmPluginModule& module, core::ByteView request,
                                                      PluginHostContext& context) {
  using wasm::ValType;
  // The host memory: at least one page, at most the limit; the same bound
  // holds for a memory the module defines itself.
  const std::uint64_t max_pages = std::max<std::uint64_t>(1, module.memory_limit / wasm::kPageSize);
  wasm::StoreLimits limits;
  limits.memory_bytes = max_pages * wasm::kPageSize;
  wasm::Store store(limits, &context);
  store.set_fuel(module.fuel);

  wasm::Linker linker;
  if (auto ok = register_host_functions(store, linker); !ok) return std::unexpected(ok.error());
  auto host_memory = store.create_memory(wasm::MemoryType{wasm::Limits{1, max_pages}});
  if (!host_memory) return fail(Kind::InstantiateFailed, host_memory.error().message);
  if (auto ok = linker.define("env", "memory", wasm::Extern::of(*host_memory)); !ok)
    return fail(Kind::InstantiateFailed, ok.error());

  auto instance = store.instantiate(module.module, linker);
  if (!instance) return fail(Kind::InstantiateFailed, instance.error().message);

  wasm::Memory* memory = *host_memory;
  if (auto exported = (*instance)->get_export("memory"); exported && exported->memory() != nullptr)
    memory = exported->memory();
  context.memory = memory;

  if (request.size() > memory->size()) return fail(Kind::MemoryLimitExceeded);
  if (!memory->write(0, request)) return fail(Kind::OutOfBounds);

  auto handle = (*instance)->get_export("handle");
  if (!handle || handle->func() == nullptr) return fail(Kind::ExportNotFound, "handle");
  const wasm::FuncType wanted{{ValType::I32, ValType::I32}, {ValType::I64}};
  wasm::Func* func = handle->func();
  if (!(*func->type == wanted))
    return fail(Kind::ExportNotFound, "handle type mismatch: expected " + wasm::to_string(wanted) + ", found " +
                                          wasm::to_string(*func->type));

  const std::uint64_t args[] = {0, static_cast<std::uint32_t>(request.size())};
  auto result = store.call(func, args);
  if (!result) {
    if (result.error().outcome == wasm::Outcome::FuelExhausted) return fail(Kind::FuelExhausted);
    return fail(Kind::Trapped, result.error().message);
  }
  const std::uint64_t packed = (*result)[0];
  const std::uint64_t length = packed & 0xffffffffu;
  const std::uint64_t offset = packed >> 32;
  if (length == 0) return core::Bytes{};
  if (offset + length > memory->size()) return fail(Kind::OutOfBounds);
  core::Bytes response(length);
  if (!memory->read(offset, response)) return fail(Kind::OutOfBounds);
  return response;
}

}  // namespace

std::string WasmRuntimeError::message() const {
  switch (kind) {
    case Kind::CompileFailed: return "failed to compile WASM module: " + text;
    case Kind::InstantiateFailed: return "failed to instantiate WASM module: " + text;
    case Kind::Trapped: return "WASM execution trapped: " + text;
    case Kind::ExportNotFound: return "exported function not found: " + text;
    case Kind::MemoryLimitExceeded: return "memory limit exceeded";
    case Kind::FuelExhausted: return "fuel limit exceeded (execution too long)";
    case Kind::OutOfBounds: return "memory access out of bounds";
  }
  return text;
}

std::expected<WasmPluginModule, WasmRuntimeError> compile_plugin_module(core::ByteView wasm_bytes,
                                                                        std::uint64_t memory_limit,
                                                                        std::uint64_t fuel) {
  auto module = wasm::compile_module(wasm_bytes);
  if (!module) return fail(Kind::CompileFailed, module.error());
  return WasmPluginModule{std::move(*module), memory_limit, fuel};
}

std::expected<core::Bytes, WasmRuntimeError> call_plugin(const WasmPluginModule& module, core::ByteView request) {
  PluginHostContext context;
  return run_call(module, request, context);
}

std::expected<core::Bytes, WasmRuntimeError> call_plugin_with_context(
    const WasmPluginModule& module, core::ByteView request, std::shared_ptr<database::Database> database,
    std::optional<events::RequestContext> caller, std::shared_ptr<system::GroupsOfUserCache> group_cache,
    std::shared_ptr<system::ApiKeyCache> api_key_cache, std::function<void(std::string_view, bool)> after_change) {
  PluginHostContext context;
  context.after_change = std::move(after_change);
  context.caller = std::move(caller);
  context.database = std::move(database);
  context.group_cache = std::move(group_cache);
  context.api_key_cache = std::move(api_key_cache);
  return run_call(module, request, context);
}

}  // namespace zarndb::plugins
