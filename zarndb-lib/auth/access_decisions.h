#pragma once
// The decisions of the two access layers (the authentication and permission
// middleware of server/), as plain functions over their inputs: a caller
// that is no middleware (a plugin acting for a user) reaches the same answers
// without an application state or a request.
//
// A refusal carries the status and the text the layers answer with, as
// {"error": text}.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/auth/claims.h"
#include "zarndb-lib/engine/system/auth_records.h"
#include "zarndb-lib/engine/system/permissions.h"
#include "zarndb-lib/engine/system/system_handle.h"
#include "zarndb-lib/engine/system/uuid.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::http {
struct Request;
}
namespace zarndb::system {
class ApiKeyCache;
class GroupsOfUserCache;
}  // namespace zarndb::system

namespace zarndb::auth {

class AuthProvider;
class AccountStatusCache;
class JwtManager;
class VerifiedTokenCache;

inline constexpr std::string_view kAuthLogTarget = "zarndb::auth::middleware";
inline constexpr std::string_view kPermissionLogTarget = "zarndb::auth::permission_middleware";

struct Refusal {
  int status = 0;
  std::string message;
};

// --- the caller's token ---

// The claims a request of a disabled server carries: the root user, valid
// for seven days from `now_s`, no key id.
TokenClaims disabled_claims(std::int64_t now_s);

// Where the token of a request comes from.
struct PresentedToken {
  std::string token;
  bool from_query = false;
};
// The first Authorization header when it is all visible ASCII (or tab) and
// begins with "Bearer "; otherwise the first `token` query pair (form
// decoded); nullopt when neither gives one.
std::optional<PresentedToken> presented_token(const http::Request& request);

// Verification at `now_s` through the cache of verified tokens (may be null):
// a token whose signature checked out once is not checked again until it
// expires. The error is the verifier's reason.
std::expected<TokenClaims, std::string> verify_token(const JwtManager& manager, VerifiedTokenCache* cache,
                                                     const std::string& token, std::int64_t now_s);

// --- the operation and the path ---

// Whether the permission layer judges the request's path itself: the
// database paths of /files/{path} and /links/{path}, less the endpoints that
// name their paths in the body or query.
bool is_guarded_path(std::string_view path);

// Configure for a write to a ".zarndb-permissions" file or to anything at or
// under a ".zarndb-config" folder, Deploy for a ".zarndb-functions" file;
// nullopt otherwise. `path` is a database path with or without its leading "/".
std::optional<system::CrudlifyOp> special_write_op(std::string_view path);

// The operation a request needs, from its method and the relative path
// (the database path without its leading "/"). The tree serves only the
// existence test of a PUT.
system::CrudlifyOp op_for_request(std::string_view method, std::string_view relative, tree::TreeHandle tree);

// --- the caller's API key and account ---

// The key record behind the claims, through the API-key cache over the
// database that holds key records (the identity database in identity mode).
struct KeyLookup {
  enum class Outcome { NoKey, Failed, NotFound, Revoked, Expired, Usable } outcome = Outcome::NoKey;
  system::ApiKeyRecord record;
};
// `provider` and `cache` may be null (then a key id finds nothing).
KeyLookup look_up_key(const AuthProvider* provider, system::ApiKeyCache* cache, const TokenClaims& claims);
// The refusal of an unusable key (every route alike); nullopt when usable or none.
std::optional<Refusal> key_refusal(const KeyLookup& key);

// A deactivated account acts no more, whatever tokens it still holds. No
// refusal for the root user or without a status cache.
std::optional<Refusal> account_refusal(AccountStatusCache* accounts, tree::TreeHandle tree, const system::Uuid& user);

// Whether the key's rules let the operation's letter reach `target` (a
// normalised database path): read and list on the way towards a rule's
// glob, else what the first rule whose glob matches permits.
bool key_rules_permit(const std::vector<KeyRule>& rules, std::string_view target, char letter);

// --- the permission resolver with the browsing fallback ---

struct PathAccess {
  enum class Outcome { Allowed, Browsing, Denied, Failed } outcome = Outcome::Denied;
  // Browsing: the children of the refused directory that lead towards the
  // caller's grants.
  FilteredListing listing;
};
// The resolver's answer for `user` and `op` on `target`; a read or list the
// resolver refuses where no file is stored is let through as browsing when
// a grant of the user lies at or below the path. Failed is logged.
PathAccess decide_path_access(system::SystemHandle system, system::GroupsOfUserCache& groups,
                              const system::Uuid& user, const std::string& target, system::CrudlifyOp op,
                              std::string_view caller);

}  // namespace zarndb::auth
