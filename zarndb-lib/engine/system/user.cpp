/*
 * Builds user accounts, converts them to and from versioned JSON, and keeps them as records in the
 * users directory. A write goes from store_user through the generic record template to
 * to_json_bytes, and then tells the account listeners; a read comes back through
 * parse_stored_user. The public JSON takes a separate path, through UserResponse, and carries no
 * version key. The nil id is refused on writes, and get_user finds nothing for it. No state is
 * kept between calls.
 */
#include "zarndb-lib/engine/system/user.h"

#include <utility>

#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/system/versioned_json.h"

namespace zarndb::system {

namespace {

using vjson::Json;

Json email_json(const std::optional<std::string>& email) { return email ? Json(*email) : Json(nullptr); }

}  // namespace

User User::make(std::string username, std::optional<std::string> email) {
  // Read once, so that both timestamps are equal in a new account.
  const auto now = static_cast<std::int64_t>(core::now_ms());
  User user;
  // Draws again on a nil id, because store_user would refuse such a record.
  do {
    user.user_id = Uuid::new_v4();
  } while (user.user_id.is_nil());
  user.username = std::move(username);
  user.email = std::move(email);
  user.is_active = true;
  user.created_at = now;
  user.updated_at = now;
  return user;
}

core::Result<core::Bytes> User::to_json_bytes() const {
  Json object = Json::object();
  object["user_id"] = user_id.to_string();
  object["username"] = username;
  object["email"] = email_json(email);
  object["is_active"] = is_active;
  object["created_at"] = created_at;
  object["updated_at"] = updated_at;
  object["tags"] = tags;
  return vjson::write_versioned(std::move(object));
}

std::string User::field_value(std::string_view field) const {
  if (field == "user_id") return user_id.to_string();
  if (field == "username") return username;
  if (field == "email") return email.value_or("");
  if (field == "is_active") return is_active ? "true" : "false";
  if (field == "created_at") return std::to_string(created_at);
  if (field == "updated_at") return std::to_string(updated_at);
  return "";
}

core::Result<User> parse_stored_user(core::ByteView bytes) {
  return vjson::read_versioned<User>(bytes, "User", [](const Json& value) {
    const Json& object = vjson::expect_object(value, "User");
    User user;
    const std::string id = vjson::required_string(object, "user_id");
    std::optional<Uuid> parsed = Uuid::parse(id);
    // The reader checks the id's form only; it does not compare it with the file name the bytes
    // came from.
    if (!parsed) throw vjson::DecodeError("invalid value: `" + id + "` is not a UUID for `user_id`");
    user.user_id = *parsed;
    user.username = vjson::required_string(object, "username");
    user.email = vjson::optional_string(object, "email");
    user.is_active = vjson::required_bool(object, "is_active");
    user.created_at = vjson::required_i64(object, "created_at");
    user.updated_at = vjson::required_i64(object, "updated_at");
    user.tags = vjson::optional_string_list(object, "tags");
    return user;
  });
}

UserResponse UserResponse::from(const User& user) {
  // Positional: the order must follow the members of UserResponse. Swapping the two timestamps
  // would still compile.
  return UserResponse{user.user_id.to_string(), user.username, user.email,  user.is_active,
                      user.created_at,          user.updated_at, user.tags};
}

std::string UserResponse::to_json() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["user_id"] = user_id;
  object["username"] = username;
  object["email"] = email ? nlohmann::ordered_json(*email) : nlohmann::ordered_json(nullptr);
  object["is_active"] = is_active;
  object["created_at"] = created_at;
  object["updated_at"] = updated_at;
  object["tags"] = tags;
  // With the replace handler, invalid UTF-8 becomes U+FFFD instead of making dump throw.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string user_list_json(const std::vector<UserResponse>& users) {
  Json list = Json::array();
  // Parsing each object again into Json is what sorts its keys: "user_id" comes first in to_json
  // but after "updated_at" here. The text parses because to_json has already replaced invalid
  // UTF-8.
  for (const UserResponse& u : users) list.push_back(Json::parse(u.to_json()));
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace SystemStore {

core::Result<std::optional<User>> load_user(tree::TreeHandle tree, std::string_view key) {
  return load_record<User>(tree, kUsersDir, key, parse_stored_user);
}

core::Status store_user(tree::TreeHandle tree, const RequestContext& ctx, std::string_view key,
                        const User& user) {
  if (user.user_id.is_nil()) return core::fail(core::EngineError::reserved_user_id());
  // A failed write returns here, so listeners hear only of records that were stored.
  ZARN_TRY(store_record(tree, ctx, kUsersDir, key, user));
  notify_account_change(tree.engine());
  return {};
}

// A record that does not parse is left out here, while load_user returns its error.
core::Result<std::vector<User>> list_users(tree::TreeHandle tree) {
  return list_records<User>(tree, kUsersDir, parse_stored_user);
}

core::Result<std::optional<User>> get_user(tree::TreeHandle tree, const Uuid& user_id) {
  if (user_id.is_nil()) return std::optional<User>{};
  return load_user(tree, user_id.to_string());
}

// Does not look for an existing record, so an unknown id creates one. updated_at is stored as the
// caller set it.
core::Status update_user(tree::TreeHandle tree, const RequestContext& ctx, const User& user) {
  if (user.user_id.is_nil()) return core::fail(core::EngineError::reserved_user_id());
  return store_user(tree, ctx, user.user_id.to_string(), user);
}

core::Result<std::optional<User>> find_user_by_email(tree::TreeHandle tree, std::string_view email) {
  std::vector<User> users = ZARN_TRY(list_users(tree));
  for (User& user : users) {
    // Moving out is fine, since the list is local and the search ends here.
    if (user.email && *user.email == email) return std::optional<User>(std::move(user));
  }
  return std::optional<User>{};
}

}  // namespace SystemStore

}  // namespace zarndb::system
