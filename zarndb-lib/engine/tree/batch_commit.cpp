// Committing a batch of uploaded files: checks first, then the records, then
// every touched directory once, deepest first, landing with HEAD in one batch.

#include "zarndb-lib/engine/tree/batch_commit.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <expected>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zarndb-lib/core/utf8.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/binary_utils.h"
#include "zarndb-lib/engine/tree/btree.h"
#include "zarndb-lib/engine/tree/content_type.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/event_payload.h"
#include "zarndb-lib/engine/tree/file_record.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"

namespace zarndb::tree {

namespace {

using storage::Counter;

constexpr std::uint8_t kFileType = storage::code_of(storage::EntryType::FileRecord);
constexpr std::uint8_t kDirType = storage::code_of(storage::EntryType::DirectoryIndex);

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offending byte as a quoted character, escaped when it does not print.
std::string quoted_char(unsigned char c) {
  switch (c) {
    case '\0': return "'\\0'";
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return fmt::format("'\\u{{{:x}}}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  // A byte above 0x7F read as the code point of the same number.
  std::string s = "'";
  core::append_utf8(s, c);
  s.push_back('\'');
  return s;
}

// Hex text to bytes; the error text names what is wrong with it.
std::expected<core::Bytes, std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  core::Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(static_cast<unsigned char>(text[i]));
    if (hi < 0) return std::unexpected(fmt::format("Invalid character {} at position {}", quoted_char(text[i]), i));
    const int lo = hex_digit(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) {
      return std::unexpected(
          fmt::format("Invalid character {} at position {}", quoted_char(text[i + 1]), i + 1));
    }
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::size_t segment_count(std::string_view normalised) {
  if (normalised == "/") return 0;
  return static_cast<std::size_t>(std::count(normalised.begin(), normalised.end(), '/'));
}

// One checked file of the batch.
struct CheckedFile {
  std::string path;  // normalised
  std::vector<core::Bytes> chunks;
  std::uint64_t total_size = 0;
};

// What a directory holds once the batch has merged into it.
struct DirResult {
  core::Bytes content_key;
  core::Bytes value;  // flat listing, or B-tree root node bytes
  bool flat = true;
  bool created = false;
};

class DirectoryPhase {
 public:
  explicit DirectoryPhase(DirectoryOps& ops)
      : ops_(ops), engine_(ops.engine()), H_(ops.digest_length()), alg_(ops.hash_algorithm()) {}

  // Merges every child into its directory and every rewritten directory into
  // its parent, each directory once, deepest first; then writes all listings,
  // links and HEAD together. Requires the tree-writer mutex. `batch` holds
  // entries to land with them (the files' path keys).
  core::Status run(const std::vector<LinkedChild>& files, storage::EntryBatch batch = {}) {
    // Directories in the order first met, with the new children of each.
    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<ChildEntry>> file_children;
    std::unordered_map<std::string, std::vector<std::string>> sub_dirs;
    auto touch = [&](const std::string& dir) -> bool {
      if (file_children.contains(dir)) return false;
      file_children.emplace(dir, std::vector<ChildEntry>{});
      order.push_back(dir);
      return true;
    };
    for (const LinkedChild& f : files) {
      std::string dir = parent_path(f.path).value_or("/");
      bool fresh = touch(dir);
      file_children[dir].push_back(f.child);
      // Link each newly touched directory into its parent, up to the root.
      while (fresh && dir != "/") {
        std::string parent = parent_path(dir).value_or("/");
        fresh = touch(parent);
        sub_dirs[parent].push_back(dir);
        dir = std::move(parent);
      }
    }
    std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
      return segment_count(a) > segment_count(b);
    });

    std::unordered_map<std::string, DirResult> results;
    for (const std::string& dir : order) {
      std::vector<ChildEntry> children = std::move(file_children[dir]);
      for (const std::string& sub : sub_dirs[dir]) {
        const DirResult& r = results.at(sub);
        children.push_back(directory_child(sub, r.content_key, r.value.size()));
      }
      DirResult r = ZARN_TRY(write_directory(dir, std::move(children), batch));
      core::Bytes dir_key = ZARN_TRY(dir_path_key(dir, alg_));
      if (r.flat) batch.push(kDirType, r.content_key, r.value);
      batch.push(kDirType, std::move(dir_key), r.content_key);
      results.emplace(dir, std::move(r));
    }

    const DirResult& root = results.at("/");
    ZARN_TRY(engine_.store_batch_with_head(std::move(batch), root.content_key));
    std::uint64_t created = 0;
    for (const auto& [dir, r] : results) {
      ops_.state().dir_cache.insert(r.content_key, r.value);
      if (r.created) ++created;
    }
    // As on the single-file road, every directory the batch brings into being counts.
    if (created > 0) engine_.counters()->add(Counter::Directories, created);
    return {};
  }

 private:
  ChildEntry directory_child(std::string_view dir, core::Bytes content_key, std::uint64_t size) const {
    const std::uint64_t now = engine_.clock().now_ms();
    ChildEntry e;
    e.entry_type = kChildDirectory;
    e.hash = std::move(content_key);
    e.total_size = size;
    e.created_at = now;
    e.updated_at = now;
    e.name = std::string(leaf_name(dir));
    e.listed_at = now;
    e.reserved = 0;
    return e;
  }

  // The current listing of `dir`, or nullopt when it does not exist. A link
  // whose target is missing is an error: starting the directory over would
  // drop every child it had.
  core::Result<std::optional<StoredEntry>> read_listing(std::string_view dir) const {
    core::Bytes key = ZARN_TRY(dir_path_key(dir, alg_));
    auto resolved = ZARN_TRY(ops_.resolve_hard_link(key));
    if (resolved) return resolved;
    auto raw = ZARN_TRY(engine_.get_entry(key));
    if (!raw) return std::optional<StoredEntry>{};
    return core::fail(core::EngineError::corrupt(
        0, fmt::format("Listing of directory '{}' is unreadable: hard link target {} is missing", dir,
                       core::to_hex(raw->value))));
  }

  // Children replace those of the same name in place; new names go to the end.
  static void merge(std::vector<ChildEntry>& current, std::vector<ChildEntry> children) {
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < current.size(); ++i) index.emplace(current[i].name, i);
    for (ChildEntry& c : children) {
      auto it = index.find(c.name);
      if (it != index.end()) {
        current[it->second] = std::move(c);
      } else {
        index.emplace(c.name, current.size());
        current.push_back(std::move(c));
      }
    }
  }

  core::Result<DirResult> write_directory(std::string_view dir, std::vector<ChildEntry> children,
                                          storage::EntryBatch& batch) {
    std::optional<StoredEntry> listing = ZARN_TRY(read_listing(dir));
    DirResult r;
    if (listing && !listing->value.empty() && listing->value[0] < 2) {
      // The nodes land with the listings that name them.
      BTreeRoot root = ZARN_TRY(btree_insert_many(engine_, listing->value, children, H_, alg_, 0, batch));
      r.flat = false;
      r.content_key = std::move(root.key);
      r.value = std::move(root.bytes);
      return r;
    }

    std::vector<ChildEntry> current;
    if (!listing) {
      r.created = true;
    } else if (!listing->value.empty()) {
      current = ZARN_TRY(parse_child_entries(listing->value, H_, listing->header.entry_version));
    }
    const bool existed = listing.has_value();
    merge(current, std::move(children));
    // A directory that was empty or new takes the batch's children as one flat
    // listing; an existing one converts once it outgrows the flat limit.
    if (existed && current.size() > kMaxFlatChildren) {
      core::Bytes root_key = ZARN_TRY(btree_build(engine_, std::move(current), H_, alg_));
      std::optional<StoredEntry> root = ZARN_TRY(engine_.get_entry(root_key));
      if (!root) return core::fail(core::EngineError::not_found("B-tree root not found after conversion"));
      r.flat = false;
      r.content_key = std::move(root_key);
      r.value = std::move(root->value);
      return r;
    }
    r.value = ZARN_TRY(serialize_child_entries(current, H_));
    r.content_key = ZARN_TRY(dir_content_key(r.value, alg_));
    return r;
  }

  DirectoryOps& ops_;
  storage::StorageEngine& engine_;
  const std::size_t H_;
  const std::uint16_t alg_;
};

core::Result<CommitResult> commit_in_transaction(TreeHandle tree, const events::RequestContext& ctx,
                                                 const std::vector<CommitFile>& files,
                                                 const std::vector<std::optional<FileRecord>>* read_before) {
  DirectoryOps ops(tree);
  storage::StorageEngine& engine = tree.engine();
  const std::size_t H = ops.digest_length();
  const std::uint16_t alg = ops.hash_algorithm();

  // Every path first: a refused path fails the batch before any chunk is read.
  std::vector<CheckedFile> checked;
  checked.reserve(files.size());
  for (const CommitFile& f : files) {
    std::string p = normalize_path(f.path);
    if (p == "/") return core::fail(core::EngineError::invalid_input("Cannot store at root path"));
    if (is_system_path(p)) {
      return core::fail(core::EngineError::invalid_input(fmt::format(
          "Path '{}' is reserved for internal system data and cannot be written through this endpoint", f.path)));
    }
    ZARN_TRY(check_write_path(engine, p));
    if (f.content_type && !f.content_type->empty() && !is_valid_content_type(*f.content_type)) {
      return core::fail(core::EngineError::invalid_input(fmt::format("Invalid content type: {}", *f.content_type)));
    }
    checked.push_back(CheckedFile{std::move(p), {}, 0});
  }

  // Then every chunk: malformed texts fail at once, absent ones are gathered.
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (const std::string& text : files[i].chunks) {
      auto hash = decode_hex(text);
      if (!hash) {
        return core::fail(
            core::EngineError::invalid_input(fmt::format("Invalid hex chunk hash '{}': {}", text, hash.error())));
      }
      std::optional<std::uint64_t> length = ZARN_TRY(chunk_content_length(tree, *hash));
      if (!length) {
        missing.push_back(text);
        continue;
      }
      checked[i].total_size += *length;
      checked[i].chunks.push_back(std::move(*hash));
    }
  }
  if (!missing.empty()) {
    return core::fail(core::EngineError::invalid_input(
        fmt::format("Missing {} chunk(s): {}", missing.size(), fmt::join(missing, ", "))));
  }

  auto counters = engine.counters();
  std::vector<LinkedChild> written;
  storage::EntryBatch path_keys;
  std::unordered_map<std::string, FileRecord> in_batch;
  std::vector<EntryEvent> events;
  written.reserve(checked.size());
  events.reserve(checked.size());
  // Held from reading the previous versions to HEAD: no other tree writer can
  // slip a sibling into a directory between its read and its rewrite, and
  // concurrent writers of one path count it once.
  TreeWriterLock lock(tree.state().writer_mutex);
  // Before anything is written, so that a refused batch leaves no record behind.
  for (std::size_t i = 0; read_before && i < checked.size(); ++i) {
    std::optional<FileRecord> current;
    const core::Bytes path_key = ZARN_TRY(file_path_key(checked[i].path, alg));
    const std::optional<StoredEntry> entry = ZARN_TRY(engine.get_entry(path_key));
    if (entry) current = ZARN_TRY(FileRecord::deserialize(entry->value, H, entry->header.entry_version));
    // The same content already there (another pull brought it) loses nothing.
    const bool same_content = current && current->chunk_hashes == checked[i].chunks;
    if (current != (*read_before)[i] && !same_content) {
      return core::fail(
          core::EngineError::invalid_input(fmt::format("{} was written while it was committed", checked[i].path)));
    }
  }
  for (std::size_t i = 0; i < checked.size(); ++i) {
    CheckedFile& f = checked[i];
    const std::optional<std::string>& supplied = files[i].content_type;

    // The first chunk is only read when the supplied type does not decide.
    core::Bytes sniff;
    const bool supplied_decides = supplied && !supplied->empty() && *supplied != "application/octet-stream";
    if (!supplied_decides && !f.chunks.empty()) {
      std::optional<core::Bytes> first = ZARN_TRY(read_chunk_content(engine, f.chunks.front(), false));
      if (first) sniff = std::move(*first);
    }
    std::string ct = resolve_content_type(sniff, supplied);

    core::Bytes path_key = ZARN_TRY(file_path_key(f.path, alg));
    // A path given twice replaces its own earlier version of this batch,
    // whose path key is not written yet.
    std::optional<FileRecord> previous;
    if (auto earlier = in_batch.find(f.path); earlier != in_batch.end()) {
      previous = earlier->second;
    } else {
      const std::optional<StoredEntry> entry = ZARN_TRY(engine.get_entry(path_key));
      if (entry) previous = ZARN_TRY(FileRecord::deserialize(entry->value, H, entry->header.entry_version));
    }

    FileRecord record = FileRecord::make_new(f.path, ct, f.total_size, f.chunks, engine.clock().now_ms());
    if (previous) record.created_at = previous->created_at;
    core::Bytes bytes = ZARN_TRY(record.serialize(H));
    core::Bytes content_key = ZARN_TRY(file_content_key(bytes, alg));
    core::Bytes identity_key = ZARN_TRY(file_identity_key(f.path, record.content_type, record.chunk_hashes, alg));
    ZARN_TRY(engine.store_entry(kFileType, content_key, bytes, 0, 0));
    ZARN_TRY(engine.store_entry(kFileType, identity_key, bytes, 0, 0));
    // The path key lands with the listings and HEAD: a commit that fails
    // before them leaves no path naming a record no root reaches.
    path_keys.push(kFileType, std::move(path_key), std::move(bytes));
    in_batch.insert_or_assign(f.path, record);

    EntryEvent event;
    event.path = f.path;
    event.entry_type = "file";
    event.content_type = record.content_type;
    event.size = record.total_size;
    event.hash = record.chunk_hashes.empty() ? std::string() : core::to_hex(record.chunk_hashes.front());
    event.created_at = static_cast<std::int64_t>(record.created_at);
    event.updated_at = static_cast<std::int64_t>(record.updated_at);
    events.push_back(std::move(event));

    counters->add(Counter::Writes);
    if (previous) {
      counters->shift(Counter::LogicalData, previous->total_size, record.total_size);
    } else {
      counters->add(Counter::Files);
      counters->add(Counter::LogicalData, record.total_size);
    }
    ChildEntry child = file_child_entry(record, std::move(identity_key), engine.clock().now_ms());
    written.push_back(LinkedChild{f.path, std::move(child)});
  }

  DirectoryPhase phase(ops);
  ZARN_TRY(phase.run(written, std::move(path_keys)));
  lock.unlock();

  CommitResult result;
  result.committed = written.size();
  result.files.reserve(written.size());
  for (const CheckedFile& f : checked) result.files.push_back(CommittedFile{f.path, f.total_size});
  ctx.emit("entries_created", entries_payload(events));
  return result;
}

}  // namespace

std::expected<core::Bytes, std::string> decode_hex_text(std::string_view text) { return decode_hex(text); }

core::Status link_children(DirectoryOps& ops, const std::vector<LinkedChild>& children) {
  if (children.empty()) return {};
  DirectoryPhase phase(ops);
  return phase.run(children);
}

core::Result<CommitResult> commit_files(TreeHandle tree, const events::RequestContext& ctx,
                                        const std::vector<CommitFile>& files) {
  if (files.empty()) return core::fail(core::EngineError::invalid_input("No files provided for commit"));
  return with_group_commit(tree.engine(), [&]() -> core::Result<CommitResult> {
    TransactionGuard tx(tree.engine());
    return commit_in_transaction(tree, ctx, files, nullptr);
  });
}

core::Result<CommitResult> commit_files_over(TreeHandle tree, const events::RequestContext& ctx,
                                             const std::vector<CommitFile>& files,
                                             const std::vector<std::optional<FileRecord>>& read_before) {
  if (files.empty()) return core::fail(core::EngineError::invalid_input("No files provided for commit"));
  if (read_before.size() != files.size()) {
    return core::fail(core::EngineError::invalid_input("One version read per committed file is needed"));
  }
  return with_group_commit(tree.engine(), [&]() -> core::Result<CommitResult> {
    TransactionGuard tx(tree.engine());
    return commit_in_transaction(tree, ctx, files, &read_before);
  });
}

}  // namespace zarndb::tree
