// Every route reaches its handler in its group, behind the access layers the
// group carries; the router's own answers (404, 405, HEAD) and the body limits.

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/server/app_fixture.h"

namespace zarndb::server::testing {
namespace {

// Sends one example request per route through the built app and compares the answering handler and
// the access layers passed with tables kept here. expected_passes turns a row's group into the
// expected order of layers, and kBuiltHandlers decides whether answering_handler should report a
// real reply or the name found in a 501. A new route needs a row in kRoutes and a changed group
// count; a handler that stops answering 501 must join kBuiltHandlers, unless answering_handler
// knows its body. The later tests cover unmatched paths, wrong methods, HEAD, dot segments and
// body limits.
struct RouteCase {
  const char* group;
  const char* method;
  const char* path;     // an example path for the pattern
  const char* handler;  // the handler that must answer
};

// Written from the API's route table, independently of the router's own list.
const RouteCase kRoutes[] = {
    {"file", "GET", "/blobs/0123abcd", "get_blob_handler"},
    {"file", "POST", "/files/search", "search_handler"},
    {"file", "POST", "/files/query", "query_handler"},
    {"file", "POST", "/files/fetch", "batch_fetch_handler"},
    {"file", "POST", "/files/download", "download_zip_handler"},
    {"file", "POST", "/files/mkdir", "mkdir_handler"},
    {"file", "POST", "/files/copy", "copy_handler"},
    {"file", "POST", "/files/share", "share_paths_handler"},
    {"file", "GET", "/files/shares", "list_shares_handler"},
    {"file", "DELETE", "/files/shares", "revoke_share_handler"},
    {"file", "GET", "/files/shared-with-me", "shared_with_me_handler"},
    {"file", "POST", "/files/share-link", "create_share_link_handler"},
    {"file", "GET", "/files/share-links", "list_share_links_handler"},
    {"file", "DELETE", "/files/share-links/k123", "revoke_share_link_handler"},
    {"file", "GET", "/files/deleted", "list_deleted_handler"},
    {"file", "POST", "/files/restore", "restore_deleted_handler"},
    {"file", "GET", "/files", "get_path_handler"},
    {"file", "GET", "/files/", "get_path_handler"},
    {"file", "PUT", "/files/docs/a.txt", "put_file_handler"},
    {"file", "GET", "/files/docs/a.txt", "get_path_handler"},
    {"file", "DELETE", "/files/docs/a.txt", "delete_path_handler"},
    {"file", "HEAD", "/files/docs/a.txt", "head_path_handler"},
    {"file", "PATCH", "/files/docs/a.txt", "patch_path_handler"},
    {"file", "PUT", "/blobs/chunks/ff00", "upload_chunk_handler"},
    {"import", "POST", "/versions/import", "import_handler"},
    {"protected", "POST", "/auth/keys", "create_api_key"},
    {"protected", "GET", "/auth/keys", "list_my_api_keys"},
    {"protected", "DELETE", "/auth/keys/k1", "revoke_my_api_key"},
    {"protected", "GET", "/auth/keys/users", "list_users_for_key_assignment"},
    {"protected", "POST", "/auth/keys/admin", "admin_create_api_key"},
    {"protected", "GET", "/auth/keys/admin", "admin_list_api_keys"},
    {"protected", "DELETE", "/auth/keys/admin/k1", "admin_revoke_api_key"},
    {"protected", "PATCH", "/auth/keys/admin/k1", "admin_update_api_key"},
    {"protected", "GET", "/system/metrics", "metrics_handler"},
    {"protected", "GET", "/system/stats", "get_system_stats"},
    {"protected", "POST", "/system/users", "create_user"},
    {"protected", "GET", "/system/users", "list_users"},
    {"protected", "GET", "/system/users/u1", "get_user"},
    {"protected", "PATCH", "/system/users/u1", "update_user"},
    {"protected", "DELETE", "/system/users/u1", "deactivate_user"},
    {"protected", "POST", "/system/groups", "create_group"},
    {"protected", "GET", "/system/groups", "list_groups"},
    {"protected", "GET", "/system/groups/staff", "get_group"},
    {"protected", "PATCH", "/system/groups/staff", "update_group"},
    {"protected", "DELETE", "/system/groups/staff", "delete_group"},
    {"protected", "POST", "/versions/export", "export_handler"},
    {"protected", "POST", "/versions/diff", "diff_export_handler"},
    {"protected", "POST", "/versions/promote", "promote_version_handler"},
    {"protected", "GET", "/system/email-config", "get_email_config"},
    {"protected", "PUT", "/system/email-config", "put_email_config"},
    {"protected", "POST", "/system/email-test", "send_test_email"},
    {"protected", "GET", "/system/webhooks", "get_webhooks_handler"},
    {"protected", "PUT", "/system/webhooks", "put_webhooks_handler"},
    {"protected", "POST", "/system/gc", "gc_handler"},
    {"protected", "POST", "/system/repair", "repair_handler"},
    {"protected", "GET", "/system/tasks", "list_tasks_handler"},
    {"protected", "POST", "/system/tasks/reindex", "enqueue_reindex_handler"},
    {"protected", "POST", "/system/tasks/gc", "enqueue_gc_handler"},
    {"protected", "POST", "/system/tasks/cleanup", "run_cleanup_handler"},
    {"protected", "GET", "/system/tasks/t1", "get_task_handler"},
    {"protected", "DELETE", "/system/tasks/t1", "cancel_task_handler"},
    {"protected", "GET", "/system/cron", "list_cron_handler"},
    {"protected", "POST", "/system/cron", "create_cron_handler"},
    {"protected", "DELETE", "/system/cron/c1", "delete_cron_handler"},
    {"protected", "PATCH", "/system/cron/c1", "update_cron_handler"},
    {"protected", "GET", "/system/lifecycle", "get_lifecycle_handler"},
    {"protected", "PUT", "/system/lifecycle", "put_lifecycle_handler"},
    {"protected", "POST", "/blobs/check", "check_chunks_handler"},
    {"protected", "POST", "/blobs/commit", "commit_upload_handler"},
    {"protected", "GET", "/blobs/config", "upload_config_handler"},
    {"protected", "GET", "/system/events", "sse_system_events"},
    {"protected", "GET", "/events/me", "sse_my_events"},
    {"protected", "POST", "/versions/snapshots", "create_snapshot_handler"},
    {"protected", "GET", "/versions/snapshots", "list_snapshots_handler"},
    {"protected", "POST", "/versions/restore", "restore_snapshot_handler"},
    {"protected", "DELETE", "/versions/snapshots/s1", "delete_snapshot_handler"},
    {"protected", "PATCH", "/versions/snapshots/s1", "rename_snapshot_handler"},
    {"protected", "POST", "/versions/forks", "create_fork_handler"},
    {"protected", "GET", "/versions/forks", "list_forks_handler"},
    {"protected", "POST", "/versions/forks/f1/promote", "promote_fork_handler"},
    {"protected", "DELETE", "/versions/forks/f1", "abandon_fork_handler"},
    {"protected", "GET", "/versions/history/docs/a.txt", "file_history"},
    {"protected", "POST", "/versions/restore/docs/a.txt", "restore_file_version_handler"},
    {"protected", "GET", "/sync/conflicts", "list_conflicts_handler"},
    {"protected", "GET", "/sync/conflicts/docs/a.txt", "get_conflict_handler"},
    {"protected", "POST", "/sync/resolve/docs/a.txt", "resolve_conflict_handler"},
    {"protected", "POST", "/sync/dismiss/docs/a.txt", "dismiss_conflict_handler"},
    {"protected", "GET", "/sync/status", "sync_status_handler"},
    {"protected", "POST", "/sync/peers", "add_peer_handler"},
    {"protected", "GET", "/sync/peers", "list_peers_handler"},
    {"protected", "DELETE", "/sync/peers/42", "remove_peer_handler"},
    {"protected", "POST", "/sync/trigger", "trigger_sync_handler"},
    {"protected", "POST", "/sync/join", "join_handler"},
    {"protected", "PUT", "/links/docs/l", "put_link_handler"},
    {"protected", "GET", "/links/docs/l", "get_link_handler"},
    {"protected", "DELETE", "/links/docs/l", "delete_link_handler"},
    {"protected", "PUT", "/plugins/p1", "deploy_plugin_handler"},
    {"protected", "DELETE", "/plugins/p1", "remove_plugin_handler"},
    {"protected", "POST", "/plugins/p1/invoke", "invoke_plugin_handler"},
    {"protected", "GET", "/plugins", "list_plugins_handler"},
    {"public", "GET", "/system/health", "health_handler"},
    {"public", "POST", "/auth/token", "auth_token_handler"},
    {"public", "POST", "/auth/magic-link", "request_magic_link_handler"},
    {"public", "GET", "/auth/magic-link/verify", "verify_magic_link_handler"},
    {"public", "POST", "/auth/refresh", "refresh_token_handler"},
    {"public", "GET", "/", "serve_portal_index"},
    {"public", "GET", "/app.mjs", "serve_page_module"},
    {"public", "GET", "/dashboard.mjs", "serve_page_module"},
    {"public", "GET", "/users.mjs", "serve_page_module"},
    {"public", "GET", "/groups.mjs", "serve_page_module"},
    {"public", "GET", "/files.mjs", "serve_page_module"},
    {"public", "GET", "/snapshots.mjs", "serve_page_module"},
    {"public", "GET", "/settings.mjs", "serve_page_module"},
    {"public", "GET", "/shared/css/site.css", "serve_shared_asset"},
    {"public", "GET", "/zarn/button.js", "serve_component_asset"},
    {"public", "POST", "/sync/diff", "sync_diff_handler"},
    {"public", "POST", "/sync/chunks", "sync_chunks_handler"},
};

// The access passes each group's routes must see, in order.
std::vector<std::string> expected_passes(std::string_view group) {
  // A file request meets the pair of layers twice, since the file group carries it a second time.
  // The order matters as well as the number: each permission pass must come after an auth pass.
  if (group == "file") return {"auth", "permission", "auth", "permission"};
  if (group == "public") return {};
  // The import and protected groups share this answer. Import has a group of its own for its
  // larger body limit, not for different access.
  return {"auth", "permission"};
}

// Handlers built so far answer for themselves (their status depends on the
// request); the others answer 501 naming themselves.
const std::set<std::string, std::less<>> kBuiltHandlers = {
    "get_path_handler",       "head_path_handler",   "put_file_handler", "delete_path_handler",
    "patch_path_handler",     "mkdir_handler",       "copy_handler",     "list_deleted_handler",
    "restore_deleted_handler", "get_blob_handler",   "batch_fetch_handler", "repair_handler",
    "auth_token_handler",     "refresh_token_handler", "request_magic_link_handler", "verify_magic_link_handler",
    "upload_config_handler",  "check_chunks_handler", "upload_chunk_handler", "commit_upload_handler",
    "download_zip_handler",   "put_link_handler",    "get_link_handler", "delete_link_handler",
    "list_snapshots_handler", "create_snapshot_handler", "restore_snapshot_handler", "delete_snapshot_handler",
    "rename_snapshot_handler", "list_forks_handler", "create_fork_handler", "promote_fork_handler",
    "abandon_fork_handler", "file_history", "restore_file_version_handler", "gc_handler", "export_handler",
    "diff_export_handler", "promote_version_handler", "import_handler",
    "sse_system_events",      "sse_my_events",       "get_webhooks_handler", "put_webhooks_handler",
    "query_handler",          "search_handler",      "list_users",       "create_user",      "get_user",
    "update_user",
    "deactivate_user",        "list_groups",         "create_group",     "get_group",
    "update_group",           "delete_group",        "admin_update_api_key", "list_my_api_keys",
    "list_users_for_key_assignment", "create_api_key", "revoke_my_api_key", "admin_list_api_keys",
    "admin_create_api_key",   "admin_revoke_api_key", "get_email_config", "put_email_config",
    "send_test_email",        "get_system_stats",
    "serve_portal_index",     "serve_page_module",   "serve_shared_asset", "serve_component_asset",

    "list_tasks_handler", "get_task_handler", "enqueue_reindex_handler", "enqueue_gc_handler", "cancel_task_handler",
    "run_cleanup_handler", "list_cron_handler", "create_cron_handler", "update_cron_handler", "delete_cron_handler",
    "get_lifecycle_handler", "put_lifecycle_handler",

    "list_plugins_handler", "deploy_plugin_handler", "remove_plugin_handler", "invoke_plugin_handler",

    "sync_diff_handler", "sync_chunks_handler", "trigger_sync_handler", "join_handler", "sync_status_handler",
    "list_peers_handler", "add_peer_handler", "remove_peer_handler", "list_conflicts_handler", "get_conflict_handler",
    "dismiss_conflict_handler", "resolve_conflict_handler",

    "share_paths_handler",    "list_shares_handler", "revoke_share_handler", "shared_with_me_handler",
    "create_share_link_handler", "list_share_links_handler", "revoke_share_link_handler"};

// Which handler answered: the real ones by their bodies, the others by their 501.
std::string answering_handler(const http::Response& response) {
  const std::string body = body_text(response);
  // Health and metrics are not in kBuiltHandlers, so they are recognised by their bodies before
  // the status test below would turn them into "built handler". This relies on no other route in
  // the table answering 200 with a body that starts with a status member or holds a "# TYPE" line;
  // such a route would be reported under the wrong name.
  if (response.status == 200 && body.starts_with("{\"status\":")) return "health_handler";
  if (response.status == 200 && body.find("# TYPE") != std::string::npos) return "metrics_handler";
  // Whatever a built handler answers is accepted as its own, a 400 or 404 included, because the
  // ids in the example paths need not exist.
  if (response.status != 501) return "built handler";
  // The nullptr means no callback and the false means no exceptions: text that is not JSON gives a
  // discarded value, which the next line turns into a readable failure that quotes the body.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || doc.value("code", "") != "NOT_IMPLEMENTED") return "bad 501 body: " + body;
  std::string error = doc.value("error", "");
  auto end = error.find(" is not available yet");
  // The handler's name is the part before the fixed phrase: "x_handler is not available yet" gives
  // "x_handler". Without the phrase the whole text comes back with a prefix, so it matches no row
  // and shows up in the failure message.
  return end == std::string::npos ? "bad 501 text: " + error : error.substr(0, end);
}

class RouteTableTest : public AppFixture {
 protected:
  void SetUp() override { build(); }
};

TEST_F(RouteTableTest, EveryRouteReachesItsHandlerBehindItsGroupsLayers) {
  for (const auto& c : kRoutes) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // The request stays in a named variable because passes_of is asked about this same object
    // after call returns.
    http::Request request = make_request(c.method, c.path);
    http::Response response = call(request);
    const bool built = kBuiltHandlers.contains(c.handler);
    // For a handler in kBuiltHandlers the expected text is fixed, so the row asks for an answer
    // other than a 501. For the others the name itself must match: the health row expects
    // "health_handler", found through the body.
    EXPECT_EQ(answering_handler(response), built ? std::string("built handler") : std::string(c.handler));
    // Comparing whole vectors checks the order and the number of passes together, so a layer that
    // is missing, doubled or swapped fails the row.
    EXPECT_EQ(passes_of(request).order, expected_passes(c.group));
  }
}

TEST_F(RouteTableTest, TheRouterHoldsExactlyTheTablesBindingsInTheirGroups) {
  // One map counts the router's own list and the other the rows above. Counting by group matters
  // because a route moved from one group to another would leave the total unchanged.
  std::map<std::string, int> per_group_router, per_group_table;
  for (const auto& b : route_table()) ++per_group_router[std::string(route_group_name(b.group))];
  for (const auto& c : kRoutes) ++per_group_table[c.group];
  // The literal numbers stop both lists from shrinking or growing together unnoticed. They add up
  // to 24 + 1 + 75 + 17 = 117, which must change along with any added or removed route.
  EXPECT_EQ(per_group_table, (std::map<std::string, int>{{"file", 24}, {"import", 1}, {"protected", 75}, {"public", 17}}));
  EXPECT_EQ(per_group_router, per_group_table);
  // The first comparison reads route_table(), while this one reads the router inside the built
  // app, which must hold 117 bindings too.
  EXPECT_EQ(app_->router.routes->size(), std::size(kRoutes));
}

TEST_F(RouteTableTest, EachAccessLayerIsInstalledOncePerGroupThatCarriesIt) {
  // The protected group and, a second time, the file group.
  EXPECT_EQ(*access_.auth_installs, 2);
  // No request is sent in this test, so these numbers come from building the app in SetUp and not
  // from traffic. The import group adds no install of its own: a third one would break the count.
  EXPECT_EQ(*access_.permission_installs, 2);
}

TEST_F(RouteTableTest, UnknownPathIsAnEmpty404WithARequestIdAndNoAccessPass) {
  // "/files2" shares only its first letters with a route, and "/system" is the start of many
  // routes but not one itself. The last two end in a slash with nothing after it, where the routes
  // in the table go on with a file path; "/files/" differs because it has a row of its own.
  for (const char* path : {"/nope", "/files2", "/system", "/versions/restore/", "/sync/conflicts/"}) {
    SCOPED_TRACE(path);
    http::Request request = make_request("GET", path);
    http::Response response = call(request);
    EXPECT_EQ(response.status, 404);
    EXPECT_TRUE(body_empty(response));
    // The id is set even when no route matched, so the layer that adds it must wrap the router's
    // own answers as well.
    EXPECT_TRUE(response.headers.get("x-request-id").has_value());
    // An unmatched path is answered before any access layer runs, so the client sees 404 and not a
    // refusal for missing credentials.
    EXPECT_TRUE(passes_of(request).order.empty());
  }
}

TEST_F(RouteTableTest, WrongMethodIs405WithTheAllowedMethods) {
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  };
  // The header is compared as exact text, so the order counts. HEAD follows GET directly where the
  // table has no HEAD row, as for "/files/shares". The file path has a HEAD binding of its own, so
  // there HEAD takes that row's place, after DELETE.
  for (const auto& c : {Case{"DELETE", "/system/health", "GET, HEAD"}, Case{"PUT", "/auth/token", "POST"},
                        Case{"POST", "/files/shares", "GET, HEAD, DELETE"},
                        Case{"POST", "/files/docs/a.txt", "PUT, GET, DELETE, HEAD, PATCH"}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    http::Request request = make_request(c.method, c.path);
    http::Response response = call(request);
    EXPECT_EQ(response.status, 405);
    EXPECT_EQ(response.headers.get("allow").value_or("<none>"), c.allow);
    // Like the 404, the 405 is settled before the access layers, so no pass may be recorded even
    // for a file route.
    EXPECT_TRUE(passes_of(request).order.empty());
  }
}

TEST_F(RouteTableTest, HeadOnAGetRouteUsesTheGetHandler) {
  http::Request health = make_request("HEAD", "/system/health");
  // answering_handler knows health only by its body, so at this level the HEAD response must still
  // carry the body that the GET handler wrote.
  EXPECT_EQ(answering_handler(call(health)), "health_handler");
  http::Request listing = make_request("HEAD", "/files");
  EXPECT_EQ(answering_handler(call(listing)), "built handler");
  // The pattern is that of the GET route, since the table has no HEAD row for "/files".
  EXPECT_EQ(listing.route_pattern, "/files");
  // A HEAD request must pass the same layers as the GET it stands for; otherwise it would reach
  // the handler with fewer checks.
  EXPECT_EQ(passes_of(listing).order, expected_passes("file"));
  http::Request peers = make_request("HEAD", "/sync/peers");
  EXPECT_EQ(answering_handler(call(peers)), "built handler");
  EXPECT_EQ(peers.route_pattern, "/sync/peers");
}

// Routing and every layer see one normalised path: a dot segment cannot make
// a request look public to one layer and reach a file route in another.
TEST_F(RouteTableTest, DotSegmentsAreResolvedBeforeAnyLayerSeesThePath) {
  // All three forms end at "/files/x". In the second, %2e is an escaped dot, so decoding has to
  // come before the segments are resolved. The third starts like the public route "/sync/diff":
  // the first ".." removes "diff", the second removes "sync", and "files/x" is left.
  for (const char* raw : {"/sync/../files/x", "/sync/%2e%2e/files/x", "/sync/diff/../../files/x"}) {
    SCOPED_TRACE(raw);
    http::Request request = make_request("GET", raw);
    http::Response response = call(request);
    EXPECT_EQ(answering_handler(response), "built handler");
    // The four passes are the point of this test: had a layer judged the raw path, the third form
    // could have looked public and been let through without them.
    EXPECT_EQ(passes_of(request).order, expected_passes("file"));
    EXPECT_EQ(request.route_pattern, "/files/{*path}");
  }
}

// One row of the body limit test. The size is the number of bytes in the body, and declared tells
// whether that length is announced beforehand or has to be found by counting while the body is
// read. Both ways must lead to the same limit, which is why some sizes appear twice.
struct LimitCase {
  const char* method;
  const char* path;
  std::uint64_t size;
  bool declared;
  int status;
};

TEST_F(RouteTableTest, BodyLimitsOfEachGroup) {
  constexpr std::uint64_t MiB = 1 << 20;
  // The limit itself is still allowed, so rows sit on it or one byte past it. With MiB at
  // 1,048,576, a body of that size is read and gets the route's own 400, while 1,048,577 bytes
  // give 413. For import the same step lies at 10,485,760 bytes.
  const LimitCase cases[] = {
      {"POST", "/sync/peers", MiB, true, 400},  // exactly the limit: read whole, then not JSON
      {"POST", "/system/users", MiB + 1, true, 413},
      {"POST", "/system/users", MiB + 1, false, 413},  // no declared length: counted while read
      {"POST", "/auth/token", MiB + 1, true, 413},     // public routes share the global limit
      {"POST", "/versions/import", 10 * MiB, true, 400},  // read whole, then refused: no backup file
      {"POST", "/versions/import", 10 * MiB + 1, true, 413},
      {"POST", "/versions/import", 10 * MiB + 1, false, 413},
      {"PUT", "/files/big.bin", 10 * MiB + 1, false, 201},  // file routes take up to 10 GiB
      {"PUT", "/blobs/chunks/ab", 3 * MiB, true, 400},  // past the 1 MiB limit: the route's own size refusal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + std::to_string(c.size) +
                 (c.declared ? " declared" : " streamed"));
    http::Request request = make_request_with_body(c.method, c.path, c.size, c.declared);
    // The sign-in and account routes look at the content type before the body.
    if (std::string_view(c.path).starts_with("/auth/") || std::string_view(c.path).starts_with("/system/users") ||
        std::string_view(c.path).starts_with("/sync/")) {
      // Without this header the answer could be about the content type, and the row would no
      // longer say anything about the size.
      request.headers.add("content-type", "application/json");
    }
    http::Response response = call(request);
    EXPECT_EQ(response.status, c.status) << body_text(response);
    if (c.status == 413) {
      // Parsing without exceptions lets a 413 with an empty or plain text body fail the check
      // below with the body printed, instead of ending the test early.
      auto doc = nlohmann::json::parse(body_text(response), nullptr, false);
      EXPECT_TRUE(doc.is_object() && doc.contains("error")) << body_text(response);
    }
  }
}

TEST_F(RouteTableTest, FileRoutesTakeDeclaredBodiesUpTo10GiB) {
  constexpr std::uint64_t GiB = 1ull << 30;
  struct Case {
    std::uint64_t declared;
    int status;
  };
  // Status 0 is not a status the server sends: it marks the row where any answer except 413 will
  // do. The limit is 10 * 1,073,741,824 = 10,737,418,240 bytes, which needs more than 32 bits,
  // hence the 64-bit fields.
  for (const auto& c : {Case{10 * GiB, 0}, Case{10 * GiB + 1, 413}}) {
    // Only the declared length is large: the body itself never comes.
    http::Request request = make_request("PUT", "/files/huge.bin");
    // The reader gets no pieces but a huge declared length, so a refusal can rest on the declared
    // number alone and the test needs no memory for the body.
    request.body = std::make_unique<PiecesReader>(std::vector<core::Bytes>{}, c.declared);
    const int status = call(request).status;
    if (c.status == 413) EXPECT_EQ(status, 413) << c.declared;
    else EXPECT_NE(status, 413) << c.declared;  // taken by the handler, which then finds the body short
  }
}

TEST_F(RouteTableTest, A413StopsReadingAtTheLimitWhenTheLengthIsDeclared) {
  http::Request request = make_request_with_body("POST", "/system/users", (1 << 20) + 1, true);
  request.headers.add("content-type", "application/json");
  // This pointer does not own the reader. It is used again after call returns, so the body has to
  // stay alive in the request until then, and the cast holds only while make_request_with_body
  // creates a PiecesReader.
  auto* reader = static_cast<PiecesReader*>(request.body.get());
  EXPECT_EQ(call(request).status, 413);
  // The declared 1,048,577 bytes are one over the limit, which is enough to refuse, so nothing may
  // have been taken from the reader. A streamed body could not meet this check, since its size is
  // known only by reading.
  EXPECT_EQ(reader->pulled(), 0u);
}

}  // namespace
}  // namespace zarndb::server::testing
