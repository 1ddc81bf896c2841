#pragma once
// The browser portal, served from memory on the API's port: the page, the
// seven page modules and the /zarn/ and /shared/ libraries. Every asset but
// the page carries one entity tag made per process, so a restart makes
// browsers fetch everything again while a reload of the same run gets 304s.

#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::server::routes {

inline constexpr std::string_view kScriptType = "application/javascript; charset=utf-8";
inline constexpr std::string_view kStyleType = "text/css; charset=utf-8";
inline constexpr std::string_view kPageType = "text/html; charset=utf-8";

struct PortalAsset {
  std::string_view bytes;
  std::string_view content_type;
};

// The tag of this process: "0.9.5-" and 16 hex digits of a v4 UUID, quoted.
const std::string& portal_etag();

// Lookups by the served name: a page module ("app.mjs"), or the remainder
// after /zarn/ or /shared/. Exact and case-sensitive; nullopt when absent.
std::optional<PortalAsset> page_module(std::string_view name);
std::optional<PortalAsset> component_asset(std::string_view path);
std::optional<PortalAsset> shared_asset(std::string_view path);

// 304 on an If-None-Match that is exactly the tag, else the asset with it.
http::Response serve_asset(const http::Headers& headers, PortalAsset asset);

http::Task<http::Response> serve_portal_index(AppState state, http::Request& request);
http::Task<http::Response> serve_page_module(AppState state, http::Request& request);
http::Task<http::Response> serve_component_asset(AppState state, http::Request& request);
http::Task<http::Response> serve_shared_asset(AppState state, http::Request& request);

}  // namespace zarndb::server::routes
