#pragma once
// The bodies of the eight database host functions, (ptr, len) -> length of
// the answer at offset 0. Each goes through the frame of plugin_host.h.
#include <cstdint>

#include "zarndb-lib/plugins/plugin_host.h"

namespace zarndb::plugins::host {

std::int64_t zarndb_read_file(PluginHostContext& context, std::int32_t ptr, std::int32_t len);
std::int64_t zarndb_write_file(PluginHostContext& context, std::int32_t ptr, std::int32_t len);
std::int64_t zarndb_extract_file(PluginHostContext& context, std::int32_t ptr, std::int32_t len);
std::int64_t zarndb_delete_file(PluginHostContext& context, std::int32_t ptr, std::int32_t len);
std::int64_t zarndb_file_metadata(PluginHostContext& context, std::int32_t ptr, std::int32_t len);
std::int64_t zarndb_list_directory(PluginHostContext& context, std::int32_t ptr, std::int32_t len);
std::int64_t zarndb_query(PluginHostContext& context, std::int32_t ptr, std::int32_t len);
std::int64_t zarndb_aggregate(PluginHostContext& context, std::int32_t ptr, std::int32_t len);

}  // namespace zarndb::plugins::host
