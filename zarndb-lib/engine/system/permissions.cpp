/*
 * Converts permissions records to and from stored JSON, and letter patterns to and from flag sets.
 * Loading reads a directory's raw file and passes its bytes through the versioned reader to the
 * two from_json decoders, which throw on a bad shape. Storing encodes, writes and then invalidates
 * the caches. Patterns stay plain text in both directions, so a record with odd letters still
 * decodes; parse_crudlify is what gives them meaning.
 */
#include "zarndb-lib/engine/system/permissions.h"

#include <utility>

#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/system/versioned_json.h"

namespace zarndb::system {

namespace {

using vjson::Json;

// Indexed by the code of CrudlifyOp, not by letter position: Configure is entry 6 although its
// letter y is at position 7. Reordering the enum means reordering this table.
constexpr std::array<std::string_view, 8> kOpNames = {"Create", "Read",   "Update",    "Delete",
                                                       "List",   "Invoke", "Configure", "Deploy"};

Json link_to_json(const PermissionLink& link) {
  Json object = Json::object();
  object["group"] = link.group;
  object["allow"] = link.allow;
  object["deny"] = link.deny;
  // An absent part is left out, while a present but empty text is written and comes back as
  // present.
  if (link.others_allow) object["others_allow"] = *link.others_allow;
  if (link.others_deny) object["others_deny"] = *link.others_deny;
  if (link.path_pattern) object["path_pattern"] = *link.path_pattern;
  return object;
}

PermissionLink link_from_json(const Json& value) {
  vjson::expect_object(value, "PermissionLink");
  PermissionLink link;
  link.group = vjson::required_string(value, "group");
  link.allow = vjson::required_string(value, "allow");
  link.deny = vjson::required_string(value, "deny");
  link.others_allow = vjson::optional_string(value, "others_allow");
  link.others_deny = vjson::optional_string(value, "others_deny");
  link.path_pattern = vjson::optional_string(value, "path_pattern");
  return link;
}

PathPermissions permissions_from_json(const Json& value) {
  vjson::expect_object(value, "PathPermissions");
  const Json* links = vjson::find_field(value, "links");
  if (!links) vjson::missing_field("links");
  if (!links->is_array()) throw vjson::DecodeError("invalid type: expected a sequence for `links`");
  PathPermissions out;
  out.links.reserve(links->size());
  // One malformed link throws out of the loop, so a file is decoded whole or not at all.
  for (const Json& link : *links) out.links.push_back(link_from_json(link));
  return out;
}

}  // namespace

std::string_view crudlify_op_name(CrudlifyOp op) { return kOpNames[static_cast<std::size_t>(op)]; }

std::optional<CrudlifyOp> crudlify_op_for_letter(char letter) {
  for (CrudlifyOp op : kAllCrudlifyOps)
    if (crudlify_letter(op) == letter) return op;
  return std::nullopt;
}

std::string CrudlifyFlags::to_pattern() const {
  std::string out(kCrudlifyLength, '-');
  for (std::size_t i = 0; i < kCrudlifyLength; ++i)
    if (has(i)) out[i] = kCrudlifyLetters[i];
  return out;
}

CrudlifyFlags parse_crudlify(std::string_view pattern) {
  CrudlifyFlags flags;
  std::size_t position = 0;
  // i counts bytes and position counts characters. In "c-é-l" the é takes two bytes but one
  // position, so l is met at position 4 and bits 0 and 4 are set, giving 0x11.
  for (std::size_t i = 0; i < pattern.size() && position < kCrudlifyLength; ++position) {
    const char c = pattern[i];
    if (c == kCrudlifyLetters[position]) flags.set(position);
    // Step over the whole character: continuation bytes never start one.
    ++i;
    while (i < pattern.size() && (static_cast<unsigned char>(pattern[i]) & 0xC0) == 0x80) ++i;
  }
  return flags;
}

core::Result<core::Bytes> PathPermissions::to_json_bytes() const {
  Json list = Json::array();
  for (const PermissionLink& link : links) list.push_back(link_to_json(link));
  Json object = Json::object();
  object["links"] = std::move(list);
  return vjson::write_versioned(std::move(object));
}

namespace SystemStore {

core::Result<PathPermissions> parse_path_permissions(core::ByteView bytes) {
  return vjson::read_versioned<PathPermissions>(bytes, kPathPermissionsTypeName, permissions_from_json);
}

core::Result<std::optional<PathPermissions>> load_path_permissions(tree::TreeHandle tree,
                                                                   std::string_view dir) {
  std::optional<core::Bytes> bytes = ZARN_TRY(read_raw(tree, permissions_file_path(dir)));
  if (!bytes) return std::optional<PathPermissions>{};
  PathPermissions record = ZARN_TRY(parse_path_permissions(*bytes));
  return std::optional<PathPermissions>(std::move(record));
}

core::Status store_path_permissions(SystemHandle system, const RequestContext& ctx, std::string_view dir,
                                    const PathPermissions& permissions) {
  core::Bytes bytes = ZARN_TRY(permissions.to_json_bytes());
  // The write has to come before the invalidation: were the entry dropped first, a concurrent
  // check could load the old file again and keep it cached. A failed write returns here and leaves
  // the caches as they are.
  ZARN_TRY(write_raw(system, ctx, permissions_file_path(dir), bytes, kJsonContentType));
  invalidate_after_permissions_change(system, dir);
  return {};
}

core::Mutex& permission_edit_mutex(SystemHandle system) { return system.caches().permission_edits; }

}  // namespace SystemStore

}  // namespace zarndb::system
