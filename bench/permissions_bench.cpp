// Permission-check benchmark: check_permission on a file at depth 20 with
// every permissions file and group list cached, on one core, against an
// anchor measured in the same run: reading a 4 KiB file by path at the same
// depth through the tree (a lower bound of serving it over HTTP).
//  1. one user in a handful of groups;
//  2. 10,000 stored users (each with a personal group) and 1,000 query
//     groups, the permissions files on the path naming hundreds of groups,
//     checks rotating over all users; also on all cores.
// Sizes: ZARNDB_BENCH_PERM_USERS (10000), ZARNDB_BENCH_PERM_GROUPS (1000),
// ZARNDB_BENCH_PERM_SECONDS (2, per measurement).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/group.h"
#include "zarndb-lib/engine/system/permission_resolver.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/system/user.h"
#include "zarndb-lib/engine/tree/directory_ops.h"

using namespace zarndb;
using system::PathPermissions;
using system::PermissionLink;

namespace {

using bench::env_u64;

constexpr int kDepth = 20;

void line(const char* name, double value, const char* unit) { std::printf("%-58s %14.1f %s\n", name, value, unit); }

template <class R>
auto must(R r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*r);
}

struct Db {
  std::shared_ptr<database::Database> database;
  std::optional<tree::DirectoryOps> ops;
  events::RequestContext ctx = events::RequestContext::system();
};

Db fresh_db(const std::string& name) {
  Db db;
  db.database = must(database::Database::create(bench::temp_dir(name) / "db.zarndb"), "create");
  db.ops.emplace(db.database->tree());
  return db;
}

// "/d1/d2/.../dN".
std::string dir_at(int depth) {
  std::string dir;
  for (int i = 1; i <= depth; ++i) dir += "/d" + std::to_string(i);
  return dir.empty() ? "/" : dir;
}

PermissionLink link(std::string group, std::string allow, std::string deny = "--------") {
  return PermissionLink{std::move(group), std::move(allow), std::move(deny), {}, {}, {}};
}

// Runs `op(i)` for about `seconds` (checked every 1024 calls); calls per second.
template <class Op>
double rate(double seconds, Op op) {
  std::uint64_t n = 0;
  const auto t0 = std::chrono::steady_clock::now();
  double elapsed = 0;
  do {
    for (int k = 0; k < 1024; ++k) op(n++);
    elapsed = bench::seconds_since(t0);
  } while (elapsed < seconds);
  return double(n) / elapsed;
}

// The same on `threads` threads at once; total calls per second.
template <class Op>
double rate_threads(unsigned threads, double seconds, Op op) {
  std::vector<double> rates(threads);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&, t] { rates[t] = rate(seconds, [&](std::uint64_t i) { op(i * threads + t); }); });
  for (auto& w : workers) w.join();
  double total = 0;
  for (double r : rates) total += r;
  return total;
}

// Stores the file that the checks ask about and a 4 KiB file beside it;
// returns the anchor's reads per second.
double anchor_reads(Db& db, const std::string& file, double seconds) {
  must(db.ops->store_file(db.ctx, file, bench::random_bytes(4096, 7), std::string("application/octet-stream")),
       "store_file");
  std::atomic<std::size_t> sink{0};
  const double r = rate(seconds, [&](std::uint64_t) {
    auto bytes = db.ops->read_file(file);
    if (!bytes || bytes->size() != 4096) std::exit(1);
    sink += bytes->size();
  });
  return r;
}

void report_check(const char* name, double checks_per_s, double anchor_per_s) {
  line(name, checks_per_s, "checks/s");
  std::printf("%-58s %14.1f ns  (%.2f%% of a 4 KiB read at depth 20; target < 5%% of a GET)\n", "  per check",
              1e9 / checks_per_s, 100.0 * anchor_per_s / checks_per_s);
}

// --- 1. one user in a few groups ---
void bench_small(double seconds) {
  Db db = fresh_db("perm-small");
  const std::string file = dir_at(kDepth) + "/file.txt";
  const double anchor = anchor_reads(db, file, seconds);
  line("anchor: read a 4 KiB file at depth 20", anchor, "reads/s");

  system::User alice = system::User::make("alice", std::nullopt);
  alice.tags = {"staff", "eng"};
  must(system::SystemStore::create_user(db.database->tree(), db.ctx, alice), "create_user");
  for (const char* g : {"staff", "eng", "ops"})
    must(system::SystemStore::store_group(db.database->tree(), db.ctx, g,
                                          must(system::Group::make(g, "", "", "tags", "has", g), "group")),
         "store_group");
  auto grant = [&](const std::string& dir, std::vector<PermissionLink> links) {
    must(system::SystemStore::store_path_permissions(db.database->system(), db.ctx, dir, PathPermissions{std::move(links)}),
         "store_path_permissions");
  };
  grant("/", {link("staff", "-r--l---"), link("ops", "crudlify")});
  grant(dir_at(5), {link("eng", "cru-----"), link("ops", "--------", "---d----")});
  grant(dir_at(10), {PermissionLink{"eng", "-r------", "--------", "-r------", {}, {}},
                     PermissionLink{"staff", "crud----", "--------", {}, {}, "d11"}});
  grant(dir_at(15), {link("staff", "--------", "--u-----")});
  grant(dir_at(20), {link(system::personal_group_name(alice.user_id), "-ru-----")});

  system::GroupsOfUserCache groups;
  auto check = [&](std::uint64_t) {
    auto r = system::check_permission(db.database->system(), groups, alice.user_id, file, system::CrudlifyOp::Read);
    if (!r || !*r) std::exit(1);
  };
  check(0);  // loads everything once
  report_check("1 user, 4 groups: cached check, depth 20, one core", rate(seconds, check), anchor);
  line("  directories looked up per check", double(system::ancestor_dirs(file).size()), "");
}

// --- 2. 10,000 users and 1,000 groups ---
void bench_large(double seconds) {
  const std::uint64_t n_users = env_u64("ZARNDB_BENCH_PERM_USERS", 10000);
  const std::uint64_t n_groups = env_u64("ZARNDB_BENCH_PERM_GROUPS", 1000);
  Db db = fresh_db("perm-large");
  const std::string file = dir_at(kDepth) + "/file.txt";
  const double anchor = anchor_reads(db, file, seconds);

  auto team = [](std::uint64_t k) { return "team-" + std::to_string(k); };
  auto tag = [](std::uint64_t k) { return "t" + std::to_string(k); };
  auto t0 = std::chrono::steady_clock::now();
  std::vector<system::User> users;
  users.reserve(n_users);
  for (std::uint64_t i = 0; i < n_users; ++i) {
    system::User u = system::User::make("user" + std::to_string(i), std::nullopt);
    u.tags = {tag(i % n_groups), tag((i * 7 + 3) % n_groups), tag((i * 13 + 5) % n_groups)};
    must(system::SystemStore::create_user(db.database->tree(), db.ctx, u), "create_user");
    users.push_back(std::move(u));
  }
  for (std::uint64_t k = 0; k < n_groups; ++k)
    must(system::SystemStore::store_group(db.database->tree(), db.ctx, team(k),
                                          must(system::Group::make(team(k), "", "", "tags", "has", tag(k)), "group")),
         "store_group");
  line("  setup: users, personal groups and groups stored", bench::seconds_since(t0), "s");

  // Permissions files on the way naming many groups: every team may read at
  // the root, a tenth of them are refused below d10 and granted again at d15.
  std::vector<PermissionLink> root, mid, deep;
  for (std::uint64_t k = 0; k < n_groups; ++k) root.push_back(link(team(k), "-r--l---"));
  for (std::uint64_t k = 0; k < n_groups; k += 10) mid.push_back(link(team(k), "--------", "-r------"));
  for (std::uint64_t k = 0; k < n_groups; k += 10) deep.push_back(link(team(k), "-r------"));
  mid.push_back(PermissionLink{"nobody", "--------", "--------", "-r------", {}, {}});
  must(system::SystemStore::store_path_permissions(db.database->system(), db.ctx, "/", PathPermissions{root}), "perms");
  must(system::SystemStore::store_path_permissions(db.database->system(), db.ctx, dir_at(10), PathPermissions{mid}), "perms");
  must(system::SystemStore::store_path_permissions(db.database->system(), db.ctx, dir_at(15), PathPermissions{deep}), "perms");

  // One real load of a user's groups: reads the user and every group record.
  t0 = std::chrono::steady_clock::now();
  const auto loaded = must(system::SystemStore::groups_for_user(db.database->tree(), users[0].user_id), "groups_for_user");
  line("  cold load of one user's groups (all group records read)", bench::seconds_since(t0) * 1e3, "ms");

  // Warm every user's entry with the memberships the loader computes, read
  // once from the stored records instead of once per user.
  t0 = std::chrono::steady_clock::now();
  const std::vector<system::Group> all_groups = must(system::SystemStore::list_groups(db.database->tree()), "list_groups");
  auto memberships = std::make_shared<std::map<system::Uuid, std::vector<std::string>>>();
  for (const system::User& u : users) {
    std::vector<std::string>& names = (*memberships)[u.user_id];
    for (const system::Group& g : all_groups)
      if (g.matches_user(u)) names.push_back(g.name);
  }
  if ((*memberships)[users[0].user_id] != loaded) {
    std::fprintf(stderr, "memberships differ from groups_for_user\n");
    std::exit(1);
  }
  system::GroupsOfUserCache groups(
      [memberships](tree::TreeHandle, const system::Uuid& id) -> core::Result<system::GroupNames> {
        return std::make_shared<const system::UserGroups>(memberships->at(id));
      },
      system::kDefaultGroupsCacheCapacity);
  std::size_t allowed = 0;
  for (const system::User& u : users)
    allowed += must(system::check_permission(db.database->system(), groups, u.user_id, file, system::CrudlifyOp::Read), "check");
  line("  setup: memberships computed, caches warmed", bench::seconds_since(t0), "s");
  std::printf("%-58s %14zu of %zu\n", "  users allowed to read the file", allowed, users.size());

  auto check = [&](std::uint64_t i) {
    const system::User& u = users[(i * 2654435761u) % users.size()];
    auto r = system::check_permission(db.database->system(), groups, u.user_id, file, system::CrudlifyOp::Read);
    if (!r) std::exit(1);
  };
  report_check("10,000 users, 1,000 groups: cached check, one core", rate(seconds, check), anchor);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const double all = rate_threads(cores, seconds, check);
  char name[80];
  std::snprintf(name, sizeof name, "10,000 users, 1,000 groups: cached check, %u threads", cores);
  line(name, all, "checks/s");
}

}  // namespace

int main() {
  const double seconds = double(env_u64("ZARNDB_BENCH_PERM_SECONDS", 2));
  bench_small(seconds);
  bench_large(seconds);
  bench::remove_temp_dirs();
  return 0;
}
