#pragma once
// PluginManager: the one object through which the server reads, lists,
// deploys, removes and runs plugins. Records live in the database and are
// read on every request; the manager keeps only caches, each keyed so that a
// record replaced by any writer (a deployment, an import, a pull) is run at
// the next call: compiled modules by (path, module checksum), parsed records
// by the hash of their stored bytes.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/plugins/plugin_record.h"
#include "zarndb-lib/plugins/wasm_runtime.h"

namespace zarndb::database {
class Database;
}
namespace zarndb::system {
class GroupsOfUserCache;
class ApiKeyCache;
}  // namespace zarndb::system

namespace zarndb::plugins {

struct PluginError {
  enum class Kind : std::uint8_t { NotFound = 0, InvalidPlugin = 1, ExecutionFailed = 2, StorageError = 3 };
  Kind kind = Kind::StorageError;
  std::string text;

  // "plugin not found: ", "invalid plugin: ", "plugin execution failed: " or
  // "storage error: " followed by the text.
  std::string display() const;
  friend bool operator==(const PluginError&, const PluginError&) = default;
};

template <class T>
using PluginResult = std::expected<T, PluginError>;

inline constexpr std::string_view kPluginManagerLogTarget = "zarndb::plugins::plugin_manager";

class PluginManager {
 public:
  explicit PluginManager(std::shared_ptr<database::Database> database);

  const std::shared_ptr<database::Database>& database() const { return database_; }

  [[nodiscard]] PluginResult<std::optional<PluginRecord>> get_plugin(std::string_view path) const;
  [[nodiscard]] PluginResult<std::vector<PluginSummary>> list_plugins() const;
  [[nodiscard]] PluginResult<bool> remove_plugin(std::string_view path);
  // The compiled module of `bytes` for `path`, compiled once per distinct
  // module (16 MiB, 10,000,000 fuel). Compiles are serialized.
  [[nodiscard]] PluginResult<std::shared_ptr<const WasmPluginModule>> load_module(std::string_view path,
                                                                                  core::ByteView bytes);
  [[nodiscard]] PluginResult<PluginRecord> deploy_plugin(std::string name, std::string path, PluginType type,
                                                         core::Bytes bytes, std::optional<std::string> version,
                                                         std::optional<std::string> author,
                                                         std::optional<std::string> plugin_id);

  // A call without caller context (the indexing pipeline's mapper plugins).
  [[nodiscard]] PluginResult<core::Bytes> invoke_wasm_plugin(std::string_view path, core::ByteView request);
  // A call with the HTTP caller's rights. Every handle may be null.
  [[nodiscard]] PluginResult<core::Bytes> invoke_wasm_plugin_with_auth(
      std::string_view path, core::ByteView request, std::shared_ptr<database::Database> database,
      std::optional<events::RequestContext> caller, std::shared_ptr<system::GroupsOfUserCache> group_cache,
      std::shared_ptr<system::ApiKeyCache> api_key_cache,
      std::function<void(std::string_view path, bool deleted)> after_change = {});
  // The same call as a quick call (QuickCallLimits), made only when the
  // record and its module are cached. Nullopt when it was not made or went
  // past its bounds: then nothing of it was logged, counted or written, and
  // the caller makes the full call.
  [[nodiscard]] std::optional<PluginResult<core::Bytes>> try_quick_invoke_with_auth(
      std::string_view path, core::ByteView request, std::shared_ptr<database::Database> database,
      std::optional<events::RequestContext> caller, std::shared_ptr<system::GroupsOfUserCache> group_cache,
      std::shared_ptr<system::ApiKeyCache> api_key_cache, const QuickCallLimits& limits);

  // The module of the stored WASM record at `path` compiled with these
  // limits (the indexing pipeline's parsers run with their own), cached by
  // the module's checksum like the invocation modules. NotFound, or
  // InvalidPlugin for another kind, or ExecutionFailed when it does not compile.
  PluginResult<std::shared_ptr<const WasmPluginModule>> load_stored_module(std::string_view path,
                                                                           std::uint64_t memory_limit,
                                                                           std::uint64_t fuel);

  // How many compiles load_module has run (successful or not).
  std::uint64_t compile_count() const;

 private:
  struct ParsedRecord;
  // The stored record at `path`, parsed (null when there is none). With
  // `not_cached`, a record not parsed already is not read: null, and the flag set.
  PluginResult<std::shared_ptr<const ParsedRecord>> parsed_record(std::string_view path,
                                                                  bool* not_cached = nullptr) const;
  // The record at `path`, refused as not found or as no WASM plugin.
  PluginResult<std::shared_ptr<const ParsedRecord>> wasm_record(std::string_view path,
                                                                bool* not_cached = nullptr) const;
  // The module compiled already, or null (also while a compile holds the lock).
  std::shared_ptr<const WasmPluginModule> cached_module(std::string_view path, const std::string& checksum) const;
  PluginResult<std::shared_ptr<const WasmPluginModule>> load_checked(std::string_view path, core::ByteView bytes,
                                                                     const std::string& checksum);
  void drop_path(std::string_view path);
  template <class Call>
  std::optional<PluginResult<core::Bytes>> invoke(std::string_view span, std::string_view done, std::string_view path,
                                                  core::ByteView request, bool quick, Call call);

  std::shared_ptr<database::Database> database_;
  mutable std::mutex modules_mu_;  // held across a compile
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const WasmPluginModule>> modules_;
  std::uint64_t compiles_ = 0;
  // Modules of other limits, by (path, checksum, memory limit, fuel); the newest per path.
  std::map<std::tuple<std::string, std::string, std::uint64_t, std::uint64_t>, std::shared_ptr<const WasmPluginModule>>
      limited_modules_;
  // Records parsed lately, by the hash of their stored bytes (taken from the
  // entry's chunk hashes, so a hit reads no content); a few only.
  mutable std::mutex records_mu_;
  mutable std::vector<std::shared_ptr<const ParsedRecord>> records_;
};

}  // namespace zarndb::plugins
