// The database host functions are linked with their frame; their work on
// files, queries and aggregates is not built yet. Each reads its arguments,
// checks the caller's access to a "path" argument with its operation, and
// then answers with an error object naming itself.
#include "zarndb-lib/plugins/host_functions.h"

#include <nlohmann/json.hpp>
#include <string>

namespace zarndb::plugins::host {
namespace {

std::int64_t not_available(PluginHostContext& context, std::int32_t ptr, std::int32_t len, const char* name,
                           PluginAccessOp op) {
  auto args = read_guest_json_args(context, ptr, len);
  if (!args) return write_guest_error(context, args.error());
  if (args->is_object()) {
    auto path = args->find("path");
    if (path != args->end() && path->is_string()) {
      if (auto denied = check_plugin_access(context, path->get<std::string>(), op)) return write_guest_error(context, *denied);
    }
  }
  return write_guest_error(context, std::string(name) + " is not available yet");
}

}  // namespace

std::int64_t zarndb_read_file(PluginHostContext& c, std::int32_t p, std::int32_t l) {
  return not_available(c, p, l, "zarndb_read_file", PluginAccessOp::Read);
}
std::int64_t zarndb_write_file(PluginHostContext& c, std::int32_t p, std::int32_t l) {
  return not_available(c, p, l, "zarndb_write_file", PluginAccessOp::Create);
}
std::int64_t zarndb_extract_file(PluginHostContext& c, std::int32_t p, std::int32_t l) {
  return not_available(c, p, l, "zarndb_extract_file", PluginAccessOp::Read);
}
std::int64_t zarndb_delete_file(PluginHostContext& c, std::int32_t p, std::int32_t l) {
  return not_available(c, p, l, "zarndb_delete_file", PluginAccessOp::Delete);
}
std::int64_t zarndb_file_metadata(PluginHostContext& c, std::int32_t p, std::int32_t l) {
  return not_available(c, p, l, "zarndb_file_metadata", PluginAccessOp::Read);
}
std::int64_t zarndb_list_directory(PluginHostContext& c, std::int32_t p, std::int32_t l) {
  return not_available(c, p, l, "zarndb_list_directory", PluginAccessOp::List);
}
std::int64_t zarndb_query(PluginHostContext& c, std::int32_t p, std::int32_t l) {
  return not_available(c, p, l, "zarndb_query", PluginAccessOp::List);
}
std::int64_t zarndb_aggregate(PluginHostContext& c, std::int32_t p, std::int32_t l) {
  return not_available(c, p, l, "zarndb_aggregate", PluginAccessOp::List);
}

}  // namespace zarndb::plugins::host
