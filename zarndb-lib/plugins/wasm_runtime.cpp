/*
 * Compiles plugin modules and runs single requests through them, each call in a store of its own
 * that ends with the call. Compiling also prepares a plan of the imports, so a call whose imports
 * all resolve skips looking them up by name. A call picks its memory, writes the request at
 * address 0, runs the guest's `handle` and copies out the range its result describes. The
 * PluginHostContext is reachable through the store's data pointer, so it must outlive the store,
 * and its memory must be set before `handle` runs.
 */
#include "zarndb-lib/plugins/wasm_runtime.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "zarndb-lib/plugins/plugin_host.h"
#include "zarndb-lib/plugins/wasm/runtime.h"

namespace zarndb::plugins {
namespace {

using Kind = WasmRuntimeError::Kind;

std::unexpected<WasmRuntimeError> fail(Kind kind, std::string text = {}) {
  return std::unexpected(WasmRuntimeError{kind, std::move(text)});
}

}  // namespace

// Depends only on the module and the host functions, so one const plan can serve many calls. The
// items are pointers to host objects, which must outlive the plan.
struct PluginCallPlan {
  std::vector<wasm::Extern> imports;      // one per import; the "env"."memory" slots empty
  std::vector<std::size_t> memory_slots;  // the imports of "env"."memory"
  bool host_memory = false;               // whether a call makes "env"."memory"
  bool resolved = true;                   // false: an import nothing defines
};

namespace {

// Walks the imports in module order and adds exactly one entry for each, empty or not, so that
// positions match what instantiate expects. "env"."memory" is tested first and is therefore left
// for the call to supply, whatever the host functions define.
PluginCallPlan make_plan(const wasm::Module& m) {
  PluginCallPlan plan;
  plan.imports.reserve(m.imports.size());
  for (const wasm::Import& imp : m.imports) {
    if (imp.module == "env" && imp.name == "memory") {
      // Recorded before the empty entry is added, so the size is that entry's index.
      plan.memory_slots.push_back(plan.imports.size());
      plan.imports.emplace_back();
    } else if (const wasm::Extern* item = plugin_host_functions().find(imp.module, imp.name)) {
      plan.imports.push_back(*item);
    } else {
      plan.resolved = false;
      plan.imports.emplace_back();
    }
  }
  // The request goes to the guest's own "memory", else to the host's.
  const wasm::Export* own = m.find_export("memory");
  // A module that exports its own memory and imports none needs no host memory. In every other
  // case one is made, which guarantees that run_call has a memory to write the request to.
  plan.host_memory = !plan.memory_slots.empty() || own == nullptr || own->kind != wasm::ExternKind::Memory;
  return plan;
}

std::expected<core::Bytes, WasmRuntimeError> run_call(const WasmPluginModule& module, core::ByteView request,
                                                      PluginHostContext& context) {
  using wasm::ValType;
  // Checked before a store or memory is made, so an oversized request costs a quick call almost
  // nothing.
  if (context.quick != nullptr && request.size() > context.quick->request_bytes) return fail(Kind::NotQuick);
  // Declared outside the condition because `plan` may refer to it for the rest of the call.
  std::optional<PluginCallPlan> own_plan;
  if (module.plan == nullptr) own_plan = make_plan(*module.module);
  const PluginCallPlan& plan = module.plan != nullptr ? *module.plan : *own_plan;

  // The host memory: at least one page, at most the limit; the same bound
  // holds for a memory the module defines itself.
  const std::uint64_t max_pages = std::max<std::uint64_t>(1, module.memory_limit / wasm::kPageSize);
  // The limit rounds down to whole pages: 200000 bytes give 3 pages, or 196608 bytes, while 1000
  // bytes still give one page.
  wasm::StoreLimits limits;
  limits.memory_bytes = max_pages * wasm::kPageSize;
  wasm::Store store(limits, &context);
  // Remembers which budget applies. If the quick one is the smaller, running out means the call
  // was not quick; otherwise it means the plugin used up its own fuel.
  const bool fuel_cut = context.quick != nullptr && context.quick->fuel < module.fuel;
  store.set_fuel(fuel_cut ? context.quick->fuel : module.fuel);

  wasm::Memory* host_memory = nullptr;
  if (plan.host_memory) {
    auto made = store.create_memory(wasm::MemoryType{wasm::Limits{1, max_pages}});
    if (!made) return fail(Kind::InstantiateFailed, made.error().message);
    host_memory = *made;
  }
  wasm::ExecResult<wasm::Instance*> instance;
  if (!plan.resolved) {
    // Refused, with the message of the first import that does not link.
    wasm::Linker linker = plugin_host_functions();
    // Defined in a copy of the host linker, because this memory belongs to this call alone.
    if (host_memory != nullptr) (void)linker.define("env", "memory", wasm::Extern::of(host_memory));
    instance = store.instantiate(module.module, linker);
  } else if (plan.memory_slots.empty()) {
    instance = store.instantiate(module.module, plan.imports);
  } else {
    // The plan is shared and const, so the call's own memory goes into a copy of its imports.
    std::vector<wasm::Extern> imports = plan.imports;
    for (std::size_t slot : plan.memory_slots) imports[slot] = wasm::Extern::of(host_memory);
    instance = store.instantiate(module.module, imports);
  }
  if (!instance) return fail(Kind::InstantiateFailed, instance.error().message);

  wasm::Memory* memory = host_memory;
  // The module's exported memory wins over the host's. If there is no such export, make_plan has
  // seen to it that host_memory is set.
  if (auto exported = (*instance)->get_export("memory"); exported && exported->memory() != nullptr)
    memory = exported->memory();
  context.memory = memory;

  // Measured against the current size, not the maximum: the memory is not grown to fit a request.
  if (request.size() > memory->size()) return fail(Kind::MemoryLimitExceeded);
  if (!memory->write(0, request)) return fail(Kind::OutOfBounds);

  auto handle = (*instance)->get_export("handle");
  if (!handle || handle->func() == nullptr) return fail(Kind::ExportNotFound, "handle");
  static const wasm::FuncType wanted{{ValType::I32, ValType::I32}, {ValType::I64}};
  wasm::Func* func = handle->func();
  // Parameters and results must match exactly, because the raw words below are passed and read by
  // this signature.
  if (!(*func->type == wanted))
    return fail(Kind::ExportNotFound, "handle type mismatch: expected " + wasm::to_string(wanted) + ", found " +
                                          wasm::to_string(*func->type));

  // The address, 0, and the length of the request.
  const std::uint64_t args[] = {0, static_cast<std::uint32_t>(request.size())};
  auto result = store.call(func, args);
  // Tested before the result is looked at: once not_quick is set, the outcome is discarded even if
  // `handle` returned normally.
  if (context.not_quick || (fuel_cut && !result && result.error().outcome == wasm::Outcome::FuelExhausted))
    return fail(Kind::NotQuick);
  if (!result) {
    if (result.error().outcome == wasm::Outcome::FuelExhausted) return fail(Kind::FuelExhausted);
    return fail(Kind::Trapped, result.error().message);
  }
  // The result packs the offset in the high 32 bits and the length in the low 32.
  // 0x0000040000000010 means 16 bytes at offset 1024. A length of 0 is an empty response, whatever
  // the offset.
  const std::uint64_t packed = (*result)[0];
  const std::uint64_t length = packed & 0xffffffffu;
  const std::uint64_t offset = packed >> 32;
  if (length == 0) return core::Bytes{};
  // Checked before allocating, so a length near 4 GiB outside the memory reserves no buffer. Both
  // parts are below 2^32, so the sum cannot wrap, and size() is read afresh because the guest may
  // have grown its memory.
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
    case Kind::NotQuick: return "the call needs more than a quick call allows";
  }
  return text;
}

std::expected<WasmPluginModule, WasmRuntimeError> compile_plugin_module(core::ByteView wasm_bytes,
                                                                        std::uint64_t memory_limit,
                                                                        std::uint64_t fuel) {
  auto module = wasm::compile_module(wasm_bytes);
  if (!module) return fail(Kind::CompileFailed, module.error());
  // Must come before the module is moved into the result below.
  auto plan = std::make_shared<const PluginCallPlan>(make_plan(**module));
  return WasmPluginModule{std::move(*module), memory_limit, fuel, std::move(plan)};
}

std::expected<core::Bytes, WasmRuntimeError> call_plugin(const WasmPluginModule& module, core::ByteView request) {
  PluginHostContext context;
  return run_call(module, request, context);
}

// Fills a context that lives for this one call. `quick` is kept as a plain pointer and so must
// stay valid until the call returns; null means no quick limits apply.
std::expected<core::Bytes, WasmRuntimeError> call_plugin_with_context(
    const WasmPluginModule& module, core::ByteView request, std::shared_ptr<database::Database> database,
    std::optional<events::RequestContext> caller, std::shared_ptr<system::GroupsOfUserCache> group_cache,
    std::shared_ptr<system::ApiKeyCache> api_key_cache, std::function<void(std::string_view, bool)> after_change,
    const QuickCallLimits* quick) {
  PluginHostContext context;
  context.quick = quick;
  // The read allowance starts at the full quick limit for each call.
  if (quick != nullptr) context.quick_read_left = quick->read_bytes;
  context.after_change = std::move(after_change);
  context.caller = std::move(caller);
  context.database = std::move(database);
  context.group_cache = std::move(group_cache);
  context.api_key_cache = std::move(api_key_cache);
  return run_call(module, request, context);
}

}  // namespace zarndb::plugins
