#pragma once
// Permission letters and path permissions. Every access decision is made in
// terms of the eight letters of "crudlify" (c r u d l i f y at positions 0 to
// 7). Each directory may carry a `.zarndb-permissions` file holding a
// PathPermissions record: links that grant and deny letters to the members of
// a group and, optionally, to everyone else; a link may be narrowed to one
// direct child of the directory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/core/thread_annotations.h"
#include "zarndb-lib/engine/system/system_store.h"

namespace zarndb::system {

inline constexpr std::string_view kCrudlifyLetters = "crudlify";
inline constexpr std::size_t kCrudlifyLength = 8;

// The operation a request needs. Codes are the declaration order; the letter
// of Configure is y (position 7) and of Deploy f (position 6), so the code and
// the position differ for those two.
enum class CrudlifyOp : std::uint8_t {
  Create = 0,
  Read = 1,
  Update = 2,
  Delete = 3,
  List = 4,
  Invoke = 5,
  Configure = 6,
  Deploy = 7,
};

inline constexpr std::array<CrudlifyOp, 8> kAllCrudlifyOps = {
    CrudlifyOp::Create, CrudlifyOp::Read,   CrudlifyOp::Update,    CrudlifyOp::Delete,
    CrudlifyOp::List,   CrudlifyOp::Invoke, CrudlifyOp::Configure, CrudlifyOp::Deploy};

// Position in "crudlify" of the operation's letter.
constexpr std::size_t crudlify_position(CrudlifyOp op) {
  switch (op) {
    case CrudlifyOp::Configure:
      return 7;
    case CrudlifyOp::Deploy:
      return 6;
    default:
      return static_cast<std::size_t>(op);
  }
}
constexpr char crudlify_letter(CrudlifyOp op) { return kCrudlifyLetters[crudlify_position(op)]; }
// "Create", "Read", ... as log fields show them.
std::string_view crudlify_op_name(CrudlifyOp op);
// The operation whose letter this is; nullopt for any other character.
std::optional<CrudlifyOp> crudlify_op_for_letter(char letter);

// Eight flags in letter order, bit i = position i. A pattern never clears a
// flag: an unset flag means the pattern says nothing about that letter.
struct CrudlifyFlags {
  std::uint8_t bits = 0;

  constexpr bool has(std::size_t position) const { return position < 8 && (bits >> position) & 1u; }
  constexpr bool allows(CrudlifyOp op) const { return has(crudlify_position(op)); }
  constexpr void set(std::size_t position) { bits = static_cast<std::uint8_t>(bits | (1u << position)); }
  // "crudlify" with '-' where a flag is unset.
  std::string to_pattern() const;
  friend constexpr bool operator==(CrudlifyFlags, CrudlifyFlags) = default;
};

// Position i is set when the pattern's character at position i (counting
// UTF-8 characters, not bytes) is exactly the lower-case letter of position
// i. Characters past the eighth are ignored. Never fails.
CrudlifyFlags parse_crudlify(std::string_view pattern);

// One grant inside a permissions file. Letter patterns are kept as written
// and read with parse_crudlify at each decision.
struct PermissionLink {
  std::string group;
  std::string allow;
  std::string deny;
  std::optional<std::string> others_allow;
  std::optional<std::string> others_deny;
  // When present: the link governs only the direct child of the directory
  // with exactly this name; otherwise the directory and everything below.
  std::optional<std::string> path_pattern;

  friend bool operator==(const PermissionLink&, const PermissionLink&) = default;
};

// The content of one `.zarndb-permissions` file; link order has no effect on
// decisions.
struct PathPermissions {
  std::vector<PermissionLink> links;

  // {"$v":0,"links":[...]}, keys sorted at every depth, absent optional
  // fields left out. Fails (JsonParseError) only for text that is not UTF-8.
  [[nodiscard]] core::Result<core::Bytes> to_json_bytes() const;
  friend bool operator==(const PathPermissions&, const PathPermissions&) = default;
};

inline constexpr std::string_view kPathPermissionsTypeName = "PathPermissions";

namespace SystemStore {

// The typed reader ("Failed to deserialize PathPermissions: ..."): "links"
// and each link's "group", "allow", "deny" required (texts); the three
// optional fields absent or null give none; a repeated key is an error;
// unknown keys are ignored.
[[nodiscard]] core::Result<PathPermissions> parse_path_permissions(core::ByteView bytes);

// The directory's permissions file (`dir` + "/.zarndb-permissions", no second
// slash when `dir` ends in "/"; "" is the root), parsed; nullopt when there
// is no file. Reads storage every time: the path-permissions cache is its
// caller.
[[nodiscard]] core::Result<std::optional<PathPermissions>> load_path_permissions(tree::TreeHandle tree,
                                                                                 std::string_view dir);

// Stores the record as the directory's permissions file, then drops the
// directory from the database's path-permissions cache and clears its grants
// index, so the next check sees the new links. The share routes write
// through here.
[[nodiscard]] core::Status store_path_permissions(SystemHandle system, const RequestContext& ctx,
                                                  std::string_view dir, const PathPermissions& permissions);

// The one lock of a database under which a permissions file is read, changed
// and stored again (shares and revokes), so that no edit overwrites another.
// Held across the whole edit; taken before the engine's own locks.
core::Mutex& permission_edit_mutex(SystemHandle system);

}  // namespace SystemStore

}  // namespace zarndb::system
