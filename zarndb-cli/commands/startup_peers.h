#pragma once
// --peers: each URL the stored peer list does not hold yet becomes a peer
// record with a fresh random node id; known URLs are left as they are, so the
// same --peers at every start changes nothing after the first.

#include <expected>
#include <string>
#include <vector>

namespace zarndb::cli {

// Opens the database (creating it when no file exists), adds the new records
// and saves the list, then closes the database again. A stored list that
// cannot be read is an error, never replaced.
[[nodiscard]] std::expected<void, std::string> register_startup_peers(const std::string& database,
                                                                      const std::vector<std::string>& peers);

}  // namespace zarndb::cli
