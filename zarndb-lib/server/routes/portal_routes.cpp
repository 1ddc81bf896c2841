/*
 * Serves the browser portal from bytes embedded in the program. On first use tables() joins the
 * lists of served names to the embedded files, giving one map each for page modules, /zarn/ and
 * /shared/. A handler derives the served name, looks it up in its own map, and passes a hit to
 * serve_asset, which answers 304 or the full bytes; a miss gives 404. The index page skips that
 * step and is sent whole. The maps hold views into constant data, and bytes are copied only when a
 * reply is built.
 */
#include "zarndb-lib/server/routes/portal_routes.h"

#include <array>
#include <unordered_map>

#include "zarndb-lib/engine/system/uuid.h"
#include "zarndb-lib/server/routes/portal_files.h"
#include "zarndb-lib/server/routes/stats_routes.h"

namespace zarndb::server::routes {

namespace {

// no-cache lets a browser keep a copy but makes it ask again before using it, which is what gives
// the entity tag its effect.
constexpr std::string_view kCachePolicy = "no-cache, must-revalidate";

// Served name → embedded file. /zarn/utils.js is the shared module's bytes.
constexpr std::array<std::string_view, 7> kPageModules = {"app.mjs",   "dashboard.mjs", "users.mjs",   "groups.mjs",
                                                          "files.mjs", "snapshots.mjs", "settings.mjs"};

// The left side is the name after /zarn/, the right side the embedded path. The array size is
// written out, so adding an entry means raising it: too many entries do not compile, and too few
// leave empty pairs at the end.
constexpr std::array<std::pair<std::string_view, std::string_view>, 31> kComponentAssets = {{
    {"elements.js", "zarn/elements.js"},
    {"query.js", "zarn/query.js"},
    {"reactive-state.js", "zarn/reactive-state.js"},
    {"utils.js", "shared/utils.js"},
    {"confirm.js", "zarn/confirm.js"},
    {"styles/tokens.css", "zarn/styles/tokens.css"},
    {"styles/globals.css", "zarn/styles/globals.css"},
    {"styles/components.css", "zarn/styles/components.css"},
    {"components/zarn-modal.js", "zarn/components/zarn-modal.js"},
    {"components/zarn-modal.css", "zarn/components/zarn-modal.css"},
    {"components/zarn-prompt.js", "zarn/components/zarn-prompt.js"},
    {"components/zarn-prompt.css", "zarn/components/zarn-prompt.css"},
    {"components/zarn-confirm-dialog.css", "zarn/components/zarn-confirm-dialog.css"},
    {"components/zarn-toast.js", "zarn/components/zarn-toast.js"},
    {"components/zarn-toast.css", "zarn/components/zarn-toast.css"},
    {"components/zarn-confirm-button.js", "zarn/components/zarn-confirm-button.js"},
    {"components/zarn-confirm-button.css", "zarn/components/zarn-confirm-button.css"},
    {"components/zarn-info-box.js", "zarn/components/zarn-info-box.js"},
    {"components/zarn-info-box.css", "zarn/components/zarn-info-box.css"},
    {"components/zarn-disclosure.js", "zarn/components/zarn-disclosure.js"},
    {"components/zarn-disclosure.css", "zarn/components/zarn-disclosure.css"},
    {"components/zarn-tab-view.js", "zarn/components/zarn-tab-view.js"},
    {"components/zarn-tab-view.css", "zarn/components/zarn-tab-view.css"},
    {"components/zarn-checkbox.js", "zarn/components/zarn-checkbox.js"},
    {"components/zarn-checkbox.css", "zarn/components/zarn-checkbox.css"},
    {"components/zarn-input.js", "zarn/components/zarn-input.js"},
    {"components/zarn-input.css", "zarn/components/zarn-input.css"},
    {"components/zarn-select.js", "zarn/components/zarn-select.js"},
    {"components/zarn-select.css", "zarn/components/zarn-select.css"},
    {"components/zarn-split-button.js", "zarn/components/zarn-split-button.js"},
    {"components/zarn-split-button.css", "zarn/components/zarn-split-button.css"},
}};

// One name per entry is enough, since the embedded path is the served name behind "shared/".
// utils.js is listed here as well as under /zarn/, and both names lead to the same bytes.
constexpr std::array<std::string_view, 22> kSharedAssets = {
    "api.js",
    "utils.js",
    "preferences.js",
    "styles/tokens.css",
    "styles/components.css",
    "components/zarn-login.js",
    "components/zarn-crudlify.js",
    "components/zarn-dashboard.js",
    "components/zarn-keys-page.js",
    "components/zarn-admin-page.js",
    "components/zarn-snapshot-card.js",
    "components/zarn-file-browser.js",
    "components/zarn-file-browser-base.js",
    "components/zarn-file-browser-portal.js",
    "components/zarn-file-browser-adapter.js",
    "components/zarn-file-view-shared.js",
    "components/previews/zarn-preview-image.js",
    "components/previews/zarn-preview-video.js",
    "components/previews/zarn-preview-audio.js",
    "components/previews/zarn-preview-text.js",
    "components/previews/zarn-preview-pdf.js",
    "components/previews/zarn-preview-default.js",
};

using AssetMap = std::unordered_map<std::string_view, PortalAsset>;

// Keys and values are views, so what they point to must live as long as the program. The name
// arrays and the embedded files do.
struct Tables {
  AssetMap pages, components, shared;
  std::string_view index;
};

// The names listed above end in .css, .js or .mjs, so two types suffice. An asset of another kind
// needs its own case here, or it would be sent as a script.
std::string_view type_of(std::string_view name) { return name.ends_with(".css") ? kStyleType : kScriptType; }

// Built once (thread-safe static). A served name without its embedded file
// stays out of the maps and answers 404; the portal tests ask for every name.
const Tables& tables() {
  static const Tables t = [] {
    // A temporary index by embedded path, needed only while the tables are built. If a path
    // occurred twice, emplace would keep the first.
    std::unordered_map<std::string_view, std::string_view> files;
    for (const PortalFile& f : portal_files()) files.emplace(f.path, f.bytes);
    Tables out;
    // The map stores the view of name, so name must come from the constant arrays. The source
    // string may be a temporary, because it is used for the lookup alone.
    auto add = [&](AssetMap& map, std::string_view name, const std::string& source) {
      if (auto it = files.find(source); it != files.end()) map.emplace(name, PortalAsset{it->second, type_of(name)});
    };
    if (auto it = files.find("index.html"); it != files.end()) out.index = it->second;
    for (std::string_view name : kPageModules) add(out.pages, name, std::string(name));
    for (const auto& [name, source] : kComponentAssets) add(out.components, name, std::string(source));
    // For example "api.js" is looked up as "shared/api.js" but stored under "api.js".
    for (std::string_view name : kSharedAssets) add(out.shared, name, "shared/" + std::string(name));
    return out;
  }();
  return t;
}

std::optional<PortalAsset> find(const AssetMap& map, std::string_view name) {
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Copies the bytes, so the response owns its body independently of the tables.
http::Response body_reply(int status, std::string_view bytes, std::string_view content_type) {
  return http::Response::bytes(status, core::Bytes(bytes.begin(), bytes.end()), std::string(content_type));
}

http::Response not_found() { return body_reply(404, "Not found", "text/plain"); }

}  // namespace

// Made on the first call and then fixed for the life of the process. One tag can stand for every
// asset because embedded bytes do not change during a run. The quotes are part of the string, as
// HTTP entity tags require, and serve_asset compares them too.
const std::string& portal_etag() {
  static const std::string tag = "\"" + std::string(kServerVersion) + "-" + system::Uuid::new_v4().simple().substr(0, 16) + "\"";
  return tag;
}

// Separate maps keep the name spaces apart: "app.mjs" is found as a page module but not under
// /zarn/ or /shared/.
std::optional<PortalAsset> page_module(std::string_view name) { return find(tables().pages, name); }
std::optional<PortalAsset> component_asset(std::string_view path) { return find(tables().components, path); }
std::optional<PortalAsset> shared_asset(std::string_view path) { return find(tables().shared, path); }

http::Response serve_asset(const http::Headers& headers, PortalAsset asset) {
  const std::string& tag = portal_etag();
  // The whole header value is compared, so a list of tags, a W/ prefix or * does not match and the
  // client receives the full body.
  if (auto given = headers.get("if-none-match"); given && *given == tag) {
    http::Response r = http::Response::empty(304);
    // The 304 repeats the tag and policy of the 200, so the browser's stored copy stays valid
    // under the same terms.
    r.headers.add("etag", tag);
    r.headers.add("cache-control", std::string(kCachePolicy));
    return r;
  }
  http::Response r = body_reply(200, asset.bytes, asset.content_type);
  r.headers.add("cache-control", std::string(kCachePolicy));
  r.headers.add("etag", tag);
  return r;
}

// The request is ignored, because the page is the same for every caller.
http::Task<http::Response> serve_portal_index(AppState, http::Request&) {
  co_return body_reply(200, tables().index, kPageType);
}

http::Task<http::Response> serve_page_module(AppState, http::Request& request) {
  // Turns "/app.mjs" into the map key "app.mjs". The view points into the request, which outlives
  // this use.
  std::string_view name = request.path;
  while (name.starts_with('/')) name.remove_prefix(1);
  auto asset = page_module(name);
  co_return asset ? serve_asset(request.headers, *asset) : not_found();
}

http::Task<http::Response> serve_component_asset(AppState, http::Request& request) {
  // The parameter has to hold the full remainder, slashes included, as in "styles/tokens.css". It
  // serves as a map key and no file path is built from it; a missing parameter becomes an empty
  // name and gives 404.
  auto asset = component_asset(request.param("path").value_or(""));
  co_return asset ? serve_asset(request.headers, *asset) : not_found();
}

http::Task<http::Response> serve_shared_asset(AppState, http::Request& request) {
  // Same lookup as for /zarn/ but in the shared map, so a name listed for one prefix alone gives
  // 404 under the other.
  auto asset = shared_asset(request.param("path").value_or(""));
  co_return asset ? serve_asset(request.headers, *asset) : not_found();
}

}  // namespace zarndb::server::routes
