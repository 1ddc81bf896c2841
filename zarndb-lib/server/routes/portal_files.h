#pragma once
// The files of zarndb-lib/portal, embedded at build time as constant arrays.

#include <span>
#include <string_view>

namespace zarndb::server::routes {

struct PortalFile {
  std::string_view path;  // relative to zarndb-lib/portal, e.g. "shared/api.js"
  std::string_view bytes;
};

std::span<const PortalFile> portal_files();

}  // namespace zarndb::server::routes
