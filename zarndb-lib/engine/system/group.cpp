/*
 * Builds, stores and evaluates groups whose members are found by a query on the user record.
 * Group::make checks the field and stamps the times; to_json_bytes and parse_stored_group turn a
 * group into stored bytes and back. matches_user chooses how the field is compared, as a tag list,
 * a number or text, and leaves text to eval_operator. groups_for_user runs it over the stored
 * groups, so a stored or deleted group can change its answer, and both writes notify the account
 * listeners.
 */
#include "zarndb-lib/engine/system/group.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/core/utf8.h"
#include "zarndb-lib/engine/system/versioned_json.h"

namespace zarndb::system {

namespace {

using vjson::Json;

// Decodes the UTF-8 sequence at `pos` (advancing it); an invalid byte counts
// as one character that is not white space.
char32_t decode_at(std::string_view s, std::size_t& pos) {
  const core::Utf8Step step = core::decode_utf8_at(s, pos);
  if (!step.ok()) {
    // Stepping over exactly one byte keeps the caller's loop moving on malformed input and lets
    // decoding resume at the next byte.
    ++pos;
    return core::kReplacementChar;
  }
  pos += step.length;
  return step.value;
}

// The White_Space property of Unicode.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Scans forward once, since UTF-8 is awkward to decode from the back. The result is a view into
// `s`, so it lives no longer than the caller's text.
std::string_view trim_unicode(std::string_view s) {
  // s.size() means that no visible character has been seen yet; a real start is always smaller.
  std::size_t first = s.size();
  std::size_t last = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    if (!is_unicode_space(decode_at(s, pos))) {
      if (first == s.size()) first = start;
      // `last` ends just past the latest visible character, so inner spaces survive: for " a b "
      // first is 1 and last is 4, which gives "a b".
      last = pos;
    }
  }
  if (first == s.size()) return {};
  return s.substr(first, last - first);
}

// The operand cut at every comma, each piece trimmed.
std::vector<std::string_view> operand_pieces(std::string_view operand) {
  // Empty pieces are kept: "a, b," gives "a", "b" and "", and an empty operand gives one empty
  // piece.
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = operand.find(',', pos);
    pieces.push_back(trim_unicode(operand.substr(pos, comma == std::string_view::npos ? operand.npos : comma - pos)));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return pieces;
}

bool contains_tag(const std::vector<std::string>& tags, std::string_view piece) {
  return std::find(tags.begin(), tags.end(), piece) != tags.end();
}

// The whole text must be a number that fits: "12x", " 12", "+12" and an overflowing value all give
// nullopt, while "-12" is accepted.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return v;
}

bool is_time_field(std::string_view field) { return field == "created_at" || field == "updated_at"; }

// Times compare as numbers; an operand that is not a decimal integer
// matches nobody.
bool eval_numeric(std::string_view op, std::string_view operand, std::int64_t value) {
  if (op == "in") {
    for (std::string_view piece : operand_pieces(operand)) {
      // A piece that does not parse is nullopt, which never equals a number, so it is passed over
      // and the later pieces still count.
      if (parse_i64(piece) == value) return true;
    }
    return false;
  }
  if (op == "contains" || op == "starts_with") return false;  // not reached: handled as text
  const std::optional<std::int64_t> n = parse_i64(operand);
  // This comes before the operators so that even "neq" matches nobody when the operand is not a
  // number.
  if (!n) return false;
  if (op == "eq") return value == *n;
  if (op == "neq") return value != *n;
  if (op == "lt") return value < *n;
  if (op == "gt") return value > *n;
  return false;
}

}  // namespace

bool is_queryable_user_field(std::string_view field) {
  return std::find(kQueryableUserFields.begin(), kQueryableUserFields.end(), field) != kQueryableUserFields.end();
}

std::string personal_group_name(const Uuid& user_id) {
  return std::string(kPersonalGroupPrefix) + user_id.to_string();
}

// Looks at the prefix only; what follows "user:" need not be an id.
bool is_personal_group_name(std::string_view name) { return name.starts_with(kPersonalGroupPrefix); }

core::Result<Group> Group::make(std::string name, std::string default_allow, std::string default_deny,
                                std::string query_field, std::string query_operator, std::string query_value) {
  // The check runs before anything is moved, so the error can take over the rejected field name.
  if (!is_queryable_user_field(query_field)) {
    return core::fail(core::EngineError::unsafe_query_field(std::move(query_field)));
  }
  // The clock is read once, so a new group has equal created and updated times.
  const auto now = static_cast<std::int64_t>(core::now_ms());
  return Group{std::move(name),          std::move(default_allow), std::move(default_deny), std::move(query_field),
               std::move(query_operator), std::move(query_value),   now,                     now};
}

core::Result<Group> Group::personal(const Uuid& user_id) {
  const std::string id = user_id.to_string();
  // "user_id" is in kQueryableUserFields, so make accepts it. The operand is the same id text that
  // ends the group's name.
  return make(personal_group_name(user_id), std::string(kPersonalGroupAllow), std::string(kPersonalGroupDeny),
              "user_id", "eq", id);
}

// The keys written here must stay the ones parse_stored_group requires; a key renamed on one side
// only would make stored groups unreadable.
core::Result<core::Bytes> Group::to_json_bytes() const {
  Json object = Json::object();
  object["name"] = name;
  object["default_allow"] = default_allow;
  object["default_deny"] = default_deny;
  object["query_field"] = query_field;
  object["query_operator"] = query_operator;
  object["query_value"] = query_value;
  object["created_at"] = created_at;
  object["updated_at"] = updated_at;
  return vjson::write_versioned(std::move(object));
}

bool Group::eval_operator(std::string_view text) const {
  const std::string_view op = query_operator;
  const std::string_view operand = query_value;
  if (op == "eq") return text == operand;
  if (op == "neq") return text != operand;
  if (op == "in") {
    // Only the operand's pieces are trimmed, not the field text, so "a, b" matches the text "b"
    // but not " b".
    for (std::string_view piece : operand_pieces(operand)) {
      if (piece == text) return true;
    }
    return false;
  }
  // std::string_view compares through char_traits<char>: as unsigned bytes.
  if (op == "lt") return text < operand;
  // The order is by bytes, not by value: the text "9" is greater than "10".
  if (op == "gt") return text > operand;
  // An empty operand is found in every text, so "contains" and "starts_with" then match whatever
  // text reaches this point.
  if (op == "contains") return text.find(operand) != std::string_view::npos;
  if (op == "starts_with") return text.starts_with(operand);
  return false;
}

bool Group::matches_user(const User& user) const {
  if (query_field == "tags") {
    // "has" takes the operand whole, with no cutting or trimming: "a,b" asks for one tag spelled
    // exactly that way.
    if (query_operator == "has") return contains_tag(user.tags, query_value);
    if (query_operator == "has_any" || query_operator == "has_all") {
      if (user.tags.empty()) return false;
      // Empty pieces take part too: with "a," has_any is met by the tag "a" alone, while has_all
      // also needs an empty tag.
      const std::vector<std::string_view> pieces = operand_pieces(query_value);
      auto present = [&](std::string_view piece) { return contains_tag(user.tags, piece); };
      return query_operator == "has_any" ? std::any_of(pieces.begin(), pieces.end(), present)
                                         : std::all_of(pieces.begin(), pieces.end(), present);
    }
    // Other operators see the tags as one text in stored order: tags "a" and "b" become "a,b", so
    // "eq" with "b,a" does not match. A user without tags gives an empty text, which "neq" can
    // still match.
    std::string joined;
    for (std::size_t i = 0; i < user.tags.size(); ++i) {
      if (i > 0) joined += ',';
      joined += user.tags[i];
    }
    return eval_operator(joined);
  }
  const std::string text = user.field_value(query_field);
  // An empty text ends here, so it matches nobody even under "neq"; "email" is the exception and
  // goes on to the operator.
  if (text.empty() && query_field != "email") return false;
  // Numbers and text order differently: time 9 is below operand 10 here, but "9" is not below "10"
  // as text. The two substring operators have no numeric meaning and stay with the text.
  if (is_time_field(query_field) && query_operator != "contains" && query_operator != "starts_with") {
    return eval_numeric(query_operator, query_value, query_field == "created_at" ? user.created_at : user.updated_at);
  }
  return eval_operator(text);
}

core::Result<Group> parse_stored_group(core::ByteView bytes) {
  return vjson::read_versioned<Group>(bytes, "Group", [](const Json& value) {
    const Json& object = vjson::expect_object(value, "Group");
    Group group;
    group.name = vjson::required_string(object, "name");
    group.default_allow = vjson::required_string(object, "default_allow");
    group.default_deny = vjson::required_string(object, "default_deny");
    group.query_field = vjson::required_string(object, "query_field");
    group.query_operator = vjson::required_string(object, "query_operator");
    group.query_value = vjson::required_string(object, "query_value");
    group.created_at = vjson::required_i64(object, "created_at");
    group.updated_at = vjson::required_i64(object, "updated_at");
    return group;
  });
}

GroupResponse GroupResponse::from(const Group& g) {
  // The values are matched by position, and the first six are all strings, so a changed member
  // order would still compile but swap fields.
  return GroupResponse{g.name,        g.default_allow, g.default_deny, g.query_field, g.query_operator,
                       g.query_value, g.created_at,    g.updated_at};
}

std::string GroupResponse::to_json() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["name"] = name;
  object["default_allow"] = default_allow;
  object["default_deny"] = default_deny;
  object["query_field"] = query_field;
  object["query_operator"] = query_operator;
  object["query_value"] = query_value;
  object["created_at"] = created_at;
  object["updated_at"] = updated_at;
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string group_list_json(const std::vector<GroupResponse>& groups) {
  Json list = Json::array();
  // Parsing the text back into Json drops the declaration order that to_json keeps. The text came
  // from dump, so it is valid JSON.
  for (const GroupResponse& g : groups) list.push_back(Json::parse(g.to_json()));
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace SystemStore {

core::Result<std::optional<Group>> load_group(tree::TreeHandle tree, std::string_view name) {
  return load_record<Group>(tree, kGroupsDir, name, parse_stored_group);
}

core::Status store_group(tree::TreeHandle tree, const RequestContext& ctx, std::string_view name,
                         const Group& group) {
  // The key is the `name` argument, not group.name, and the two are not compared here. A failed
  // write returns at once, so listeners hear only of stored changes.
  ZARN_TRY(store_record(tree, ctx, kGroupsDir, name, group));
  notify_account_change(tree.engine());
  return {};
}

core::Result<std::vector<Group>> list_groups(tree::TreeHandle tree) {
  return list_records<Group>(tree, kGroupsDir, parse_stored_group);
}

core::Result<bool> delete_group(tree::TreeHandle tree, const RequestContext& ctx, std::string_view name) {
  const bool deleted = ZARN_TRY(delete_record(tree, ctx, kGroupsDir, name));
  // Deleting a name that has no record returns false and notifies nobody, as no membership
  // changed.
  if (deleted) notify_account_change(tree.engine());
  return deleted;
}

core::Result<std::vector<std::string>> groups_for_user(tree::TreeHandle tree, const Uuid& user_id) {
  std::optional<User> user = ZARN_TRY(get_user(tree, user_id));
  // A user without a record is an empty answer, not an error, and saves reading the groups.
  if (!user) return std::vector<std::string>{};
  std::vector<Group> groups = ZARN_TRY(list_groups(tree));
  std::vector<std::string> names;
  for (Group& group : groups) {
    // The groups are this call's own copies, so their names can be moved out.
    if (group.matches_user(*user)) names.push_back(std::move(group.name));
  }
  return names;
}

core::Status create_user(tree::TreeHandle tree, const RequestContext& ctx, const User& user) {
  // The permission resolver gives the nil id every permission, so no ordinary account may be
  // stored under it.
  if (user.user_id.is_nil()) return core::fail(core::EngineError::reserved_user_id());
  ZARN_TRY(store_user(tree, ctx, user.user_id.to_string(), user));
  Group group = ZARN_TRY(Group::personal(user.user_id));
  return store_group(tree, ctx, group.name, group);
}

}  // namespace SystemStore

}  // namespace zarndb::system
