#pragma once
// SystemStore: the stateless record operations of the system store over the
// file tree. Records live as ordinary files under /.zarndb-system/ (and the
// per-directory .zarndb-permissions and .zarndb-config/indexes.json files).
//
// Every operation borrows the database's tree handle for the call and goes
// through the path operations of the tree only (open_file_stream +
// read_to_end, store_file, list_directory, delete_file). Writes and deletes
// take the caller's RequestContext and hand it on unchanged, so a context
// with the event bus publishes the change. Nothing is cached, locked or kept
// between calls; any number of threads may call at once.
//
// Absence is not an error: loads give nullopt, listings of a missing
// directory give an empty list, deletes give false, and listings silently
// skip every child that cannot be read or parsed.
//
// The typed operations of each record type are declared with the type
// (user.h, group.h, auth_records.h, permissions.h) in this same namespace.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/system/system_handle.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::system {

using events::RequestContext;

// --- locations (directory constants have no trailing slash) ---
inline constexpr std::string_view kSystemRootDir = "/.zarndb-system";
inline constexpr std::string_view kUsersDir = "/.zarndb-system/users";
inline constexpr std::string_view kGroupsDir = "/.zarndb-system/groups";
inline constexpr std::string_view kApiKeysDir = "/.zarndb-system/api-keys";
inline constexpr std::string_view kRefreshTokensDir = "/.zarndb-system/refresh-tokens";
inline constexpr std::string_view kMagicLinksDir = "/.zarndb-system/magic-links";
inline constexpr std::string_view kConfigDir = "/.zarndb-system/config";
inline constexpr std::string_view kNodeIdPath = "/.zarndb-system/cluster/node_id";
inline constexpr std::string_view kPeersPath = "/.zarndb-system/cluster/peers";
inline constexpr std::string_view kSyncPeersDir = "/.zarndb-system/sync-peers";
inline constexpr std::string_view kPluginsDir = "/.zarndb-system/plugins";
// Former homes, emptied by the start-up migration (migration.h).
inline constexpr std::string_view kLegacyApiKeysDir = "/.zarndb-system/apikeys";
inline constexpr std::string_view kLegacySyncDir = "/.zarndb-system/cluster/sync";

inline constexpr std::string_view kPermissionsFileName = ".zarndb-permissions";
inline constexpr std::string_view kIndexConfigFileName = ".zarndb-config/indexes.json";

inline constexpr std::string_view kJwtSigningKeyName = "jwt_signing_key";
inline constexpr std::size_t kNodeIdSize = 8;  // unsigned 64-bit, little-endian
// Separator that stands for "/" in a plugin record's file name.
inline constexpr std::string_view kPluginPathSeparator = "::";

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kOctetStreamContentType = "application/octet-stream";
inline constexpr std::string_view kSystemStoreLogTarget = "zarndb::engine::system_store";

// directory + "/" + key; the key is inserted as given (one path segment).
std::string record_path(std::string_view directory, std::string_view key);
// directory and file name joined with "/" unless the directory already ends
// in "/"; an empty directory is the root.
std::string per_directory_file_path(std::string_view directory, std::string_view file_name);
std::string permissions_file_path(std::string_view directory);
std::string index_config_file_path(std::string_view directory);
// "/org/x" <-> "::org::x".
std::string plugin_file_name(std::string_view plugin_path);
std::string plugin_path_from_file_name(std::string_view file_name);

// --- records whose fields belong to other modules ---

// One configured peer, kept as the compact JSON text of its object; the store
// copies it without looking at its fields.
struct PeerConfig {
  std::string json;
  friend bool operator==(const PeerConfig&, const PeerConfig&) = default;
};

// The stored peer list: {"$v":0,"peers":[...]} at kPeersPath.
struct PeerConfigList {
  std::vector<PeerConfig> peers;
  // JsonParseError when a peer's text is not a JSON value.
  [[nodiscard]] core::Result<core::Bytes> to_json_bytes() const;
};

// The sync state of one peer, kept as the compact JSON text of its object
// (without "$v"); its fields are the sync engine's business.
struct PeerSyncState {
  std::string json;
  [[nodiscard]] core::Result<core::Bytes> to_json_bytes() const;
  friend bool operator==(const PeerSyncState&, const PeerSyncState&) = default;
};

// Told after each successful write or delete of a user or group record made
// through this store, with the engine written to. The owner of the
// groups-of-user cache registers one that clears it (filtering by engine).
// Listeners run on the writer's thread and must not call back into the
// listener registry.
using AccountChangeListener = std::function<void(const storage::StorageEngine&)>;
std::uint64_t add_account_change_listener(AccountChangeListener listener);
void remove_account_change_listener(std::uint64_t id);
void notify_account_change(const storage::StorageEngine& engine);

namespace SystemStore {

// --- raw files ---

// The whole content of the file at `path`; nullopt when no file is stored
// there (NotFound while opening or reading); other errors unchanged.
[[nodiscard]] core::Result<std::optional<core::Bytes>> read_raw(tree::TreeHandle tree,
                                                                std::string_view path);
// store_file of the bytes, uncompressed, replacing what was there.
[[nodiscard]] core::Status write_raw(tree::TreeHandle tree, const RequestContext& ctx,
                                     std::string_view path, core::ByteView bytes, std::string_view content_type);
// true when a file was deleted, false when none was there.
[[nodiscard]] core::Result<bool> delete_raw(tree::TreeHandle tree, const RequestContext& ctx,
                                            std::string_view path);
// The child names of a directory in listing order; empty when it does not exist.
[[nodiscard]] core::Result<std::vector<std::string>> list_names(tree::TreeHandle tree,
                                                                std::string_view directory);
// (name, content) of every child of the directory that reads as a file, in
// listing order; children that cannot be read are left out.
[[nodiscard]] core::Result<std::vector<std::pair<std::string, core::Bytes>>> list_raw(
    tree::TreeHandle tree, std::string_view directory);

// --- generic versioned records ---

// A typed reader: stored bytes to record, by the typed reading rule.
template <class R>
using RecordReader = core::Result<R> (*)(core::ByteView);

template <class R>
[[nodiscard]] core::Result<std::optional<R>> load_record(tree::TreeHandle tree, std::string_view directory,
                                                         std::string_view key, RecordReader<R> reader) {
  std::optional<core::Bytes> bytes = ZARN_TRY(read_raw(tree, record_path(directory, key)));
  if (!bytes) return std::optional<R>{};
  R record = ZARN_TRY(reader(*bytes));
  return std::optional<R>(std::move(record));
}

// R has `core::Result<core::Bytes> to_json_bytes() const`.
template <class R>
[[nodiscard]] core::Status store_record(tree::TreeHandle tree, const RequestContext& ctx,
                                        std::string_view directory, std::string_view key, const R& record) {
  core::Bytes bytes = ZARN_TRY(record.to_json_bytes());
  return write_raw(tree, ctx, record_path(directory, key), bytes, kJsonContentType);
}

template <class R>
[[nodiscard]] core::Result<std::vector<R>> list_records(tree::TreeHandle tree, std::string_view directory,
                                                        RecordReader<R> reader) {
  std::vector<std::pair<std::string, core::Bytes>> files = ZARN_TRY(list_raw(tree, directory));
  std::vector<R> out;
  out.reserve(files.size());
  for (const auto& [name, bytes] : files) {
    core::Result<R> record = reader(bytes);
    if (record) out.push_back(std::move(*record));
  }
  return out;
}

[[nodiscard]] core::Result<bool> delete_record(tree::TreeHandle tree, const RequestContext& ctx,
                                               std::string_view directory, std::string_view key);

// Load, apply `set` to the record, store it back under the same key. false
// (nothing written) when there is no record. Another writer may act between
// the read and the write.
template <class R, class Set>
[[nodiscard]] core::Result<bool> update_record(tree::TreeHandle tree, const RequestContext& ctx,
                                               std::string_view directory, std::string_view key,
                                               RecordReader<R> reader, Set set) {
  std::optional<R> record = ZARN_TRY(load_record<R>(tree, directory, key, reader));
  if (!record) return false;
  set(*record);
  ZARN_TRY(store_record(tree, ctx, directory, key, *record));
  return true;
}

// --- config values, node id, peers, sync states, plugins ---

[[nodiscard]] core::Result<std::optional<core::Bytes>> read_config_value(tree::TreeHandle tree,
                                                                         std::string_view name);
[[nodiscard]] core::Status write_config_value(tree::TreeHandle tree, const RequestContext& ctx,
                                              std::string_view name, core::ByteView value);

// nullopt when no id is stored or the stored content is not exactly 8 bytes.
[[nodiscard]] core::Result<std::optional<std::uint64_t>> read_node_id(tree::TreeHandle tree);
[[nodiscard]] core::Status write_node_id(tree::TreeHandle tree, const RequestContext& ctx,
                                         std::uint64_t node_id);

[[nodiscard]] core::Result<PeerConfigList> parse_peer_config_list(core::ByteView bytes);
// The peers of the list at `path`; `default_peers` when no file is there.
[[nodiscard]] core::Result<std::vector<PeerConfig>> read_peer_config_list(tree::TreeHandle tree,
                                                                          std::string_view path,
                                                                          std::vector<PeerConfig> default_peers);
[[nodiscard]] core::Status write_peer_config_list(tree::TreeHandle tree, const RequestContext& ctx,
                                                  std::string_view path, const PeerConfigList& list);
[[nodiscard]] core::Result<std::vector<PeerConfig>> load_peers(tree::TreeHandle tree);
[[nodiscard]] core::Status save_peers(tree::TreeHandle tree, const RequestContext& ctx,
                                      const std::vector<PeerConfig>& peers);
// "cluster" when the peer list reads and holds a peer; "standalone" otherwise
// (read errors included). Never fails.
std::string load_peer_configs(tree::TreeHandle tree);

[[nodiscard]] core::Result<PeerSyncState> parse_peer_sync_state(core::ByteView bytes);
// Under kSyncPeersDir, key = the node id in decimal.
[[nodiscard]] core::Result<std::optional<PeerSyncState>> load_sync_state_record(tree::TreeHandle tree,
                                                                                std::string_view key);
[[nodiscard]] core::Status store_sync_state_record(tree::TreeHandle tree, const RequestContext& ctx,
                                                   std::string_view key, const PeerSyncState& state);
[[nodiscard]] core::Result<std::optional<PeerSyncState>> load_sync_state(tree::TreeHandle tree,
                                                                         std::uint64_t node_id);
[[nodiscard]] core::Status save_sync_state(tree::TreeHandle tree, const RequestContext& ctx,
                                           std::uint64_t node_id, const PeerSyncState& state);

[[nodiscard]] core::Result<std::optional<core::Bytes>> read_plugin_entry(tree::TreeHandle tree,
                                                                         std::string_view plugin_path);
[[nodiscard]] core::Status store_plugin_entry(tree::TreeHandle tree, const RequestContext& ctx,
                                              std::string_view plugin_path, core::ByteView bytes);
[[nodiscard]] core::Result<bool> delete_plugin_entry(tree::TreeHandle tree, const RequestContext& ctx,
                                                     std::string_view plugin_path);
// (plugin path, bytes) in listing order; unreadable children left out.
[[nodiscard]] core::Result<std::vector<std::pair<std::string, core::Bytes>>> list_plugins(
    tree::TreeHandle tree);

// The bytes of a directory's .zarndb-config/indexes.json; nullopt when absent.
[[nodiscard]] core::Result<std::optional<core::Bytes>> read_index_config_bytes(tree::TreeHandle tree,
                                                                               std::string_view directory);
// The directory's index configuration parsed by the indexing subsystem's
// reader (which applies the schema-version check itself); nullopt when absent.
template <class Config, class Parse>
[[nodiscard]] core::Result<std::optional<Config>> load_index_config_for_dir(tree::TreeHandle tree,
                                                                            std::string_view directory,
                                                                            Parse parse) {
  std::optional<core::Bytes> bytes = ZARN_TRY(read_index_config_bytes(tree, directory));
  if (!bytes) return std::optional<Config>{};
  Config config = ZARN_TRY(parse(core::ByteView(*bytes)));
  return std::optional<Config>(std::move(config));
}

}  // namespace SystemStore

}  // namespace zarndb::system
