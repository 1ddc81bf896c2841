#pragma once
// User accounts: one record per user at /.zarndb-system/users/{user_id}.
// The root user (the nil UUID) has no record: the store refuses to write one
// and a lookup of it finds nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/system/uuid.h"

namespace zarndb::system {

struct User {
  Uuid user_id;
  std::string username;
  std::optional<std::string> email;
  bool is_active = true;
  std::int64_t created_at = 0;  // ms since the Unix epoch
  std::int64_t updated_at = 0;
  std::vector<std::string> tags;

  // A new active user with a random identity (never nil), no tags, and
  // created_at == updated_at == now. Stores nothing.
  static User make(std::string username, std::optional<std::string> email);

  // Versioned bytes: {"$v":0,"created_at":..,"email":..|null,"is_active":..,
  // "tags":[..],"updated_at":..,"user_id":"..","username":".."}. Fails only
  // for text that is not UTF-8.
  [[nodiscard]] core::Result<core::Bytes> to_json_bytes() const;

  // The text of one field as group queries compare it: the id hyphenated,
  // "true"/"false", decimal times, the e-mail or "" when none, the user name;
  // "" for every other name (tags included).
  std::string field_value(std::string_view field) const;

  friend bool operator==(const User&, const User&) = default;
};

// The typed reader ("Failed to deserialize User: ..."). Required: user_id,
// username, is_active, created_at, updated_at; email missing or null gives
// none; tags missing gives an empty list; other keys are skipped.
[[nodiscard]] core::Result<User> parse_stored_user(core::ByteView bytes);

// The public form of a user, written with its keys in declaration order
// ("user_id" first, "tags" last, "email" null when none).
struct UserResponse {
  std::string user_id;
  std::string username;
  std::optional<std::string> email;
  bool is_active = true;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::vector<std::string> tags;

  static UserResponse from(const User& user);
  // A single user: keys in declaration order.
  std::string to_json() const;
};
// A list of users: each object with its keys in ascending byte order.
std::string user_list_json(const std::vector<UserResponse>& users);

namespace SystemStore {

[[nodiscard]] core::Result<std::optional<User>> load_user(tree::TreeHandle tree, std::string_view key);
// Stores under `key` (the hyphenated id) and tells the account listeners.
[[nodiscard]] core::Status store_user(tree::TreeHandle tree, const RequestContext& ctx,
                                      std::string_view key, const User& user);
[[nodiscard]] core::Result<std::vector<User>> list_users(tree::TreeHandle tree);

// nullopt for the nil id without reading anything.
[[nodiscard]] core::Result<std::optional<User>> get_user(tree::TreeHandle tree, const Uuid& user_id);
// ReservedUserId (nothing written) for the nil id; else replaces the record.
[[nodiscard]] core::Status update_user(tree::TreeHandle tree, const RequestContext& ctx, const User& user);
// The first user in listing order whose e-mail equals `email` byte for byte;
// users without e-mail never match. Reads every user record.
[[nodiscard]] core::Result<std::optional<User>> find_user_by_email(tree::TreeHandle tree,
                                                                   std::string_view email);

}  // namespace SystemStore

}  // namespace zarndb::system
