#pragma once
// The bulk transfer routes, bound by the route table: chunked upload and its
// commit, the ZIP download, and symlinks by path.

#include <cstdint>

#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

// GET /blobs/config, POST /blobs/check, PUT /blobs/chunks/{hash}, POST /blobs/commit.
http::Task<http::Response> upload_config_handler(AppState state, http::Request& request);
http::Task<http::Response> check_chunks_handler(AppState state, http::Request& request);
http::Task<http::Response> upload_chunk_handler(AppState state, http::Request& request);
http::Task<http::Response> commit_upload_handler(AppState state, http::Request& request);
// POST /files/download.
http::Task<http::Response> download_zip_handler(AppState state, http::Request& request);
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
http::Task<http::Response> put_link_handler(AppState state, http::Request& request);
http::Task<http::Response> get_link_handler(AppState state, http::Request& request);
http::Task<http::Response> delete_link_handler(AppState state, http::Request& request);

}  // namespace zarndb::server::routes
