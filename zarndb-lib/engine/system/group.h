#pragma once
// Groups: named sets of users defined by a query on the user record (one
// field, one operator, one operand), one record per group at
// /.zarndb-system/groups/{name}. Membership is never stored; it is computed
// from the current user and group records on every load.
//
// Every user has a personal group "user:<id>" whose query is user_id eq <id>.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/system/user.h"
#include "zarndb-lib/engine/system/uuid.h"

namespace zarndb::system {

// The only user fields a group query may name (byte-exact).
inline constexpr std::array<std::string_view, 5> kQueryableUserFields = {"tags", "user_id", "is_active",
                                                                         "created_at", "updated_at"};
inline constexpr std::string_view kPersonalGroupPrefix = "user:";
inline constexpr std::string_view kPersonalGroupAllow = "crudlify";
inline constexpr std::string_view kPersonalGroupDeny = "........";

bool is_queryable_user_field(std::string_view field);
// "user:" + hyphenated id.
std::string personal_group_name(const Uuid& user_id);
bool is_personal_group_name(std::string_view name);

struct Group {
  std::string name;
  std::string default_allow;  // stored and returned, never consulted for decisions
  std::string default_deny;
  std::string query_field;
  std::string query_operator;
  std::string query_value;
  std::int64_t created_at = 0;  // ms since the Unix epoch
  std::int64_t updated_at = 0;

  // UnsafeQueryField (carrying the field) unless `query_field` is one of
  // kQueryableUserFields; nothing else is validated. Both times are now.
  // Stores nothing.
  [[nodiscard]] static core::Result<Group> make(std::string name, std::string default_allow,
                                                std::string default_deny, std::string query_field,
                                                std::string query_operator, std::string query_value);
  // The personal group of a user.
  [[nodiscard]] static core::Result<Group> personal(const Uuid& user_id);

  [[nodiscard]] core::Result<core::Bytes> to_json_bytes() const;

  // Whether the user belongs to the group. Never fails: an unknown field or
  // operator matches nobody.
  bool matches_user(const User& user) const;
  // The operator and operand applied to a field text, compared as text.
  bool eval_operator(std::string_view field_text) const;

  friend bool operator==(const Group&, const Group&) = default;
};

// The typed reader ("Failed to deserialize Group: ..."); all eight keys required.
[[nodiscard]] core::Result<Group> parse_stored_group(core::ByteView bytes);

// The form the group routes answer with.
struct GroupResponse {
  std::string name;
  std::string default_allow;
  std::string default_deny;
  std::string query_field;
  std::string query_operator;
  std::string query_value;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static GroupResponse from(const Group& group);
  // A single group: keys in declaration order ("name" first).
  std::string to_json() const;
};
// A list of groups: each object with its keys in ascending byte order.
std::string group_list_json(const std::vector<GroupResponse>& groups);

namespace SystemStore {

[[nodiscard]] core::Result<std::optional<Group>> load_group(tree::TreeHandle tree, std::string_view name);
// Store and delete tell the account listeners after a successful write.
[[nodiscard]] core::Status store_group(tree::TreeHandle tree, const RequestContext& ctx,
                                       std::string_view name, const Group& group);
[[nodiscard]] core::Result<std::vector<Group>> list_groups(tree::TreeHandle tree);
[[nodiscard]] core::Result<bool> delete_group(tree::TreeHandle tree, const RequestContext& ctx,
                                              std::string_view name);

// Names of the groups the user belongs to, in listing order; empty when the
// user has no record (the root user among others). Reads the user and every
// group afresh: the groups-of-user cache is its caller.
[[nodiscard]] core::Result<std::vector<std::string>> groups_for_user(tree::TreeHandle tree,
                                                                     const Uuid& user_id);

// Stores the user and its personal group (replacing records under either
// key). ReservedUserId for the nil id, nothing written. A failure after the
// user was stored leaves the user record in place.
[[nodiscard]] core::Status create_user(tree::TreeHandle tree, const RequestContext& ctx, const User& user);

}  // namespace SystemStore

}  // namespace zarndb::system
