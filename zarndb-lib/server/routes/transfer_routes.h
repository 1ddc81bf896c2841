#pragma once
// The bulk transfer route modules: chunked upload and its commit, the ZIP
// download, and symlinks by path. Each returns the handler it implements for
// a route-table name, or an empty Handler when the name is not one of its own.

#include <cstdint>
#include <string_view>

#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

// GET /blobs/config, POST /blobs/check, PUT /blobs/chunks/{hash}, POST /blobs/commit.
http::Handler upload_route_handler(std::string_view name, const AppState& state);
// POST /files/download.
http::Handler download_route_handler(std::string_view name, const AppState& state);
// The summed size of the files read for one archive, uncompressed.
inline constexpr std::uint64_t kMaxDownloadBytes = 2147483648ull;
// Archives built at once; each holds up to the limit in memory.
inline constexpr int kMaxConcurrentZipBuilds = 4;
// Test seam: the download limit while it lives.
class ScopedDownloadLimit {
 public:
  explicit ScopedDownloadLimit(std::uint64_t limit);
  ~ScopedDownloadLimit();
  ScopedDownloadLimit(const ScopedDownloadLimit&) = delete;
  ScopedDownloadLimit& operator=(const ScopedDownloadLimit&) = delete;

 private:
  std::uint64_t previous_;
};

// PUT, GET and DELETE /links/{*path}.
http::Handler symlink_route_handler(std::string_view name, const AppState& state);

}  // namespace zarndb::server::routes
