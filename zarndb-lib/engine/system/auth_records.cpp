/*
 * Turns API keys, refresh tokens and magic links into versioned JSON and back, and gives each kind
 * its load, store and update calls over the system store. Writing goes from a record's
 * to_json_bytes through vjson::write_versioned; reading goes through vjson::read_versioned, whose
 * callback fills the record by way of Members. Most store calls only bind a directory constant,
 * and a parser where they read, to the shared record helpers. The API-key lookups by prefix and by
 * id text choose between a search of the stored names and a read of the whole listing.
 */
#include "zarndb-lib/engine/system/auth_records.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "zarndb-lib/engine/system/versioned_json.h"

namespace zarndb::system {

namespace {

using vjson::Json;

// The members of a record given as an object (by name) or as an array of
// values in declaration order.
class Members {
 public:
  // An array may be shorter than the name list but not longer; the members past its end count as
  // absent. A RefreshTokenRecord array of five values has no index 5, so key_id reads as none,
  // while one of four also lacks is_revoked and fails in required().
  Members(const Json& value, std::string_view type_name, std::initializer_list<std::string_view> names)
      : value_(value), names_(names) {
    if (value.is_array()) {
      if (value.size() > names_.size()) {
        throw vjson::DecodeError("invalid length " + std::to_string(value.size()) + ", expected struct " +
                                 std::string(type_name) + " with " + std::to_string(names_.size()) + " elements");
      }
    } else {
      vjson::expect_object(value, type_name);
    }
  }

  // nullptr when absent.
  const Json* get(std::string_view name) const {
    if (value_.is_object()) return vjson::find_field(value_, name);
    for (std::size_t i = 0; i < names_.size(); ++i) {
      // The position of a name is its index in the array, so reordering a parser's name list would
      // read one member's value as another's.
      if (names_[i] == name) return i < value_.size() ? &value_[i] : nullptr;
    }
    return nullptr;
  }
  const Json& required(std::string_view name) const {
    const Json* v = get(name);
    // missing_field has to throw: v is null here and the next line dereferences it.
    if (!v) vjson::missing_field(name);
    return *v;
  }
  // A null member counts as present, so in these readers it reaches the type conversion instead of
  // being reported as missing.
  std::string string(std::string_view name) const { return vjson::as_string(required(name), name); }
  bool boolean(std::string_view name) const { return vjson::as_bool(required(name), name); }
  std::int64_t i64(std::string_view name) const { return vjson::as_i64(required(name), name); }
  std::optional<std::string> optional_string(std::string_view name) const {
    const Json* v = get(name);
    // Absent and null mean the same, matching optional_json, which writes null for an empty
    // optional.
    if (!v || v->is_null()) return std::nullopt;
    return vjson::as_string(*v, name);
  }
  UtcTime time(std::string_view name) const {
    const std::string text = string(name);
    std::optional<UtcTime> t = parse_rfc3339(text);
    if (!t) throw vjson::DecodeError("invalid value: `" + text + "` is not an RFC 3339 date-time for `" +
                                     std::string(name) + "`");
    return *t;
  }
  // Takes the value itself so that the caller can test an optional member for null first; the name
  // only serves the error texts.
  Uuid uuid(const Json& v, std::string_view name) const {
    const std::string text = vjson::as_string(v, name);
    std::optional<Uuid> id = Uuid::parse(text);
    if (!id) throw vjson::DecodeError("invalid value: `" + text + "` is not a UUID for `" + std::string(name) + "`");
    return *id;
  }

 private:
  // Held by reference, so a Members must not outlive the Json it reads; the parsers keep it inside
  // their callback.
  const Json& value_;
  std::vector<std::string_view> names_;
};

// Absent rules give an empty list, while null or any other non-array is an error. Array order is
// kept because the first matching rule decides. Glob and flags only have to be strings here;
// validate_key_rules is not called.
std::vector<KeyRule> decode_rules(const Json* rules) {
  std::vector<KeyRule> out;
  if (!rules) return out;
  if (!rules->is_array()) throw vjson::DecodeError("invalid type: expected a sequence for `rules`");
  out.reserve(rules->size());
  for (const Json& rule : *rules) {
    vjson::expect_object(rule, "KeyRule");
    out.push_back(KeyRule{vjson::required_string(rule, "glob"), vjson::required_string(rule, "permitted")});
  }
  return out;
}

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// The member names and value forms must agree with parse_api_key_record: created_at is RFC 3339
// text, but expires_at is a plain number of milliseconds.
core::Result<core::Bytes> ApiKeyRecord::to_json_bytes() const {
  // Starts as an array so that a key without rules is written as [], which decode_rules accepts;
  // it would refuse null.
  Json rule_list = Json::array();
  for (const KeyRule& rule : rules) rule_list.push_back(Json{{"glob", rule.glob}, {"permitted", rule.permitted}});
  Json object = Json::object();
  object["key_id"] = key_id.to_string();
  object["key_hash"] = key_hash;
  // No user is written as null and the root user as the text of the nil id, so the two stay
  // distinct on reading.
  object["user_id"] = user_id ? Json(user_id->to_string()) : Json(nullptr);
  object["created_at"] = format_rfc3339(created_at);
  object["is_revoked"] = is_revoked;
  object["expires_at"] = expires_at;
  object["label"] = optional_json(label);
  object["rules"] = std::move(rule_list);
  return vjson::write_versioned(std::move(object));
}

// Both times are RFC 3339 text here, unlike the API key's numeric expires_at.
core::Result<core::Bytes> RefreshTokenRecord::to_json_bytes() const {
  Json object = Json::object();
  object["token_hash"] = token_hash;
  object["user_subject"] = user_subject;
  object["created_at"] = format_rfc3339(created_at);
  object["expires_at"] = format_rfc3339(expires_at);
  object["is_revoked"] = is_revoked;
  object["key_id"] = optional_json(key_id);
  return vjson::write_versioned(std::move(object));
}

// No member is optional: parse_magic_link_record requires all five.
core::Result<core::Bytes> MagicLinkRecord::to_json_bytes() const {
  Json object = Json::object();
  object["code_hash"] = code_hash;
  object["email"] = email;
  object["created_at"] = format_rfc3339(created_at);
  object["expires_at"] = format_rfc3339(expires_at);
  object["is_used"] = is_used;
  return vjson::write_versioned(std::move(object));
}

namespace SystemStore {

core::Result<ApiKeyRecord> parse_api_key_record(core::ByteView bytes) {
  // The callback throws at the first member that does not decode, so the order of the reads
  // settles which error is reported.
  return vjson::read_versioned<ApiKeyRecord>(bytes, "ApiKeyRecord", [](const Json& value) {
    const Members m(value, "ApiKeyRecord",
                    {"key_id", "key_hash", "user_id", "created_at", "is_revoked", "expires_at", "label", "rules"});
    ApiKeyRecord r;
    r.key_id = m.uuid(m.required("key_id"), "key_id");
    r.key_hash = m.string("key_hash");
    // Null must leave user_id empty and not become the nil id: empty marks a share-link key, nil
    // the root user.
    if (const Json* user = m.get("user_id"); user && !user->is_null()) r.user_id = m.uuid(*user, "user_id");
    r.created_at = m.time("created_at");
    r.is_revoked = m.boolean("is_revoked");
    r.expires_at = m.i64("expires_at");
    r.label = m.optional_string("label");
    // Uses get and not required, so a record without the member still decodes.
    r.rules = decode_rules(m.get("rules"));
    return r;
  });
}

core::Result<RefreshTokenRecord> parse_refresh_token_record(core::ByteView bytes) {
  return vjson::read_versioned<RefreshTokenRecord>(bytes, "RefreshTokenRecord", [](const Json& value) {
    const Members m(value, "RefreshTokenRecord",
                    {"token_hash", "user_subject", "created_at", "expires_at", "is_revoked", "key_id"});
    RefreshTokenRecord r;
    r.token_hash = m.string("token_hash");
    r.user_subject = m.string("user_subject");
    r.created_at = m.time("created_at");
    r.expires_at = m.time("expires_at");
    r.is_revoked = m.boolean("is_revoked");
    r.key_id = m.optional_string("key_id");
    return r;
  });
}

core::Result<MagicLinkRecord> parse_magic_link_record(core::ByteView bytes) {
  return vjson::read_versioned<MagicLinkRecord>(bytes, "MagicLinkRecord", [](const Json& value) {
    const Members m(value, "MagicLinkRecord", {"code_hash", "email", "created_at", "expires_at", "is_used"});
    MagicLinkRecord r;
    r.code_hash = m.string("code_hash");
    r.email = m.string("email");
    r.created_at = m.time("created_at");
    r.expires_at = m.time("expires_at");
    r.is_used = m.boolean("is_used");
    return r;
  });
}

core::Result<std::optional<ApiKeyRecord>> load_api_key_record(tree::TreeHandle tree, std::string_view key) {
  return load_record<ApiKeyRecord>(tree, kApiKeysDir, key, parse_api_key_record);
}

// The key should be the record's key_id in to_string form, as store_api_key passes it. The lookups
// below search by that name and then compare key_id, so a record under another key's id is not
// found by its own.
core::Status store_api_key_record(tree::TreeHandle tree, const RequestContext& ctx, std::string_view key,
                                  const ApiKeyRecord& record) {
  return store_record(tree, ctx, kApiKeysDir, key, record);
}

core::Result<std::vector<ApiKeyRecord>> list_api_key_records(tree::TreeHandle tree) {
  return list_records<ApiKeyRecord>(tree, kApiKeysDir, parse_api_key_record);
}

core::Status store_api_key(tree::TreeHandle tree, const RequestContext& ctx, const ApiKeyRecord& record) {
  return store_api_key_record(tree, ctx, record.key_id.to_string(), record);
}

core::Status put_api_key(tree::TreeHandle tree, const RequestContext& ctx, const ApiKeyRecord& record) {
  return store_api_key(tree, ctx, record);
}

core::Result<std::optional<ApiKeyRecord>> get_api_key(tree::TreeHandle tree, const Uuid& key_id) {
  return load_api_key_record(tree, key_id.to_string());
}

core::Result<std::vector<ApiKeyRecord>> list_api_keys(tree::TreeHandle tree) {
  return list_api_key_records(tree);
}

// The record stays in place with its flag set, so loads and listings by themselves do not tell a
// revoked key from a live one; is_revoked has to be checked.
core::Result<bool> revoke_api_key(tree::TreeHandle tree, const RequestContext& ctx, const Uuid& key_id) {
  return update_record<ApiKeyRecord>(tree, ctx, kApiKeysDir, key_id.to_string(), parse_api_key_record,
                                     [](ApiKeyRecord& r) { r.is_revoked = true; });
}

namespace {

// Records are stored under their key id (store_api_key), so the names alone
// find a key without reading every record. A name that is not a key id in
// its stored form means some record may sit elsewhere: only then is every
// record read.
struct KeyNames {
  std::vector<std::string> names;
  // Stays true for an empty directory, where the lookups then find nothing without reading a
  // record.
  bool all_canonical = true;
};

core::Result<KeyNames> key_names(tree::TreeHandle tree) {
  KeyNames out;
  out.names = ZARN_TRY(SystemStore::list_names(tree, kApiKeysDir));
  for (const std::string& name : out.names) {
    std::optional<Uuid> id = Uuid::parse(name);
    // Parsing alone is not enough: a name in another accepted form of the same id would parse, yet
    // a lookup by to_string() would miss it.
    if (!id || id->to_string() != name) out.all_canonical = false;
  }
  return out;
}

}  // namespace

// Compares against the id without hyphens: for 550e8400-e29b-41d4-a716-446655440000 the matching
// prefix is 550e8400e29b41d4. The comparison is byte by byte, so upper-case hex letters match
// nothing. Neither is_revoked nor expires_at is looked at; that is left to the caller.
core::Result<std::optional<ApiKeyRecord>> find_api_key_by_prefix(tree::TreeHandle tree,
                                                                 std::string_view prefix) {
  constexpr std::size_t kPrefixLength = 16;
  const KeyNames names = ZARN_TRY(key_names(tree));
  // A prefix of another length is answered as not found, not as an error. The names are listed
  // before this test, so a failed listing is reported even then.
  if (prefix.size() != kPrefixLength) return std::optional<ApiKeyRecord>{};
  // Tests the key_id inside the record, since the name it is stored under need not agree with it.
  auto matches = [prefix](const ApiKeyRecord& r) { return r.key_id.simple().compare(0, kPrefixLength, prefix) == 0; };
  if (names.all_canonical) {
    for (const std::string& name : names.names) {
      // The parse result can be dereferenced unchecked because all_canonical means that each name
      // parsed.
      const std::string simple = Uuid::parse(name)->simple();
      if (simple.compare(0, kPrefixLength, prefix) != 0) continue;
      // A record that does not read is left out, as a listing leaves it out.
      auto record = load_api_key_record(tree, name);
      // Three layers are tested in turn: the load succeeded, a record was there, and its own id
      // matches. If one fails, the loop goes on, as several names may share the prefix.
      if (record && *record && matches(**record)) return std::move(*record);
    }
    return std::optional<ApiKeyRecord>{};
  }
  // With some name out of form, a name proves nothing about the record behind it, so the ids in
  // the records decide.
  std::vector<ApiKeyRecord> records = ZARN_TRY(list_api_key_records(tree));
  for (ApiKeyRecord& r : records) {
    if (matches(r)) return std::optional<ApiKeyRecord>(std::move(r));
  }
  return std::optional<ApiKeyRecord>{};
}

// Accepts the id in any form Uuid::parse takes and answers by the key_id field. As with the prefix
// lookup, a revoked or expired record is returned like any other.
core::Result<std::optional<ApiKeyRecord>> load_api_key_for_cache(tree::TreeHandle tree,
                                                                 std::string_view key_id_text) {
  std::optional<Uuid> id = Uuid::parse(key_id_text);
  if (!id) return std::optional<ApiKeyRecord>{};
  const KeyNames names = ZARN_TRY(key_names(tree));
  if (names.all_canonical) {
    // Rebuilding the text from the parsed id gives the stored form of the name, whatever form the
    // caller used.
    const std::string name = id->to_string();
    if (std::find(names.names.begin(), names.names.end(), name) == names.names.end()) {
      return std::optional<ApiKeyRecord>{};
    }
    auto record = load_api_key_record(tree, name);
    // A record that fails to load, or whose key_id differs from its name, is answered as not
    // found; the load error is not passed on.
    if (record && *record && (*record)->key_id == *id) return std::move(*record);
    return std::optional<ApiKeyRecord>{};
  }
  std::vector<ApiKeyRecord> records = ZARN_TRY(list_api_key_records(tree));
  for (ApiKeyRecord& r : records) {
    if (r.key_id == *id) return std::optional<ApiKeyRecord>(std::move(r));
  }
  return std::optional<ApiKeyRecord>{};
}

core::Result<std::optional<RefreshTokenRecord>> load_refresh_token(tree::TreeHandle tree,
                                                                   std::string_view token_hash) {
  return load_record<RefreshTokenRecord>(tree, kRefreshTokensDir, token_hash, parse_refresh_token_record);
}

// The record goes under the token_hash argument, which is not compared with record.token_hash, so
// callers must keep the two equal.
core::Status store_refresh_token(tree::TreeHandle tree, const RequestContext& ctx,
                                 std::string_view token_hash, const RefreshTokenRecord& record) {
  return store_record(tree, ctx, kRefreshTokensDir, token_hash, record);
}

// Like revoke_api_key, this sets the flag and keeps the record; the result is whether a record was
// found.
core::Result<bool> revoke_refresh_token(tree::TreeHandle tree, const RequestContext& ctx,
                                        std::string_view token_hash) {
  return update_record<RefreshTokenRecord>(tree, ctx, kRefreshTokensDir, token_hash, parse_refresh_token_record,
                                           [](RefreshTokenRecord& r) { r.is_revoked = true; });
}

core::Result<std::optional<MagicLinkRecord>> load_magic_link(tree::TreeHandle tree,
                                                             std::string_view code_hash) {
  return load_record<MagicLinkRecord>(tree, kMagicLinksDir, code_hash, parse_magic_link_record);
}

// As with refresh tokens, the code_hash argument alone names the record; the field inside is not
// compared with it.
core::Status store_magic_link(tree::TreeHandle tree, const RequestContext& ctx, std::string_view code_hash,
                              const MagicLinkRecord& record) {
  return store_record(tree, ctx, kMagicLinksDir, code_hash, record);
}

// Success means that the record exists and is now marked. It does not tell whether is_used was
// already set, so a caller that needs to know must load the link first.
core::Status mark_magic_link_used(tree::TreeHandle tree, const RequestContext& ctx,
                                  std::string_view code_hash) {
  const bool found = ZARN_TRY(update_record<MagicLinkRecord>(tree, ctx, kMagicLinksDir, code_hash,
                                                             parse_magic_link_record,
                                                             [](MagicLinkRecord& r) { r.is_used = true; }));
  // update_record reports a missing record as false; here that becomes an error, whereas the
  // revoke calls hand the bool on.
  if (!found) return core::fail(core::EngineError::not_found("magic link not found: " + std::string(code_hash)));
  return {};
}

}  // namespace SystemStore

}  // namespace zarndb::system
