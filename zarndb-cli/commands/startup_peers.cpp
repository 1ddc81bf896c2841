#include "zarndb-cli/commands/startup_peers.h"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "zarndb-lib/core/random.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/system/system_store.h"

namespace zarndb::cli {

namespace {

// The address of a stored record; records of another shape match nothing.
std::string stored_address(const system::PeerConfig& peer) {
  const auto value = nlohmann::json::parse(peer.json, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return {};
  const auto it = value.find("address");
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::expected<void, std::string> register_startup_peers(const std::string& database,
                                                        const std::vector<std::string>& peers) {
  // Opens what exists and creates only what does not, so an existing file
  // that fails to open is reported with its own error.
  auto opened = database::Database::open_or_create(database);
  if (!opened) return std::unexpected(opened.error().message());
  std::shared_ptr<database::Database> db = std::move(*opened);

  auto stored = system::SystemStore::load_peers(db->tree());
  if (!stored) return std::unexpected("failed to read stored peer configs: " + stored.error().message());
  std::vector<system::PeerConfig> list = std::move(*stored);
  std::vector<std::string> addresses;
  for (const auto& peer : list) addresses.push_back(stored_address(peer));

  for (const auto& url : peers) {
    if (std::find(addresses.begin(), addresses.end(), url) != addresses.end()) continue;
    nlohmann::json record = {{"node_id", core::random_u64()}, {"address", url}};
    list.push_back(system::PeerConfig{record.dump()});
    addresses.push_back(url);
  }
  if (auto saved = system::SystemStore::save_peers(db->tree(), events::RequestContext::system(), list); !saved)
    return std::unexpected("failed to store peer configs: " + saved.error().message());
  return {};  // the database closes here: index flushed, header updated, log synced
}

}  // namespace zarndb::cli
