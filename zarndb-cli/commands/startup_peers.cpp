#include "zarndb-cli/commands/startup_peers.h"

#include <algorithm>
#include <memory>

#include "zarndb-lib/core/random.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/replication/peer_list.h"

namespace zarndb::cli {

std::expected<void, std::string> register_startup_peers(const std::string& database,
                                                        const std::vector<std::string>& peers) {
  // Opens what exists and creates only what does not, so an existing file
  // that fails to open is reported with its own error.
  auto opened = database::Database::open_or_create(database);
  if (!opened) return std::unexpected(opened.error().message());
  std::shared_ptr<database::Database> db = std::move(*opened);

  auto saved = replication::update_peer_list(db->tree(), [&](std::vector<replication::PeerConfigRecord>& list) {
    for (const auto& url : peers) {
      if (std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.address == url; })) continue;
      replication::PeerConfigRecord record;
      record.node_id = core::random_u64();
      record.address = url;
      list.push_back(std::move(record));
    }
  });
  if (!saved) return std::unexpected("failed to store peer configs: " + saved.error().message());
  return {};  // the database closes here: index flushed, header updated, log synced
}

}  // namespace zarndb::cli
