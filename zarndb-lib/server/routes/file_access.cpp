/*
 * Decides who a request speaks for and what that caller may do with a path. Token claims become a
 * subject, and a user is then judged by the permission resolver, while key rules are judged
 * separately from the request's own rule list; callers combine the two answers. Resolver questions
 * go to installed override functions if there are any, otherwise to the system library with a
 * groups cache. That cache comes from the state or from a per-database registry here, and the
 * invalidation calls at the end use the same one.
 */
#include "zarndb-lib/server/routes/file_access.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zarndb-lib/auth/access_decisions.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/api_key_rules.h"
#include "zarndb-lib/engine/system/grants_index.h"
#include "zarndb-lib/engine/system/permission_resolver.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/tree/paths.h"

namespace zarndb::server::routes {

namespace {

// ---------- the resolver seam ----------

struct Overrides {
  // Guards both functions: questions take it shared, installing and clearing take it exclusively.
  std::shared_mutex mu;
  PermissionFn permissions;
  GrantFn grants;
};
Overrides& overrides() {
  static Overrides o;
  return o;
}

// ---------- the groups-of-user cache ----------

// A state built without the router (tools, some tests) has no groups-of-user
// cache; each database then gets one here, cleared whenever an account record
// of that database changes.
struct FallbackGroups {
  // Weak, so that the registry does not keep a closed database alive and can notice that it is
  // gone.
  std::weak_ptr<database::Database> database;
  std::shared_ptr<system::GroupsOfUserCache> cache;
  std::unique_ptr<system::AccountChangeSubscription> subscription;
};

std::shared_ptr<system::GroupsOfUserCache> groups_cache(const AppState& state) {
  if (state.group_cache) return state.group_cache;
  // Never destroyed: a subscription's end must not run after the system
  // library's listener table is gone at exit.
  static auto* mu = new std::mutex;
  static auto* registry = new std::unordered_map<const database::Database*, FallbackGroups>;
  // Held through creation, so that two threads asking for the same new database end up with one
  // cache and one subscription.
  std::lock_guard lock(*mu);
  const database::Database* key = state.database.get();
  auto it = registry->find(key);
  // The key is a bare address, which a later database may reuse. Comparing the locked pointer
  // makes sure the entry belongs to this database and not to a dead one.
  if (it != registry->end() && it->second.database.lock() == state.database) return it->second.cache;
  // Entries of closed databases are dropped here, when a new cache is about to be added, and not
  // on ordinary lookups.
  std::erase_if(*registry, [](const auto& e) { return e.second.database.expired(); });
  FallbackGroups fresh;
  fresh.database = state.database;
  fresh.cache = std::make_shared<system::GroupsOfUserCache>();
  fresh.subscription =
      std::make_unique<system::AccountChangeSubscription>(fresh.cache, state.database->engine());
  // Copied out first, because `fresh` is moved into the registry on the next line.
  auto cache = fresh.cache;
  (*registry)[key] = std::move(fresh);
  return cache;
}

// A plain cast, so the numbering behind op_index and the values of CrudlifyOp must stay in step.
system::CrudlifyOp crudlify(Op op) { return static_cast<system::CrudlifyOp>(op_index(op)); }

}  // namespace

// Configure (6) is granted by 'y' at position 7 and Deploy (7) by 'f' at
// position 6: the letter's position, not the operation's code, is examined.
char op_letter(Op op) { return system::crudlify_letter(crudlify(op)); }

// ---------- the caller ----------

auth::TokenClaims caller(const http::Request& request) {
  if (const auto* claims = request.ext.get<auth::TokenClaims>()) return *claims;
  return auth::root_claims();
}

// Null means no rules are attached, which callers must keep apart from an attached list that
// permits nothing. The pointer refers to data held by the request.
const auth::ActiveKeyRules* active_key_rules(const http::Request& request) {
  return request.ext.get<auth::ActiveKeyRules>();
}

const auth::FilteredListing* filtered_listing(const http::Request& request) {
  return request.ext.get<auth::FilteredListing>();
}

std::optional<system::Uuid> subject_uuid(const auth::TokenClaims& claims) { return system::Uuid::parse(claims.sub); }

Subject subject_of(const auth::TokenClaims& claims) {
  // Tested before the UUID parse, since a "share:" subject is no UUID and would come out as
  // Invalid.
  if (claims.sub.starts_with("share:")) return Subject{SubjectKind::Share, {}};
  auto uuid = subject_uuid(claims);
  if (!uuid) return Subject{SubjectKind::Invalid, {}};
  // The all-zero UUID stands for root, so it must be caught before the value is treated as an
  // ordinary user.
  if (uuid->is_nil()) return Subject{SubjectKind::Root, {}};
  return Subject{SubjectKind::User, *uuid};
}

// ---------- permissions ----------

core::Result<bool> resolve_permission(const AppState& state, const system::Uuid& user, std::string_view path,
                                      Op op) {
  if (user.is_nil()) return true;
  Overrides& o = overrides();
  // The shared lock stays held while an override runs, so the function cannot be replaced under
  // the call. An override must therefore not install or remove overrides itself. The real resolver
  // runs after the lock is released.
  std::shared_lock lock(o.mu);
  if (o.permissions) return o.permissions(user, path, op);
  lock.unlock();
  return system::resolve_permission(state.database->system(), *groups_cache(state), user, path, crudlify(op));
}

core::Result<bool> check_permission(const AppState& state, const system::Uuid& user, std::string_view path, Op op) {
  // Asks for the path as given, then in its directory form: a refusal for "/docs" is followed by a
  // question for "/docs/". An error in the first lookup is returned at once, without the second.
  bool allowed = ZARN_TRY(resolve_permission(state, user, path, op));
  if (allowed || path.ends_with('/')) return allowed;
  return resolve_permission(state, user, std::string(path) + "/", op);
}

core::Result<bool> has_grant_at_or_below(const AppState& state, const system::Uuid& user, std::string_view path) {
  if (user.is_nil()) return true;
  Overrides& o = overrides();
  std::shared_lock lock(o.mu);
  if (o.grants) return o.grants(user, path);
  // With a permission override but no grant override the answer is no, so that stored grants do
  // not mix with substituted permissions.
  if (o.permissions) return false;
  lock.unlock();
  return system::has_grant_at_or_below(state.database->system(), *groups_cache(state), user, path);
}

core::Result<bool> check_permission(const AppState& state, const auth::TokenClaims& claims, std::string_view path,
                                    Op op) {
  const Subject s = subject_of(claims);
  switch (s.kind) {
    case SubjectKind::Root:
      return true;
    case SubjectKind::User:
      return check_permission(state, s.user, path, op);
    // Neither kind has a user id to resolve, so this check refuses them; a share's access is
    // judged through its key rules instead.
    case SubjectKind::Share:
    case SubjectKind::Invalid:
      break;
  }
  return false;
}

// The path is normalized before the lookup, so different spellings of one special path need the
// same operation. `base` applies when the path is not special.
Op required_op_for_write(std::string_view path, Op base) {
  // The permission layer's rule, so that a route and the layer never disagree.
  if (auto special = auth::special_write_op(tree::normalize_path(path))) return static_cast<Op>(*special);
  return base;
}

ScopedPermissionOverride::ScopedPermissionOverride(PermissionFn permissions, GrantFn grants) {
  Overrides& o = overrides();
  std::unique_lock lock(o.mu);
  o.permissions = std::move(permissions);
  o.grants = std::move(grants);
}

// Clears both functions instead of restoring earlier ones, so these scopes must not be nested.
ScopedPermissionOverride::~ScopedPermissionOverride() {
  Overrides& o = overrides();
  std::unique_lock lock(o.mu);
  o.permissions = {};
  o.grants = {};
}

// ---------- key rules ----------

bool key_glob_matches(std::string_view glob, std::string_view path) { return system::key_glob_matches(glob, path); }

const auth::KeyRule* first_matching_rule(const std::vector<auth::KeyRule>& rules, std::string_view path) {
  // Declared outside the block because `path` may end up viewing it for the rest of the function.
  std::string with_slash;
  if (!path.starts_with('/')) {
    with_slash = "/" + std::string(path);
    path = with_slash;
  }
  for (const auth::KeyRule& rule : rules) {
    // List order decides: the first match wins even if a later rule is more specific. The returned
    // pointer is into `rules` and lasts as long as that list is unchanged.
    if (key_glob_matches(rule.glob, path)) return &rule;
  }
  return nullptr;
}

bool rule_permits(std::string_view permitted, Op op) {
  const std::size_t i = system::crudlify_position(crudlify(op));
  // A string too short to reach the position refuses. Configure is examined at position 7, so a
  // seven-character string, ending at position 6, does not grant it. Any character other than '-'
  // grants.
  return i < permitted.size() && permitted[i] != '-';
}

bool rules_match_or_lead_to(const std::vector<auth::KeyRule>& rules, std::string_view path) {
  return system::rules_match_or_lead_to(rules, path);
}

bool key_rules_allow(const std::vector<auth::KeyRule>& rules, std::string_view path, Op op) {
  // The qualified name keeps argument-dependent lookup from adding candidates out of the rule
  // type's own namespace. No matching rule means refusal.
  const auth::KeyRule* rule = routes::first_matching_rule(rules, path);
  return rule != nullptr && rule_permits(rule->permitted, op);
}

// ---------- caches ----------

void invalidate_caches_for_path(const AppState& state, std::string_view path) {
  // The shared pointer returned by groups_cache lives until the end of this statement, so the raw
  // pointer stays valid during the call.
  system::invalidate_after_file_change(state.database->system(), groups_cache(state).get(), state.api_key_cache.get(),
                                       path);
}

void invalidate_caches_for_tree(const AppState& state, std::string_view path) {
  system::invalidate_after_tree_change(state.database->system(), groups_cache(state).get(), state.api_key_cache.get(),
                                       path);
}

}  // namespace zarndb::server::routes
