/*
 * Walks live directories depth-first and flattens them into one list of items. A directory's
 * children are loaded through DirectoryOps when the walk enters it, and a cursor per level
 * remembers which child comes next. Depth, glob and limit are applied as children are visited, so
 * reaching the limit leaves the rest of the tree unread. A listing that fails ends the walk with
 * its error and drops the items gathered so far.
 */
#include "zarndb-lib/engine/tree/recursive_listing.h"

#include <utility>
#include <vector>

#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/glob.h"
#include "zarndb-lib/engine/tree/paths.h"

namespace zarndb::tree {

namespace {

// Leaves `target` unset; the symlink case of the walk fills it in.
ListingItem item_of(const ChildEntry& child, std::string path) {
  ListingItem item;
  item.path = std::move(path);
  item.name = child.name;
  item.entry_type = child.entry_type;
  item.hash = child.hash;
  item.total_size = child.total_size;
  item.created_at = child.created_at;
  item.updated_at = child.updated_at;
  item.content_type = child.content_type;
  return item;
}

// One directory being walked: its children and the next one to look at.
struct Level {
  std::string path;
  std::vector<ChildEntry> children;
  std::size_t next = 0;
  // Levels that may still be entered below this directory; each push hands on one less.
  std::int32_t depth = 0;  // -1 unlimited
  // Counted from the root, not from the start, so it bounds an unlimited walk too.
  std::size_t segments = 0;
};

std::size_t segment_count(std::string_view normalised) {
  std::size_t n = 0;
  for (char c : normalised)
    if (c == '/') ++n;
  // The root has one slash but no segment; "/a/b" gives 2.
  return normalised == "/" ? 0 : n;
}

}  // namespace

// A pattern may match the bare name, the path relative to the start, or the full path. With start
// "/docs" and child "/docs/a/b.txt" it is tried on "b.txt", then "a/b.txt", then "/docs/a/b.txt".
bool entry_matches_pattern(std::string_view pattern, std::string_view start_path, std::string_view child_path,
                           std::string_view child_name) {
  if (glob_match_name(pattern, child_name)) return true;
  std::string_view rel = child_path;
  if (start_path != "/") {
    std::string_view start = start_path;
    while (!start.empty() && start.back() == '/') start.remove_suffix(1);
    if (rel.starts_with(start)) rel.remove_prefix(start.size());
  }
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (glob_match_path(pattern, rel)) return true;
  return glob_match_path(pattern, child_path);
}

core::Result<std::vector<ListingItem>> list_directory_recursive(const DirectoryOps& ops, std::string_view path,
                                                                std::int32_t depth,
                                                                const std::optional<std::string>& pattern,
                                                                std::optional<std::size_t> limit) {
  const std::string start = normalize_path(path);
  const bool report_directories = depth == 0;
  std::vector<ListingItem> items;

  // Depth-first with an explicit stack, so that a deep tree costs heap, not
  // call frames; a subdirectory's items come where it stands among its siblings.
  std::vector<Level> stack;
  std::vector<ChildEntry> top = ZARN_TRY(ops.list_directory(start));
  stack.push_back(Level{start, std::move(top), 0, depth, segment_count(start)});
  auto matches = [&](const std::string& child_path, const std::string& name) {
    return !pattern || entry_matches_pattern(*pattern, start, child_path, name);
  };

  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.children.size()) {
      stack.pop_back();
      continue;
    }
    // Counts matched items, not visited children; a limit of 0 returns an empty list, though the
    // start is still read and its errors reported.
    if (limit && items.size() >= *limit) break;
    const ChildEntry& child = level.children[level.next++];
    std::string child_path_text = child_path(level.path, child.name);

    switch (child.entry_type) {
      case kChildFile:
        if (matches(child_path_text, child.name)) items.push_back(item_of(child, std::move(child_path_text)));
        break;
      case kChildSymlink: {
        if (!matches(child_path_text, child.name)) break;
        ListingItem item = item_of(child, child_path_text);
        // Never followed; a record that cannot be read only leaves the target out.
        if (auto link = ops.get_symlink(child_path_text); link && *link) item.target = (*link)->target;
        items.push_back(std::move(item));
        break;
      }
      case kChildDirectory: {
        if (report_directories) {
          if (matches(child_path_text, child.name)) items.push_back(item_of(child, std::move(child_path_text)));
          break;
        }
        // With depth 1 the start's subdirectories are entered at depth 0: their files are listed,
        // their own subdirectories are not.
        if (level.depth == 0) break;
        // No directory can legitimately lie deeper than the depth limit.
        if (level.segments + 1 >= kMaxDirectoryDepth) break;
        // The pattern is not tested on a directory being entered, since one that does not match
        // may hold entries that do.
        std::vector<ChildEntry> below = ZARN_TRY(ops.list_directory(child_path_text));
        // Taken from `level` before the push, which may move the stack's storage and leave that
        // reference dangling.
        const std::int32_t next_depth = level.depth < 0 ? -1 : level.depth - 1;
        const std::size_t segments = level.segments + 1;
        stack.push_back(Level{std::move(child_path_text), std::move(below), 0, next_depth, segments});
        break;
      }
      // These codes yield no item and the walk goes on; a code without a case fails the whole
      // listing.
      case 1:
      case 4:
      case 5:
      case 6:
      case 7:
        break;
      default:
        return core::fail(core::EngineError::invalid_entry_type(child.entry_type));
    }
  }
  return items;
}

}  // namespace zarndb::tree
