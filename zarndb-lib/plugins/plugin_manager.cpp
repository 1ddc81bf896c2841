/*
 * Stores plugins as records in the database, compiles their WASM and runs them, keeping parsed
 * records and compiled modules in memory. A call goes through invoke: wasm_record finds the
 * record, a cache or the compiler supplies the module, the wrapper's lambda runs it, and logs and
 * metrics follow. Records are cached under a hash of their stored chunks and modules under path
 * and checksum, so changed content does not match an old entry. records_mu_ guards the parsed
 * records, modules_mu_ both module maps and the compile count. A quick call runs only from cached
 * records and modules and otherwise gives up.
 */
#include "zarndb-lib/plugins/plugin_manager.h"

#include <chrono>

#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/file_stream.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/system/uuid.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/metrics/metrics.h"

namespace zarndb::plugins {

namespace {

// Each entry holds a plugin's whole bytes, so this bounds memory too. The entry added first is
// dropped first, however recently it was used.
constexpr std::size_t kParsedRecordsKept = 8;

PluginError storage_error(std::string text) { return PluginError{PluginError::Kind::StorageError, std::move(text)}; }

}  // namespace

// A stored record in parsed form, shared as a pointer to const, so a call can go on using it after
// it has left the cache.
struct PluginManager::ParsedRecord {
  // Hash over the chunk hashes and the total size, not over the record's own bytes; it is the
  // cache key.
  core::Hash stored_hash;
  PluginRecord record;
  std::string module_checksum;  // computed from the bytes, whatever the record says
  // Tells get_plugin to supply a time, because the stored JSON had none.
  bool updated_at_absent = false;
};

std::string PluginError::display() const {
  switch (kind) {
    case Kind::NotFound: return "plugin not found: " + text;
    case Kind::InvalidPlugin: return "invalid plugin: " + text;
    case Kind::ExecutionFailed: return "plugin execution failed: " + text;
    case Kind::StorageError: return "storage error: " + text;
  }
  // Reached only for a value outside the enum.
  return text;
}

PluginManager::PluginManager(std::shared_ptr<database::Database> database) : database_(std::move(database)) {}

// A null pointer without an error means that no record is stored or, if not_cached was passed and
// set, that the record would first have to be read and parsed. Whoever passes not_cached must test
// it before the pointer. The file record is looked up on each call, so a changed plugin is noticed
// without clearing records_.
PluginResult<std::shared_ptr<const PluginManager::ParsedRecord>> PluginManager::parsed_record(
    std::string_view path, bool* not_cached) const {
  using Parsed = std::shared_ptr<const ParsedRecord>;
  tree::DirectoryOps ops(database_->tree());
  auto file = ops.get_file_record(system::record_path(system::kPluginsDir, system::plugin_file_name(path)));
  if (!file) {
    if (file.error().is(core::EngineError::Kind::NotFound)) return Parsed();
    return std::unexpected(storage_error(file.error().message()));
  }
  if (!*file) return Parsed();
  // Chunks are addressed by their content: their hashes and the size name
  // the stored bytes.
  core::Bytes identity;
  for (const core::Bytes& chunk : (*file)->chunk_hashes) identity.insert(identity.end(), chunk.begin(), chunk.end());
  std::uint8_t size[8];
  core::store_u64be(size, (*file)->total_size);
  identity.insert(identity.end(), size, size + 8);
  const core::Hash key = core::blake3(identity);
  {
    // Held only for the search, and again later for the insertion. Reading and parsing happen
    // unlocked, so a large plugin does not hold up other lookups.
    std::lock_guard lock(records_mu_);
    for (const auto& r : records_) {
      if (r->stored_hash == key) return r;
    }
  }
  if (not_cached != nullptr) {
    *not_cached = true;
    return Parsed();
  }
  auto bytes = tree::FileStream(database_->engine(), (*file)->chunk_hashes, false).read_to_end();
  if (!bytes) return std::unexpected(storage_error(bytes.error().message()));
  auto fresh = std::make_shared<ParsedRecord>();
  auto record = plugin_record_from_json(*bytes, &fresh->updated_at_absent);
  if (!record) return std::unexpected(storage_error("deserialization failed: " + record.error()));
  fresh->stored_hash = key;
  // Must come before the move below, which empties record->wasm_bytes. Modules are cached under
  // this value, so a wrong checksum inside the record cannot select another module.
  fresh->module_checksum = plugin_checksum(record->wasm_bytes);
  fresh->record = std::move(*record);
  // Fills in a checksum missing from the stored record, in memory only.
  if (fresh->record.checksum.empty()) fresh->record.checksum = fresh->module_checksum;
  std::lock_guard lock(records_mu_);
  if (records_.size() >= kParsedRecordsKept) records_.erase(records_.begin());
  records_.push_back(fresh);
  return Parsed(std::move(fresh));
}

PluginResult<std::optional<PluginRecord>> PluginManager::get_plugin(std::string_view path) const {
  auto parsed = parsed_record(path);
  if (!parsed) return std::unexpected(parsed.error());
  if (!*parsed) return std::optional<PluginRecord>();
  PluginRecord copy = (*parsed)->record;
  // Set on the copy: written into the shared record, the time would stay at that of the first
  // read, while this way each read gets the current time.
  if ((*parsed)->updated_at_absent) copy.updated_at = system::utc_now();
  return std::optional<PluginRecord>(std::move(copy));
}

// Parses every stored record afresh and leaves records_ alone, so a listing does not push out
// records that calls are using. One record that cannot be parsed fails the whole list.
PluginResult<std::vector<PluginSummary>> PluginManager::list_plugins() const {
  auto stored = system::SystemStore::list_plugins(database_->tree());
  if (!stored) return std::unexpected(storage_error(stored.error().message()));
  std::vector<PluginSummary> out;
  out.reserve(stored->size());
  for (const auto& [name, bytes] : *stored) {
    auto record = plugin_record_from_json(bytes);
    if (!record) return std::unexpected(storage_error("deserialization failed: " + record.error()));
    out.push_back(PluginSummary::from_record(*record));
  }
  return out;
}

// Clears the path from both module maps, whatever the checksum or limits. records_ needs no
// clearing, since its key follows the stored content. Calls already running keep their module
// through their own shared pointer.
void PluginManager::drop_path(std::string_view path) {
  std::lock_guard lock(modules_mu_);
  for (auto it = modules_.begin(); it != modules_.end();) {
    if (it->first.first == path) it = modules_.erase(it);
    else ++it;
  }
  for (auto it = limited_modules_.begin(); it != limited_modules_.end();) {
    if (std::get<0>(it->first) == path) it = limited_modules_.erase(it);
    else ++it;
  }
}

PluginResult<bool> PluginManager::remove_plugin(std::string_view path) {
  // The modules go first, even if the delete then fails; the next full call would simply compile
  // again.
  drop_path(path);
  auto removed = system::SystemStore::delete_plugin_entry(database_->tree(), events::RequestContext::system(), path);
  if (!removed) return std::unexpected(storage_error(removed.error().message()));
  return *removed;
}

// checksum must belong to bytes, because a hit returns the cached module without looking at them.
PluginResult<std::shared_ptr<const WasmPluginModule>> PluginManager::load_checked(std::string_view path,
                                                                                  core::ByteView bytes,
                                                                                  const std::string& checksum) {
  // Held through the compilation, so callers wanting the same module wait and then find it instead
  // of compiling it again. Loads of other plugins wait as well.
  std::lock_guard lock(modules_mu_);
  auto key = std::make_pair(std::string(path), checksum);
  if (auto it = modules_.find(key); it != modules_.end()) return it->second;
  // Counts failed attempts too, but not the compilations in deploy_plugin and load_stored_module.
  // A failure is not remembered, so the next call tries again.
  ++compiles_;
  auto compiled = compile_plugin_module(bytes, kPluginMemoryLimit, kPluginFuel);
  if (!compiled) {
    const std::string text = compiled.error().message();
    logging::error(kPluginManagerLogTarget, "Failed to load WASM module",
                   {logging::field("path", path), logging::field("error", text)});
    metrics::counter("zarndb_plugin_errors_total", {{"error_type", "load_failed"}}).increment();
    return std::unexpected(PluginError{PluginError::Kind::ExecutionFailed, "failed to load WASM module: " + text});
  }
  // An older module of the same path is no longer asked for.
  for (auto it = modules_.begin(); it != modules_.end();) {
    if (it->first.first == path) it = modules_.erase(it);
    else ++it;
  }
  auto module = std::make_shared<const WasmPluginModule>(std::move(*compiled));
  modules_.emplace(std::move(key), module);
  return module;
}

std::shared_ptr<const WasmPluginModule> PluginManager::cached_module(std::string_view path,
                                                                    const std::string& checksum) const {
  // load_checked keeps this lock while it compiles, and a quick call must not wait for that. A
  // busy lock therefore looks like a miss, and invoke gives the quick call up.
  std::unique_lock lock(modules_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  auto it = modules_.find(std::make_pair(std::string(path), checksum));
  return it != modules_.end() ? it->second : nullptr;
}

PluginResult<std::shared_ptr<const WasmPluginModule>> PluginManager::load_module(std::string_view path,
                                                                                 core::ByteView bytes) {
  // Hashes the bytes on every call; invoke avoids this by using the checksum kept with the parsed
  // record.
  return load_checked(path, bytes, plugin_checksum(bytes));
}

PluginResult<std::shared_ptr<const PluginManager::ParsedRecord>> PluginManager::wasm_record(
    std::string_view path, bool* not_cached) const {
  auto parsed = parsed_record(path, not_cached);
  if (!parsed) return std::unexpected(parsed.error());
  // Must precede the null test: a record that is merely uncached also gives a null pointer and
  // would be reported as NotFound.
  if (not_cached != nullptr && *not_cached) return *parsed;
  if (!*parsed) return std::unexpected(PluginError{PluginError::Kind::NotFound, std::string(path)});
  if ((*parsed)->record.plugin_type != PluginType::Wasm)
    return std::unexpected(
        PluginError{PluginError::Kind::InvalidPlugin, "plugin at '" + std::string(path) + "' is not a WASM plugin"});
  return *parsed;
}

// Modules with limits chosen by the caller live in a map of their own, apart from those invoke
// runs with the default limits.
PluginResult<std::shared_ptr<const WasmPluginModule>> PluginManager::load_stored_module(std::string_view path,
                                                                                        std::uint64_t memory_limit,
                                                                                        std::uint64_t fuel) {
  auto found = wasm_record(path);
  if (!found) return std::unexpected(found.error());
  // The shared pointer in found keeps this reference valid during the compilation, even if the
  // record leaves the cache meanwhile.
  const ParsedRecord& record = **found;
  std::lock_guard lock(modules_mu_);
  auto key = std::make_tuple(std::string(path), record.module_checksum, memory_limit, fuel);
  if (auto it = limited_modules_.find(key); it != limited_modules_.end()) return it->second;
  auto compiled = compile_plugin_module(record.record.wasm_bytes, memory_limit, fuel);
  if (!compiled)
    return std::unexpected(
        PluginError{PluginError::Kind::ExecutionFailed, "failed to load WASM module: " + compiled.error().message()});
  // One entry stays per path, whatever its limits: asking with limits A, then B, then A again
  // compiles three times.
  for (auto it = limited_modules_.begin(); it != limited_modules_.end();) {
    if (std::get<0>(it->first) == path) it = limited_modules_.erase(it);
    else ++it;
  }
  auto module = std::make_shared<const WasmPluginModule>(std::move(*compiled));
  limited_modules_.emplace(std::move(key), module);
  return module;
}

std::uint64_t PluginManager::compile_count() const {
  std::lock_guard lock(modules_mu_);
  return compiles_;
}

PluginResult<PluginRecord> PluginManager::deploy_plugin(std::string name, std::string path, PluginType type,
                                                        core::Bytes bytes, std::optional<std::string> version,
                                                        std::optional<std::string> author,
                                                        std::optional<std::string> plugin_id) {
  // Compiled only to validate, before anything is changed, so bad bytes leave the deployed plugin
  // as it was. The module is thrown away, and the first full call compiles it again.
  if (type == PluginType::Wasm) {
    auto checked = compile_plugin_module(bytes, kPluginMemoryLimit, kPluginFuel);
    if (!checked)
      return std::unexpected(
          PluginError{PluginError::Kind::InvalidPlugin, "WASM validation failed: " + checked.error().message()});
  }
  drop_path(path);
  auto existing = get_plugin(path);
  // An existing record that cannot be read stops the deployment, as its id and creation time could
  // not be carried over.
  if (!existing) return std::unexpected(existing.error());

  PluginRecord record;
  // A given id wins, then the id already stored at this path, then a new random one. A redeploy
  // without an id thus keeps the old one, just as it keeps created_at below.
  if (plugin_id) record.plugin_id = std::move(*plugin_id);
  else if (*existing) record.plugin_id = (*existing)->plugin_id;
  else record.plugin_id = system::Uuid::new_v4().to_string();
  const system::UtcTime now = system::utc_now();
  record.updated_at = now;
  record.created_at = *existing ? (*existing)->created_at : now;
  record.name = std::move(name);
  record.path = std::move(path);
  record.plugin_type = type;
  // Must come before the bytes are moved into the record.
  record.checksum = plugin_checksum(bytes);
  record.wasm_bytes = std::move(bytes);
  record.version = std::move(version);
  record.author = std::move(author);

  const std::string text = plugin_record_to_json(record);
  if (auto stored = system::SystemStore::store_plugin_entry(database_->tree(), events::RequestContext::system(), record.path,
                                               core::as_bytes(text));
      !stored)
    return std::unexpected(storage_error(stored.error().message()));
  // Needed a second time because a call made between the first clearing and the store may have
  // cached the old module again. path has been moved from by now, hence record.path.
  drop_path(record.path);
  logging::info(kPluginManagerLogTarget, "Plugin deployed",
                {logging::field("path", record.path),
                 logging::field("plugin_type", plugin_type_log_name(record.plugin_type)),
                 logging::field("plugin_id", record.plugin_id)});
  return record;
}

// Shared by the full and quick entry points. An empty result means that a quick call could not be
// completed and has to be made in full. The full wrappers dereference the result without a test,
// so a full call must never end as NotQuick.
template <class Call>
std::optional<PluginResult<core::Bytes>> PluginManager::invoke(std::string_view span, std::string_view done,
                                                               std::string_view path, core::ByteView request,
                                                               bool quick, Call call) {
  // Taken before the record and module are looked up, so the measured time includes any
  // compilation.
  const auto started = std::chrono::steady_clock::now();
  // A quick call says it started only once it is known to be made.
  auto announce = [&] {
    if (logging::enabled(logging::Level::Debug, kPluginManagerLogTarget))
      logging::debug(kPluginManagerLogTarget, span,
                     {logging::field("path", path), logging::field("request_size", request.size())});
  };
  if (!quick) announce();
  bool not_cached = false;
  auto found = wasm_record(path, quick ? &not_cached : nullptr);
  // Nothing has been logged or counted up to here, so the full call that follows leaves the only
  // trace.
  if (not_cached) return std::nullopt;
  if (!found) {
    // A missing or non-WASM plugin is a final answer for a quick call as well, so it is announced
    // and returned.
    if (quick) announce();
    return std::unexpected(found.error());
  }
  const ParsedRecord& record = **found;
  std::shared_ptr<const WasmPluginModule> module;
  if (quick) {
    module = cached_module(path, record.module_checksum);
    if (module == nullptr) return std::nullopt;
  } else {
    auto loaded = load_checked(path, record.record.wasm_bytes, record.module_checksum);
    // load_checked has already logged and counted this failure; it does not count as an
    // invocation.
    if (!loaded) return std::unexpected(loaded.error());
    module = std::move(*loaded);
  }

  auto result = call(*module);
  // Tested before the announcement and the metrics, so an abandoned run is not counted. Other
  // errors are real results and go on.
  if (!result && result.error().kind == WasmRuntimeError::Kind::NotQuick) return std::nullopt;
  if (quick) announce();
  PluginResult<core::Bytes> out;
  if (result) {
    out = std::move(*result);
  } else {
    const std::string text = result.error().message();
    logging::error(kPluginManagerLogTarget, "WASM execution failed",
                   {logging::field("path", path), logging::field("error", text)});
    metrics::counter("zarndb_plugin_errors_total", {{"error_type", "execution_failed"}}).increment();
    out = std::unexpected(PluginError{PluginError::Kind::ExecutionFailed, "WASM execution failed: " + text});
  }
  // Failed executions are timed, counted and given the closing log line too. The histogram takes
  // seconds and the log milliseconds: a quarter of a second is recorded as 0.25 and logged as 250.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  metrics::counter("zarndb_plugin_invocations_total").increment();
  metrics::histogram("zarndb_plugin_duration_seconds").record(seconds);
  logging::info(kPluginManagerLogTarget, done,
                {logging::field("path", path), logging::field("duration_ms", seconds * 1000.0)});
  return out;
}

PluginResult<core::Bytes> PluginManager::invoke_wasm_plugin(std::string_view path, core::ByteView request) {
  return *invoke("invoke_wasm_plugin", "Plugin invoked", path, request, false,
                 [&](const WasmPluginModule& module) { return call_plugin(module, request); });
}

PluginResult<core::Bytes> PluginManager::invoke_wasm_plugin_with_auth(
    std::string_view path, core::ByteView request, std::shared_ptr<database::Database> database,
    std::optional<events::RequestContext> caller, std::shared_ptr<system::GroupsOfUserCache> group_cache,
    std::shared_ptr<system::ApiKeyCache> api_key_cache, std::function<void(std::string_view, bool)> after_change) {
  // Moving out of the captured parameters works because invoke runs the lambda at most once.
  return *invoke("invoke_wasm_plugin_with_auth", "Plugin invoked with context", path, request, false,
                 [&](const WasmPluginModule& module) {
                   return call_plugin_with_context(module, request, std::move(database), std::move(caller),
                                                   std::move(group_cache), std::move(api_key_cache),
                                                   std::move(after_change));
                 });
}

// The arguments taken by value may be used up even when the result is empty, so a caller that
// falls back to the full call must keep its own copies.
std::optional<PluginResult<core::Bytes>> PluginManager::try_quick_invoke_with_auth(
    std::string_view path, core::ByteView request, std::shared_ptr<database::Database> database,
    std::optional<events::RequestContext> caller, std::shared_ptr<system::GroupsOfUserCache> group_cache,
    std::shared_ptr<system::ApiKeyCache> api_key_cache, const QuickCallLimits& limits) {
  // Uses the same log texts as the full call, so a completed quick call reads the same in the log.
  return invoke("invoke_wasm_plugin_with_auth", "Plugin invoked with context", path, request, true,
                [&](const WasmPluginModule& module) {
                  // A quick call writes nothing, so it has no changes to report.
                  return call_plugin_with_context(module, request, std::move(database), std::move(caller),
                                                  std::move(group_cache), std::move(api_key_cache), {}, &limits);
                });
}

}  // namespace zarndb::plugins
