#pragma once
// What every host function of a plugin call shares: the per-call context,
// the frame through which JSON arguments come in from guest memory and JSON
// results go back (at offset 0), the access check on database paths, the
// actor of writes, and `log_message`.
//
// Nothing here traps the guest: failures reach it as {"error": message}.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zarndb-lib/engine/events/request_context.h"

namespace zarndb::database {
class Database;
}
namespace zarndb::system {
class GroupsOfUserCache;
class ApiKeyCache;
}  // namespace zarndb::system
namespace zarndb::plugins::wasm {
class Linker;
class Memory;
class Store;
}  // namespace zarndb::plugins::wasm

namespace zarndb::plugins {

struct QuickCallLimits;

// The data of one call's store; lives exactly as long as the store.
struct PluginHostContext {
  std::optional<events::RequestContext> caller;
  std::shared_ptr<database::Database> database;
  std::shared_ptr<system::GroupsOfUserCache> group_cache;
  std::shared_ptr<system::ApiKeyCache> api_key_cache;
  wasm::Memory* memory = nullptr;  // set once the instance has started
  // Told of every file a host function wrote or deleted, so that the server
  // does what its own file routes do after a change.
  std::function<void(std::string_view path, bool deleted)> after_change;
  // Set for a quick call (see QuickCallLimits): what it may still read, and
  // whether it went past its bounds.
  const QuickCallLimits* quick = nullptr;
  std::uint64_t quick_read_left = 0;
  bool not_quick = false;
};

// The operation a host function asks permission for; the value is the
// letter's position in the permission string.
enum class PluginAccessOp : std::uint8_t {
  Create = 0,
  Read = 1,
  Update = 2,
  Delete = 3,
  List = 4,
  Configure = 6,  // permission and configuration files
  Deploy = 7,     // function files
};

inline constexpr std::uint32_t kMaxGuestMessageBytes = 16 * 1024 * 1024;
// Deeper argument documents are refused before they are built.
inline constexpr std::size_t kMaxArgumentDepth = 1000;
inline constexpr std::string_view kPluginLogTarget = "wasm_plugin";
inline constexpr std::string_view kRuntimeLogTarget = "zarndb::plugins::wasm_runtime";

// The nine host functions of module "zarndb", made once for the process and
// shared by every call: they hold no state and find the call's
// PluginHostContext through the calling store.
const wasm::Linker& plugin_host_functions();

// The frame of the eight database functions.
[[nodiscard]] std::expected<nlohmann::json, std::string> read_guest_json_args(PluginHostContext& context,
                                                                              std::int32_t ptr, std::int32_t len);
std::int64_t write_guest_json_result(PluginHostContext& context, const nlohmann::json& value);
// JSON text already made: written at offset 0; its length, or 0 when it does not fit.
std::int64_t write_guest_text(PluginHostContext& context, std::string_view text);
std::int64_t write_guest_error(PluginHostContext& context, std::string_view message);

// Nothing when allowed, else the refusal's message.
[[nodiscard]] std::optional<std::string> check_plugin_access(PluginHostContext& context, std::string_view path,
                                                             PluginAccessOp op);

// The database and actor that a writing host function passes to the engine.
[[nodiscard]] std::expected<std::pair<std::shared_ptr<database::Database>, events::RequestContext>, std::string>
require_db_access(PluginHostContext& context);

// One result of a query, as the query host function hands it here.
struct PluginQueryResult {
  std::string path;
  std::optional<std::string> content_type;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::uint64_t total_size = 0;
  double score = 0;
  std::vector<std::string> matched_by;
};
// The results the caller may read, in order, as JSON objects.
std::vector<nlohmann::json> filter_readable_query_results(PluginHostContext& context,
                                                          const std::vector<PluginQueryResult>& results);

void host_log_message(PluginHostContext& context, std::int32_t level_ptr, std::int32_t level_len,
                      std::int32_t msg_ptr, std::int32_t msg_len);

}  // namespace zarndb::plugins
