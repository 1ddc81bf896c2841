/*
 * Tests the recorded HEAD first and scans the log only if that fails. The scan just gathers
 * candidate root hashes; their trees are then checked through the engine, last gathered first, so
 * the search stops at the first whole one.
 */
#include "zarndb-lib/engine/versions/head_recovery.h"

#include <algorithm>
#include <vector>

#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/entry_scanner.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/versions/gc.h"

namespace zarndb::versions {

namespace {

bool all_zero(core::ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

bool whole(const storage::StorageEngine& engine, core::ByteView root) {
  if (root.empty() || all_zero(root)) return false;
  auto entry = engine.get_entry(root);
  // A failed lookup counts the same as an absent entry, so one unreadable root rules out only
  // itself and the search goes on.
  if (!entry || !*entry || (*entry)->header.entry_type != storage::code_of(storage::EntryType::DirectoryIndex))
    return false;
  return gc_missing_references(engine, root).empty();
}

}  // namespace

core::Result<std::optional<HeadChoice>> find_whole_head(const storage::StorageEngine& engine,
                                                        const std::filesystem::path& path) {
  const core::Bytes head = engine.head_hash();
  if (whole(engine, head)) return std::optional<HeadChoice>();
  const std::uint16_t alg = engine.hash_algorithm();
  const std::size_t H = storage::hash_length(alg);
  const core::Bytes root_key = ZARN_TRY(tree::dir_path_key("/", alg));

  storage::ScanOptions options;
  options.to_eof = true;
  options.unbounded_resync = true;
  auto file = ZARN_TRY(core::open_file(path, core::OpenMode::ReadOnly));
  storage::EntryScanner scanner = ZARN_TRY(storage::EntryScanner::create(std::move(file), options));
  std::vector<core::Bytes> roots;
  storage::ScannedEntry entry;
  while (auto item = scanner.next_into(entry)) {
    // An item that comes back as an error is passed over, so roots after it can still be
    // collected.
    if (!*item) continue;
    if (entry.header.entry_type != storage::code_of(storage::EntryType::DirectoryIndex)) continue;
    // Only a value exactly one hash long can be a link to a listing; with H = 32, a 90-byte value
    // is passed over.
    if (!std::ranges::equal(entry.key, root_key) || entry.value.size() != H) continue;
    // Copied, because the next pass reuses `entry`.
    roots.push_back(entry.value);
  }
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) {
    // This hash already failed the check at the top.
    if (std::ranges::equal(*it, head)) continue;
    if (whole(engine, *it)) return std::optional<HeadChoice>(HeadChoice{head, *it});
  }
  return std::optional<HeadChoice>();
}

}  // namespace zarndb::versions
