#pragma once
// The one router of the server: every route of the HTTP API bound to its
// handler in its group, inside the layer stack every request passes:
//   CORS (only when configured) > request log > request id > HTTP metrics >
//   body limit 1 MiB > [auth > permission]  protected, import and file routes
//                     > [auth > permission > body limit 10 GiB]  file routes
//                     > [body limit 10 MiB]  the import route
//                     > handler
// A path no route matches gets an empty 404 from inside the global layers.

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "zarndb-lib/http/handler.h"
#include "zarndb-lib/http/router.h"
#include "zarndb-lib/server/app_state.h"
#include "zarndb-lib/server/cors.h"
#include "zarndb-lib/server/shutdown_signal.h"

namespace zarndb::server {

inline constexpr std::uint64_t kGlobalBodyLimit = 1ull << 20;          // 1 MiB
inline constexpr std::uint64_t kFileBodyLimit = 10ull << 30;           // 10 GiB
inline constexpr std::uint64_t kImportBodyLimit = 10ull << 20;         // 10 MiB
inline constexpr std::string_view kServerLogTarget = "zarndb::server";

enum class RouteGroup { File, Import, Protected, Public };
std::string_view route_group_name(RouteGroup group);

// A route's handler by typed reference: a misspelt one does not compile. A
// handler whose subsystem is not built yet is marked so under its name, and
// answers 501 naming it.
using RouteFn = http::Task<http::Response> (*)(AppState, http::Request&);
struct RouteHandler {
  RouteFn fn = nullptr;          // null: not built yet
  std::string_view unbuilt_name;  // the 501's name when `fn` is null
};
constexpr RouteHandler built(RouteFn fn) { return RouteHandler{fn, {}}; }
constexpr RouteHandler not_built(std::string_view name) { return RouteHandler{nullptr, name}; }

struct RouteBinding {
  RouteGroup group;
  std::string_view method;
  std::string_view pattern;
  RouteHandler handler;
};
// Every binding, in table order within each group.
std::span<const RouteBinding> route_table();

// The authentication and permission layers. Each factory is called once per
// group that installs it (protected, and again for the file group) with that
// installation's own copy of the state. The defaults are the real layers;
// tests may put others in.
struct AccessLayers {
  using Factory = std::function<http::Middleware(const AppState&)>;
  Factory authenticate;
  Factory authorize;
  AccessLayers();
};
http::Middleware pass_through_layer();

// The handler of a route-table binding over `state` (501 for subsystems not built yet).
http::Handler route_handler(const RouteHandler& handler, const AppState& state);

struct AppRouter {
  AppState state;
  std::shared_ptr<const http::Router> routes;
  http::Handler handler;  // the root to serve: global layers around the routes
};

// Completes the state (the request caches, the start times) and builds the
// router. Never fails.
AppRouter build_router(AppState state, std::shared_ptr<const CorsState> cors, const AccessLayers& access,
                       std::shared_ptr<ShutdownSignal> shutdown);

}  // namespace zarndb::server
