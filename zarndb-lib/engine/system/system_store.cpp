/*
 * Stores the system's records as ordinary files in the database tree and reads them back. Path
 * helpers turn a directory and key, or a plugin path, into a file path; the raw functions then go
 * through a DirectoryOps made for the call, and the typed ones add JSON encoding or decoding on
 * top. Throughout the reads a missing file or directory is a normal answer (no value, an empty
 * list, false) rather than an error. Separately, a process-wide registry of listeners, guarded by
 * its own mutex, passes on account changes together with the engine they happened in.
 */
#include "zarndb-lib/engine/system/system_store.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/versioned_json.h"
#include "zarndb-lib/engine/tree/directory_ops.h"

namespace zarndb::system {

namespace {

bool is_not_found(const core::EngineError& e) { return e.is(core::EngineError::Kind::NotFound); }

// Works left to right and resumes after each match, so inserted text is not searched again:
// "a/b/c" with "/" replaced by "--" copies "a", "--", "b", "--", then the tail "c". `from` must
// not be empty, since an empty match would leave `pos` where it was and the loop would not end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Ids count up from 1 and are not reused, so removing id 0 or an id already removed changes
// nothing. The ordered map makes notification follow the order of registration.
struct ListenerRegistry {
  core::Mutex mu;
  std::uint64_t next_id GUARDED_BY(mu) = 1;
  std::map<std::uint64_t, AccountChangeListener> listeners GUARDED_BY(mu);
};

ListenerRegistry& listener_registry() {
  // Never destroyed: a pool job still ending at exit may drop the last
  // handle on a listener and unregister it then.
  static auto* registry = new ListenerRegistry;
  return *registry;
}

// Parses the text of one embedded JSON value (a peer, a sync state).
core::Result<vjson::Json> embedded_json(std::string_view text, std::string_view type_name) {
  // The strict parser reports bad text by throwing; it is turned into a JsonParse result here so
  // that the to_json_bytes methods can pass it on with ZARN_TRY.
  try {
    return vjson::parse_strict(text);
  } catch (const std::exception& e) {
    std::string message(type_name);
    message += " serialization failed: ";
    message += e.what();
    return core::fail(core::EngineError::json_parse(std::move(message)));
  }
}

}  // namespace

// Joins without looking at either part: "/a" and "b" give "/a/b". The directory must therefore
// come without a trailing "/", and a key containing "/" would name a file in a deeper directory.
std::string record_path(std::string_view directory, std::string_view key) {
  std::string out(directory);
  out += '/';
  out += key;
  return out;
}

std::string per_directory_file_path(std::string_view directory, std::string_view file_name) {
  // Mapping "" to the root also guarantees that `out` has a last character for back() to read.
  // Both "" and "/" give "/" plus the file name, while "/a" first gains its "/".
  std::string out(directory.empty() ? std::string_view("/") : directory);
  if (out.back() != '/') out += '/';
  out += file_name;
  return out;
}

std::string permissions_file_path(std::string_view directory) {
  return per_directory_file_path(directory, kPermissionsFileName);
}

std::string index_config_file_path(std::string_view directory) {
  return per_directory_file_path(directory, kIndexConfigFileName);
}

// A plugin path may contain "/", which in a record path would open further directories; replacing
// it keeps the plugin entries as direct children of one directory, where list_plugins can find
// them with a single listing.
std::string plugin_file_name(std::string_view plugin_path) { return replace_all(plugin_path, "/", kPluginPathSeparator); }

std::string plugin_path_from_file_name(std::string_view file_name) {
  return replace_all(file_name, kPluginPathSeparator, "/");
}

core::Result<core::Bytes> PeerConfigList::to_json_bytes() const {
  vjson::Json list = vjson::Json::array();
  for (const PeerConfig& peer : peers) {
    // Peers are held as JSON text, so they are parsed again to be embedded as objects instead of
    // quoted strings. One unparsable peer fails the whole list before any bytes are produced.
    vjson::Json one = ZARN_TRY(embedded_json(peer.json, "PeerConfigList"));
    list.push_back(std::move(one));
  }
  vjson::Json object = vjson::Json::object();
  object["peers"] = std::move(list);
  return vjson::write_versioned(std::move(object));
}

core::Result<core::Bytes> PeerSyncState::to_json_bytes() const {
  vjson::Json object = ZARN_TRY(embedded_json(json, "PeerSyncState"));
  return vjson::write_versioned(std::move(object));
}

std::uint64_t add_account_change_listener(AccountChangeListener listener) {
  ListenerRegistry& r = listener_registry();
  core::MutexLock lock(r.mu);
  const std::uint64_t id = r.next_id++;
  r.listeners.emplace(id, std::move(listener));
  return id;
}

// Takes the mutex that notify_account_change holds while it calls listeners, so a removal from
// another thread waits for a running notification, and the listener is not called once this has
// returned.
void remove_account_change_listener(std::uint64_t id) {
  ListenerRegistry& r = listener_registry();
  core::MutexLock lock(r.mu);
  r.listeners.erase(id);
}

void notify_account_change(const storage::StorageEngine& engine) {
  ListenerRegistry& r = listener_registry();
  core::MutexLock lock(r.mu);
  // Listeners run with the registry locked: they should be short and must not add or remove
  // listeners, which would need the same mutex and change the map being walked.
  for (const auto& [id, listener] : r.listeners) {
    if (listener) listener(engine);
  }
}

namespace SystemStore {

// Three outcomes are kept apart: the bytes, an empty optional when there is no such file, and an
// error for other failures. An existing empty file gives an optional holding zero bytes, so
// callers must test the optional and not the size.
core::Result<std::optional<core::Bytes>> read_raw(tree::TreeHandle tree, std::string_view path) {
  tree::DirectoryOps ops(tree);
  core::Result<tree::FileStream> stream = ops.open_file_stream(path);
  if (!stream) {
    if (is_not_found(stream.error())) return std::optional<core::Bytes>{};
    return core::fail(stream.error());
  }
  core::Result<core::Bytes> bytes = stream->read_to_end();
  if (!bytes) {
    // NotFound can still surface while the content is read, after the open succeeded; it counts as
    // absence too.
    if (is_not_found(bytes.error())) return std::optional<core::Bytes>{};
    return core::fail(bytes.error());
  }
  return std::optional<core::Bytes>(std::move(*bytes));
}

core::Status write_raw(tree::TreeHandle tree, const RequestContext& ctx, std::string_view path,
                       core::ByteView bytes, std::string_view content_type) {
  tree::DirectoryOps ops(tree);
  ZARN_TRY(ops.store_file(ctx, path, bytes, std::string(content_type)));
  return {};
}

// True means a file was removed and false that none was there, so repeating a delete is harmless:
// the second call gives false.
core::Result<bool> delete_raw(tree::TreeHandle tree, const RequestContext& ctx, std::string_view path) {
  tree::DirectoryOps ops(tree);
  core::Status deleted = ops.delete_file(ctx, path);
  if (!deleted) {
    if (is_not_found(deleted.error())) return false;
    return core::fail(deleted.error());
  }
  return true;
}

core::Result<std::vector<std::string>> list_names(tree::TreeHandle tree, std::string_view directory) {
  tree::DirectoryOps ops(tree);
  core::Result<std::vector<tree::ChildEntry>> children = ops.list_directory(directory);
  if (!children) {
    if (is_not_found(children.error())) return std::vector<std::string>{};
    return core::fail(children.error());
  }
  std::vector<std::string> names;
  names.reserve(children->size());
  for (tree::ChildEntry& child : *children) names.push_back(std::move(child.name));
  return names;
}

core::Result<std::vector<std::pair<std::string, core::Bytes>>> list_raw(tree::TreeHandle tree,
                                                                        std::string_view directory) {
  std::vector<std::string> names = ZARN_TRY(list_names(tree, directory));
  std::vector<std::pair<std::string, core::Bytes>> out;
  out.reserve(names.size());
  for (std::string& name : names) {
    core::Result<std::optional<core::Bytes>> bytes = read_raw(tree, record_path(directory, name));
    // A name whose file is gone by now, or whose read fails, is left out, so the result may be
    // shorter than the listing; errors of the listing itself are returned. The name is moved only
    // after its path was built from it.
    if (bytes && *bytes) out.emplace_back(std::move(name), std::move(**bytes));
  }
  return out;
}

core::Result<bool> delete_record(tree::TreeHandle tree, const RequestContext& ctx,
                                 std::string_view directory, std::string_view key) {
  return delete_raw(tree, ctx, record_path(directory, key));
}

core::Result<std::optional<core::Bytes>> read_config_value(tree::TreeHandle tree, std::string_view name) {
  return read_raw(tree, record_path(kConfigDir, name));
}

core::Status write_config_value(tree::TreeHandle tree, const RequestContext& ctx, std::string_view name,
                                core::ByteView value) {
  return write_raw(tree, ctx, record_path(kConfigDir, name), value, kOctetStreamContentType);
}

core::Result<std::optional<std::uint64_t>> read_node_id(tree::TreeHandle tree) {
  std::optional<core::Bytes> bytes = ZARN_TRY(read_raw(tree, kNodeIdPath));
  // A value of the wrong size is treated like a missing one. The check must precede load_u64le,
  // which reads a full eight bytes.
  if (!bytes || bytes->size() != kNodeIdSize) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(core::load_u64le(bytes->data()));
}

core::Status write_node_id(tree::TreeHandle tree, const RequestContext& ctx, std::uint64_t node_id) {
  core::Bytes bytes(kNodeIdSize);
  // Least significant byte first, to match load_u64le in read_node_id: 0x0102 is stored as 0x02,
  // 0x01, then zeros.
  for (std::size_t i = 0; i < kNodeIdSize; ++i) bytes[i] = static_cast<std::uint8_t>(node_id >> (8 * i));
  return write_raw(tree, ctx, kNodeIdPath, bytes, kOctetStreamContentType);
}

core::Result<PeerConfigList> parse_peer_config_list(core::ByteView bytes) {
  return vjson::read_versioned<PeerConfigList>(bytes, "PeerConfigList", [](const vjson::Json& value) {
    const vjson::Json& object = vjson::expect_object(value, "PeerConfigList");
    const vjson::Json* peers = vjson::find_field(object, "peers");
    // missing_field must not return, because the next line dereferences `peers`.
    if (!peers) vjson::missing_field("peers");
    if (!peers->is_array()) throw vjson::DecodeError("invalid type: expected a sequence for `peers`");
    PeerConfigList list;
    list.peers.reserve(peers->size());
    for (const vjson::Json& peer : *peers) {
      vjson::expect_object(peer, "peers");
      // The peer is kept as its whole JSON text, so fields this code knows nothing about survive a
      // load and a later save.
      list.peers.push_back(PeerConfig{peer.dump()});
    }
    return list;
  });
}

core::Result<std::vector<PeerConfig>> read_peer_config_list(tree::TreeHandle tree, std::string_view path,
                                                            std::vector<PeerConfig> default_peers) {
  std::optional<core::Bytes> bytes = ZARN_TRY(read_raw(tree, path));
  // The default stands in for a missing file only. A stored empty list stays empty, and a file
  // that does not parse is an error, not a reason to fall back.
  if (!bytes) return default_peers;
  PeerConfigList list = ZARN_TRY(parse_peer_config_list(*bytes));
  return std::move(list.peers);
}

core::Status write_peer_config_list(tree::TreeHandle tree, const RequestContext& ctx, std::string_view path,
                                    const PeerConfigList& list) {
  core::Bytes bytes = ZARN_TRY(list.to_json_bytes());
  return write_raw(tree, ctx, path, bytes, kJsonContentType);
}

core::Result<std::vector<PeerConfig>> load_peers(tree::TreeHandle tree) {
  return read_peer_config_list(tree, kPeersPath, {});
}

core::Status save_peers(tree::TreeHandle tree, const RequestContext& ctx,
                        const std::vector<PeerConfig>& peers) {
  return write_peer_config_list(tree, ctx, kPeersPath, PeerConfigList{peers});
}

// Answers "cluster" when the peer list loads and holds at least one peer; a missing file, an empty
// list and a failed load all give "standalone".
std::string load_peer_configs(tree::TreeHandle tree) {
  core::Result<std::vector<PeerConfig>> peers = load_peers(tree);
  return peers && !peers->empty() ? "cluster" : "standalone";
}

core::Result<PeerSyncState> parse_peer_sync_state(core::ByteView bytes) {
  return vjson::read_versioned<PeerSyncState>(bytes, "PeerSyncState", [](const vjson::Json& value) {
    // A copy, since the version key is erased from it. The text kept then holds the record's own
    // fields, and to_json_bytes passes it through write_versioned again when saving.
    vjson::Json object = vjson::expect_object(value, "PeerSyncState");
    object.erase(std::string(kSchemaVersionKey));
    return PeerSyncState{object.dump()};
  });
}

core::Result<std::optional<PeerSyncState>> load_sync_state_record(tree::TreeHandle tree,
                                                                  std::string_view key) {
  return load_record<PeerSyncState>(tree, kSyncPeersDir, key, parse_peer_sync_state);
}

core::Status store_sync_state_record(tree::TreeHandle tree, const RequestContext& ctx, std::string_view key,
                                     const PeerSyncState& state) {
  return store_record(tree, ctx, kSyncPeersDir, key, state);
}

// The key is the id in decimal, 42 becoming "42"; save_sync_state must form it the same way for
// the two to meet on one record.
core::Result<std::optional<PeerSyncState>> load_sync_state(tree::TreeHandle tree, std::uint64_t node_id) {
  return load_sync_state_record(tree, std::to_string(node_id));
}

core::Status save_sync_state(tree::TreeHandle tree, const RequestContext& ctx, std::uint64_t node_id,
                             const PeerSyncState& state) {
  return store_sync_state_record(tree, ctx, std::to_string(node_id), state);
}

core::Result<std::optional<core::Bytes>> read_plugin_entry(tree::TreeHandle tree,
                                                           std::string_view plugin_path) {
  return read_raw(tree, record_path(kPluginsDir, plugin_file_name(plugin_path)));
}

core::Status store_plugin_entry(tree::TreeHandle tree, const RequestContext& ctx,
                                std::string_view plugin_path, core::ByteView bytes) {
  return write_raw(tree, ctx, record_path(kPluginsDir, plugin_file_name(plugin_path)), bytes,
                   kOctetStreamContentType);
}

core::Result<bool> delete_plugin_entry(tree::TreeHandle tree, const RequestContext& ctx,
                                       std::string_view plugin_path) {
  return delete_raw(tree, ctx, record_path(kPluginsDir, plugin_file_name(plugin_path)));
}

core::Result<std::vector<std::pair<std::string, core::Bytes>>> list_plugins(tree::TreeHandle tree) {
  std::vector<std::pair<std::string, core::Bytes>> files = ZARN_TRY(list_raw(tree, kPluginsDir));
  // Renames in place through the reference, so callers see plugin paths with "/" rather than
  // stored file names.
  for (auto& [name, bytes] : files) name = plugin_path_from_file_name(name);
  return files;
}

core::Result<std::optional<core::Bytes>> read_index_config_bytes(tree::TreeHandle tree,
                                                                 std::string_view directory) {
  return read_raw(tree, index_config_file_path(directory));
}

}  // namespace SystemStore

}  // namespace zarndb::system
