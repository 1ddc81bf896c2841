// `probe`: looks inside a database file without changing it. The tail dump
// reads the file alone; every other view opens the engine once.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "zarndb-cli/commands/offline_commands.h"
#include "zarndb-cli/commands/offline_frame.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/file_record.h"
#include "zarndb-lib/engine/tree/file_stream.h"
#include "zarndb-lib/engine/tree/keys.h"
#include "zarndb-lib/engine/tree/paths.h"

namespace zarndb::cli {

namespace {

using Clock = std::chrono::steady_clock;
// Serves both as a directory to inspect and as the prefix by which diff_checkpoint keeps system
// files out of its extras.
constexpr std::string_view kSystemRoot = "/.zarndb-system";

// Fractional milliseconds on the steady clock, so a change of the system time during a measurement
// does not distort it.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// At most the first 8 bytes, which is 16 hex digits. The min keeps first() within range for
// shorter keys, such as an empty one.
std::string short_hex(core::ByteView key) { return core::to_hex(key.first(std::min<std::size_t>(8, key.size()))); }

std::string_view type_name(std::uint8_t type) {
  static constexpr std::string_view kNames[] = {"Chunk", "FileRecord", "DirectoryIndex", "DeletionRecord",
                                                "Snapshot", "Void", "Fork", "Symlink"};
  // Type codes start at 1 while the array starts at 0: type 3 reads kNames[2], "DirectoryIndex".
  // Types 0 and 9 fall outside the range and never index the array.
  return type >= 1 && type <= 8 ? kNames[type - 1] : std::string_view("Unknown");
}

// "{t} ({RFC 3339})", or the number alone when it is no date.
std::string timestamp_text(std::uint64_t t) {
  // The input counts milliseconds. For example, 1500 splits into 1 second and a remainder of 500,
  // and prints as "1500 (1970-01-01T00:00:01.500+00:00)".
  const auto seconds = static_cast<std::time_t>(t / 1000);
  std::tm tm{};
  // This condition also fills tm: gmtime_r runs only when the bound on the left holds, and the
  // formatting below depends on its result.
  if (t / 1000 > static_cast<std::uint64_t>(253402300799) || ::gmtime_r(&seconds, &tm) == nullptr)
    return std::to_string(t);
  // Whole seconds get no fraction. Otherwise it is padded to three digits, so a remainder of 5
  // becomes ".005" and not ".5".
  std::string fraction = t % 1000 == 0 ? "" : fmt::format(".{:03}", t % 1000);
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections. gmtime_r yields UTC,
  // which is why the offset can be a fixed +00:00.
  return fmt::format("{} ({:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00)", t, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

// An unsigned decimal with an optional leading "+", digits only, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Checked after the sign is removed, so a lone "+" is refused just like empty text.
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With n =
    // 1844674407370955161, the digit 5 passes and gives exactly UINT64_MAX, while the digit 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Prints the last n bytes as a hex dump using plain file reads, so it works without opening the
// engine. Each early return after a successful fopen closes the file first.
int tail_dump(const std::string& path, std::uint64_t n) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    err_line(fmt::format("open {}: {}", path, std::strerror(errno)));
    return 1;
  }
  std::error_code ec;
  const std::uint64_t length = std::filesystem::file_size(path, ec);
  if (ec) {
    std::fclose(f);
    err_line("metadata: " + ec.message());
    return 1;
  }
  // Clamped at the start of the file: with a length of 100, n = 64 starts at 36 and n = 200 starts
  // at 0. Unsigned subtraction would wrap without the test.
  const std::uint64_t start = length > n ? length - n : 0;
  if (::fseeko(f, static_cast<off_t>(start), SEEK_SET) != 0) {
    err_line(fmt::format("seek: {}", std::strerror(errno)));
    std::fclose(f);
    return 1;
  }
  // Never more than the file holds, whatever was asked for.
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min(n, length - start)));
  // The read may return less than buf holds. The header and the rows below therefore go by got,
  // not by the size of the buffer.
  const std::size_t got = std::fread(buf.data(), 1, buf.size(), f);
  std::fclose(f);
  out_line(fmt::format("=== wal-tail-bytes (last {} of {}, starting offset {}) ===", got, length, start));
  // Sixteen bytes a row, the last one possibly shorter: 40 bytes give rows 0 to 2, with 8 bytes in
  // row 2.
  for (std::size_t row = 0; row * 16 < got; ++row) {
    std::string hex, text;
    for (std::size_t i = row * 16; i < std::min(got, row * 16 + 16); ++i) {
      hex += fmt::format("{:02x} ", buf[i]);
      // Bytes outside printable ASCII become a dot, so control characters in the data cannot
      // disturb the terminal or the column.
      text += buf[i] >= 0x20 && buf[i] <= 0x7e ? static_cast<char>(buf[i]) : '.';
    }
    // The offset is the position in the file, not in the buffer. Sixteen bytes at three characters
    // each fill the 48 columns, and the padding keeps the text column aligned on a short last row.
    out_line(fmt::format("{:012x}  {:<48}  |{}|", start + 16 * row, hex, text));
  }
  return 0;
}

// The views that need an open engine, one public method for each. They write results and most
// lookup errors to standard output and carry on, so one unreadable record does not hide the rest.
// The object keeps references to the engine and to the arguments; the database and the ProbeArgs
// must both outlive it.
class Probe {
 public:
  // Members are initialised in the order of their declaration, and this list relies on it: alg_ is
  // read from engine_, and H_ is computed from alg_. Moving the declarations would break that
  // chain.
  Probe(const database::Database& db, const ProbeArgs& args)
      : engine_(db.engine()),
        ops_(db.tree()),
        args_(args),
        alg_(engine_.hash_algorithm()),
        H_(storage::hash_length(alg_)) {}

  int growth_stats() {
    const storage::EngineStats stats = engine_.stats();
    std::error_code ec;
    const std::uint64_t file_size = std::filesystem::file_size(args_.database, ec);
    const std::uint64_t wal_end = engine_.read_writer()->append_offset();
    // Signed on purpose, because the writer's offset can exceed the file size and the sign selects
    // the message below. A file of 4096 bytes with an append offset of 4000 gives a gap of 96.
    const std::int64_t gap = static_cast<std::int64_t>(file_size) - static_cast<std::int64_t>(wal_end);
    out_line("=== growth-stats ===");
    out_line(fmt::format("file size:           {} bytes ({:.2f} GiB)", file_size,
                         static_cast<double>(file_size) / 1073741824.0));
    out_line(fmt::format("wal end (writer):    {} bytes", wal_end));
    out_line(fmt::format("tail gap:            {} bytes ({})", gap,
                         gap == 0  ? "clean"
                         : gap > 0 ? "BYTES PAST FRONTIER — unrecovered tail"
                                   : "writer ahead of file (impossible?)"));
    out_line("");
    out_line(fmt::format("entries (total appended): {}", stats.entry_count));
    out_line(fmt::format("kv entries (live):        {}", stats.kv_entries));
    out_line(fmt::format("kv size bytes:            {}", stats.kv_size_bytes));
    out_line("");
    out_line("by type:");
    out_line(fmt::format("  file records:    {}", stats.file_record_count));
    out_line(fmt::format("  directories:     {}", stats.directory_count));
    out_line(fmt::format("  chunks:          {}", stats.chunk_count));
    out_line(fmt::format("  snapshots:       {}", stats.snapshot_count));
    out_line(fmt::format("  forks:           {}", stats.fork_count));
    out_line(fmt::format("  voids:           {}  ({} bytes)", stats.void_count, stats.void_space_bytes));
    out_line("");
    out_line(fmt::format("created_at: {}", stats.created_at));
    out_line(fmt::format("updated_at: {}", stats.updated_at));
    return 0;
  }

  // Lists the stored file records by scanning the key-value entries instead of walking
  // directories, so a file shows up even when no directory leads to it. The count printed first is
  // of entries, which can exceed the number of paths listed.
  void list_files() {
    const auto records = entries(kv::KvKind::FileRecord);
    out_line(fmt::format("FileRecord entries: {}", records.size()));
    std::unordered_set<std::string> seen;
    for (const auto& [key, value] : records) {
      // The entry is read again by its key because decoding needs the version from its header,
      // which the scan does not return. Entries that cannot be read are skipped without a line.
      auto entry = engine_.get_entry_including_deleted(key);
      if (!entry || !*entry) continue;
      const std::uint8_t version = (*entry)->header.entry_version;
      auto record = tree::FileRecord::deserialize((*entry)->value, H_, version);
      if (!record) {
        out_line(fmt::format("  [deser err: {} hash={} version={}]", record.error().message(), short_hex(key),
                             version));
        continue;
      }
      // One path can turn up under several keys. insert reports whether the path is new, so only
      // the first record met for it is printed, with that record's size.
      if (seen.insert(record->path).second) out_line(fmt::format("  {} ({}B)", record->path, record->total_size));
    }
  }

  void wal_dump() {
    // If the key cannot be derived, it stays empty. The hex is then blank and no directory with a
    // non-empty key gets the mark.
    const core::Bytes system_key = tree::dir_path_key(kSystemRoot, alg_).value_or(core::Bytes{});
    out_line(fmt::format("/.zarndb-system dir_key = {}", core::to_hex(system_key)));
    const auto dirs = entries(kv::KvKind::DirectoryIndex);
    out_line(fmt::format("DirectoryIndex entries (live KV): {}", dirs.size()));
    for (const auto& [key, value] : dirs) {
      // A value exactly as long as a hash is taken for a link to another entry, not for directory
      // content. With a hash length of 32, a value of 32 bytes prints as a link and one of 33 does
      // not.
      const std::string link =
          value.size() == H_ ? " hard-link → " + short_hex(value) : std::string();
      const std::string mark = std::ranges::equal(key, system_key) ? "  ← /.zarndb-system dir_key" : "";
      out_line(fmt::format("  {} len={}{}{}", short_hex(key), value.size(), link, mark));
    }
  }

  // Looks at the system directories in several independent ways: through directory listings, by
  // flag counts over the stored entries, by direct key lookups and by the raw directory entry.
  // Comparing the sections shows where these disagree, for instance a key record that is present
  // but not listed.
  void system_overview() {
    // Lists one directory and hands its children to the given printer. An error is printed in
    // place of the listing, and the sections after it still run.
    auto listing = [&](const std::string& dir, auto&& line) {
      auto children = ops_.list_directory(dir);
      if (!children) {
        out_line("  ERROR: " + children.error().message());
        return;
      }
      line(*children);
    };
    out_line("--- /.zarndb-system/ ---");
    listing(std::string(kSystemRoot), [](const std::vector<tree::ChildEntry>& children) {
      if (children.empty()) out_line("  (empty)");
      for (const auto& c : children) out_line(fmt::format("  {} (type={})", c.name, c.entry_type));
    });
    for (const char* dir : {"/.zarndb-system/api-keys", "/.zarndb-system/users"}) {
      out_line(fmt::format("--- {}/ ---", dir));
      listing(dir, [](const std::vector<tree::ChildEntry>& children) {
        for (const auto& c : children) out_line(fmt::format("  {} ({}b)", c.name, c.total_size));
      });
    }
    for (const char* dir : {"/.zarndb-system/snapshots", "/.zarndb-system/groups"}) {
      out_line(fmt::format("--- {}/ ---", dir));
      listing(dir, [](const std::vector<tree::ChildEntry>& children) {
        out_line(fmt::format("  count: {}", children.size()));
      });
    }
    out_line("--- FLAG_SYSTEM counts ---");
    for (auto [kind, label] : {std::pair{kv::KvKind::FileRecord, "FileRecords:    "},
                               std::pair{kv::KvKind::DirectoryIndex, "DirectoryIndex: "}}) {
      const auto all = entries(kind);
      std::size_t flagged = 0;
      for (const auto& [key, value] : all) {
        // The flag is in the entry header, so each entry has to be fetched. One that cannot be
        // read still counts in the total but never as flagged.
        auto entry = engine_.get_entry_including_deleted(key);
        if (entry && *entry && ((*entry)->header.flags & storage::kFlagSystem) != 0) ++flagged;
      }
      out_line(fmt::format("  {} {} of {} have FLAG_SYSTEM", label, flagged, all.size()));
    }
    out_line("--- Direct lookups ---");
    for (const char* id : {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000001",
                           "11111111-1111-4111-8111-111111111111", "ffffffff-ffff-4fff-bfff-ffffffffffff"}) {
      const std::string path = std::string("/.zarndb-system/api-keys/") + id;
      // Computes the key straight from the path and asks the engine for it, bypassing the
      // directory listing. A path whose key cannot be derived is shown as missing.
      auto key = tree::file_path_key(path, alg_);
      out_line(fmt::format("  {}: {}", path, key && engine_.has_entry(*key) ? "PRESENT" : "missing"));
    }
    const std::string keys_dir = "/.zarndb-system/api-keys";
    out_line(fmt::format("--- Raw dir entry at {} ---", keys_dir));
    auto dir_key = tree::dir_path_key(keys_dir, alg_);
    // Without a key there is nothing to look up, so an empty optional stands in and the check
    // below reports it as not found.
    auto entry = dir_key ? engine_.get_entry_including_deleted(*dir_key)
                         : core::Result<std::optional<storage::StoredEntry>>(std::nullopt);
    if (!entry || !*entry) {
      out_line("  not found");
      return;
    }
    out_line(fmt::format("  flags: {:#x}, value len: {}", (*entry)->header.flags, (*entry)->value.size()));
    // Same length rule as in wal_dump: a value of H_ bytes is the hash of the entry that holds the
    // content, so that entry is fetched to show its length.
    if ((*entry)->value.size() == H_) {
      out_line("  hard link → " + core::to_hex((*entry)->value));
      auto target = engine_.get_entry_including_deleted((*entry)->value);
      if (target && *target) out_line(fmt::format("  target len: {}", (*target)->value.size()));
    }
  }

  // Replays a checkpoint file and compares the paths it leaves with the stored ones. Returns 1 if
  // the file cannot be opened, 3 if a path is missing and 0 otherwise; extras alone do not change
  // the status.
  int diff_checkpoint(const std::string& file) {
    std::ifstream in(file);
    if (!in) {
      err_line(fmt::format("open checkpoint {}: {}", file, std::strerror(errno)));
      return 1;
    }
    // Holds the net result, so the order of lines matters: "+" then "-" for a path leaves it out,
    // and "-" then "+" leaves it in. The set is sorted, which also gives the missing paths a
    // stable order.
    std::set<std::string> intent;
    std::uint64_t lines = 0, added = 0, removed = 0;
    for (std::string line; std::getline(in, line);) {
      ++lines;
      // The size test comes first because index 1 is read next. The path is everything after the
      // tab, and lines of another form raise only the line count.
      if (line.size() > 1 && line[0] == '+' && line[1] == '\t') {
        intent.insert(line.substr(2));
        ++added;
      } else if (line.size() > 1 && line[0] == '-' && line[1] == '\t') {
        intent.erase(line.substr(2));
        ++removed;
      }
    }
    std::vector<std::string> missing;
    std::uint64_t present = 0;
    for (const std::string& path : intent) {
      // A path counts as present when an entry exists under its file key; the content is not read.
      // A path whose key cannot be derived counts as missing.
      auto key = tree::file_path_key(path, alg_);
      if (key && engine_.has_entry(*key)) ++present;
      else missing.push_back(path);
    }
    std::unordered_set<std::string> extras;
    for (const auto& [key, value] : entries(kv::KvKind::FileRecord)) {
      auto entry = engine_.get_entry_including_deleted(key);
      if (!entry || !*entry) continue;
      auto record = tree::FileRecord::deserialize((*entry)->value, H_, (*entry)->header.entry_version);
      // Records that do not decode are left out, as are expected paths and those starting with the
      // system prefix. The set keeps a path stored under several keys from being counted twice.
      if (!record || intent.contains(record->path) || record->path.starts_with(kSystemRoot)) continue;
      extras.insert(record->path);
    }
    out_line("=== diff-checkpoint ===");
    out_line("checkpoint:              " + file);
    out_line(fmt::format("lines parsed:            {}  (+: {}, -: {})", lines, added, removed));
    out_line(fmt::format("committed intent (net):  {}", intent.size()));
    out_line(fmt::format("present in db:           {}", present));
    out_line(fmt::format("MISSING from db:         {}  {}", missing.size(),
                         missing.empty() ? "" : "← SILENT DATA LOSS"));
    out_line(fmt::format("extras in db (not in checkpoint, non-system): {}", extras.size()));
    if (missing.empty()) return 0;
    out_line("");
    out_line("Missing paths (up to 30):");
    // Capped so that a large loss does not flood the terminal. With 45 missing paths, 30 are
    // printed and the next line says "(15 more)".
    for (std::size_t i = 0; i < missing.size() && i < 30; ++i) out_line("  " + missing[i]);
    if (missing.size() > 30) out_line(fmt::format("  ... ({} more)", missing.size() - 30));
    return 3;
  }

  // Follows one path through each layer that can hold it: both keys, the directory entry, the file
  // record, the parent's listing and the snapshots. An error at one layer is printed and the next
  // is still tried, since the point is to see where they disagree.
  void probe_path(const std::string& input, bool http) {
    std::string target;
    if (http) {
      auto [db_path, prefix, request, matched] = map_http_path(input, args_.route_prefix);
      out_line("=== HTTP path mapping ===");
      out_line("Request path:  " + request);
      out_line("Route prefix:  " + prefix);
      out_line("DB path:       " + db_path);
      out_line(std::string("Prefix match:  ") + (matched ? "yes" : "no"));
      if (!matched)
        out_line("WARNING: HTTP path did not start with route prefix; probing normalized request path as DB path.");
      target = db_path;
    } else {
      target = tree::normalize_path(input);
      out_line("=== Probe path ===");
      out_line("Input path:    " + input);
      out_line("DB path:       " + target);
    }
    // A path alone does not tell whether it names a file or a directory, so both keys are derived
    // and looked up. An underivable key becomes empty and is looked up as such.
    const core::Bytes dir_key = tree::dir_path_key(target, alg_).value_or(core::Bytes{});
    const core::Bytes file_key = tree::file_path_key(target, alg_).value_or(core::Bytes{});
    out_line("--- Path keys ---");
    out_line("dir path key:  " + kv_line(dir_key));
    out_line("file path key: " + kv_line(file_key));
    // The same key is read twice, first with deleted entries included and then live only. An entry
    // present in the first and missing in the second has been deleted.
    dir_entry(dir_key, true);
    dir_entry(dir_key, false);

    out_line("--- FileRecord ---");
    auto record = ops_.get_file_record(target);
    if (!record) {
      out_line("FileRecord: ERROR " + record.error().message());
    } else if (!*record) {
      out_line("FileRecord: MISSING");
    } else {
      const tree::FileRecord& r = **record;
      out_line("FileRecord: PRESENT");
      out_line("  path: " + r.path);
      out_line("  content_type: " + r.content_type.value_or("(none)"));
      out_line(fmt::format("  total_size: {}", r.total_size));
      out_line("  created_at: " + timestamp_text(r.created_at));
      out_line("  updated_at: " + timestamp_text(r.updated_at));
      out_line(fmt::format("  metadata_bytes: {}", r.metadata.size()));
      out_line(fmt::format("  chunk_count: {}", r.chunk_hashes.size()));
      if (args_.chunks) chunk_check(r.chunk_hashes);
    }
    // Does not depend on the record lookup above, so the read is tried even if the record was
    // missing, and its own error is printed.
    if (args_.read) verified_read(target);

    if (auto parent = tree::parent_path(target)) {
      out_line(fmt::format("--- Parent listing of {} ---", *parent));
      auto children = ops_.list_directory(*parent);
      if (!children) {
        out_line("  ERROR: " + children.error().message());
      } else {
        const std::string name(tree::file_name(target).value_or(""));
        bool found = false;
        for (const auto& c : *children) {
          // The loop runs on after a match, so if the listing held the same name twice, both
          // children would be shown with their hashes.
          if (c.name != name) continue;
          found = true;
          out_line(fmt::format("  ChildEntry: name={} type={} hash={}", c.name, c.entry_type, core::to_hex(c.hash)));
          // Tests whether the hash in the parent's listing still leads somewhere. The live lookup
          // and the one including deleted entries together tell a deleted target from one that is
          // not stored at all.
          auto live = engine_.get_entry(c.hash);
          if (!live) out_line("    ChildEntry.hash error: " + live.error().message());
          else if (!*live) out_line("    ChildEntry.hash NOT LIVE");
          else out_line(fmt::format("    ChildEntry.hash LIVE: flags={:#x}, len={}", (*live)->header.flags,
                                    (*live)->value.size()));
          auto any = engine_.get_entry_including_deleted(c.hash);
          if (!any) out_line("    ChildEntry.hash incl-del error: " + any.error().message());
          else if (!*any) out_line("    ChildEntry.hash NOT FOUND in incl-deleted either");
          else out_line(fmt::format("    ChildEntry.hash incl-deleted: flags={:#x}, len={}", (*any)->header.flags,
                                    (*any)->value.size()));
        }
        if (!found) out_line("  ChildEntry: MISSING");
      }
    }
    out_line("--- Raw snapshot KV records ---");
    auto snapshots = engine_.entries_by_type(static_cast<std::uint8_t>(kv::KvKind::Snapshot));
    if (!snapshots) {
      out_line("  ERROR: " + snapshots.error().message());
      return;
    }
    out_line(fmt::format("  count: {}", snapshots->size()));
    // Only the first five are listed; the count above gives the full number.
    for (std::size_t i = 0; i < snapshots->size() && i < 5; ++i)
      out_line(fmt::format("    snapshot hash={} ({}b)", short_hex((*snapshots)[i].first),
                           (*snapshots)[i].second.size()));
  }

 private:
  // Besides the path to probe, it carries the prefix and request in the cleaned-up form that was
  // actually compared, so the output can show why they matched or not.
  struct HttpMapping {
    std::string db_path, prefix, request;
    bool matched = false;
  };

  // Turns a request path into a database path by removing the route prefix. "/files/docs/a?x=1"
  // with the prefix "files/" compares "/files/docs/a" with "/files" and yields "/docs/a". Both get
  // a leading slash first, so either may be given without one.
  static HttpMapping map_http_path(const std::string& raw, const std::string& raw_prefix) {
    HttpMapping m;
    // Cuts off the query string. Without a "?", find returns npos and substr keeps the whole text.
    m.request = raw.substr(0, raw.find('?'));
    if (!m.request.starts_with('/')) m.request.insert(0, "/");
    m.prefix = raw_prefix.starts_with('/') ? raw_prefix : "/" + raw_prefix;
    while (!m.prefix.empty() && m.prefix.back() == '/') m.prefix.pop_back();
    // A prefix made only of slashes was stripped to nothing above and is restored to the root
    // here.
    if (m.prefix.empty()) m.prefix = "/";
    if (m.request == m.prefix) {
      m.db_path = "/";
      m.matched = true;
      return m;
    }
    // The slash is added to the prefix before comparing, so "/files" does not match
    // "/filesystem/a". A root prefix becomes empty first, or the comparison would look for "//".
    const std::string q = m.prefix == "/" ? "" : m.prefix;
    if (m.request.starts_with(q + "/")) {
      m.db_path = tree::normalize_path("/" + m.request.substr(q.size() + 1));
      m.matched = true;
      return m;
    }
    m.db_path = tree::normalize_path(m.request);
    return m;
  }

  // A failed scan becomes an empty list, so callers show a count of zero and need no error branch
  // of their own.
  std::vector<std::pair<core::Bytes, core::Bytes>> entries(kv::KvKind kind) {
    auto all = engine_.entries_by_type(static_cast<std::uint8_t>(kind));
    return all ? std::move(*all) : std::vector<std::pair<core::Bytes, core::Bytes>>{};
  }

  std::string kv_line(core::ByteView key) {
    auto e = engine_.kv_get(key);
    if (!e) return "MISSING hash=" + core::to_hex(key);
    // type_flags packs the kind and the flags into one value. Only the upper four bits are shown
    // as flags, and the 0x10 bit among them is printed as pending.
    const std::uint8_t flags = e->type_flags & 0xF0;
    return fmt::format("PRESENT hash={} type={} flags={:#04x} offset={} len={} pending={} deleted={}",
                       core::to_hex(key), e->type_flags & kv::kKindMask, flags, e->offset, e->total_length,
                       (e->type_flags & 0x10) != 0, (e->type_flags & kv::kDeletedFlag) != 0);
  }

  // Prints a directory entry and, if it is a link, its target. The same lookup mode serves both
  // steps, so the live pass shows whether the entry and its target are both still live.
  void dir_entry(const core::Bytes& key, bool including_deleted) {
    const std::string label = including_deleted ? "Dir entry (incl deleted): " : "Dir entry (LIVE): ";
    auto read = [&](core::ByteView k) {
      return including_deleted ? engine_.get_entry_including_deleted(k) : engine_.get_entry(k);
    };
    auto entry = read(key);
    if (!entry) {
      out_line(label + "ERROR " + entry.error().message());
      return;
    }
    if (!*entry) {
      out_line(label + "MISSING");
      return;
    }
    out_line(fmt::format("{}flags={:#x}, type={}, value len={}", label, (*entry)->header.flags,
                         type_name((*entry)->header.entry_type), (*entry)->value.size()));
    if ((*entry)->value.size() != H_) return;
    out_line("  hard-link: " + core::to_hex((*entry)->value));
    auto target = read((*entry)->value);
    if (!target) out_line("  target lookup error: " + target.error().message());
    else if (!*target)
      out_line(including_deleted ? "  target MISSING (dangling hard-link)"
                                 : "  target MISSING from LIVE (would 404 in list_directory)");
    else
      out_line(fmt::format("{}{}", including_deleted ? "  target len: " : "  target LIVE len: ", (*target)->value.size()));
  }

  void chunk_check(const std::vector<core::Bytes>& chunks) {
    out_line("--- Chunks ---");
    if (chunks.empty()) {
      out_line("  (no chunks)");
      return;
    }
    const auto start = Clock::now();
    std::uint64_t kv_missing = 0, verified = 0, verified_bytes = 0;
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (!engine_.kv_get(chunks[i])) ++kv_missing;
      const auto t = Clock::now();
      // Each chunk gets a stream of its own. A single stream over the whole list would end at the
      // first bad chunk, while this way the loop goes on and collects the failures.
      tree::FileStream one(engine_, {chunks[i]}, false);
      auto chunk = one.next_chunk();
      const double ms = ms_since(t);
      std::string outcome;
      if (chunk && *chunk) {
        ++verified;
        verified_bytes += (*chunk)->size();
        outcome = fmt::format("verified_bytes={}", (*chunk)->size());
      } else {
        // Two kinds of failure land here: an error, which has a message, and a stream that ended
        // without giving a chunk, which needs a text of its own.
        const std::string why = chunk ? "chunk stream ended" : chunk.error().message();
        failures.push_back(fmt::format("chunk[{}] {}", i, why));
        outcome = "verify_error=" + why;
      }
      // Only the printing is limited to 20 chunks. Later ones are still read and counted, so the
      // summary covers the whole file.
      if (i < 20) out_line(fmt::format("  chunk[{}]: {} {} verify_ms={:.3f}", i, kv_line(chunks[i]), outcome, ms));
    }
    if (chunks.size() > 20) out_line(fmt::format("  ... {} more chunks omitted from per-chunk output", chunks.size() - 20));
    out_line(fmt::format("  chunk summary: total={} kv_missing={} verified_ok={} verified_bytes={} errors={} "
                         "elapsed_ms={:.3f}",
                         chunks.size(), kv_missing, verified, verified_bytes, failures.size(), ms_since(start)));
    for (std::size_t i = 0; i < failures.size() && i < 10; ++i) out_line("    verify error: " + failures[i]);
    if (failures.size() > 10) out_line(fmt::format("    ... {} more verify errors", failures.size() - 10));
  }

  // Reads the whole file through the normal file stream and keeps only counts, holding one chunk
  // at a time. On an error it reports how far it got, which locates the failure.
  void verified_read(const std::string& target) {
    out_line("--- Verified read ---");
    const auto start = Clock::now();
    auto stream = ops_.open_file_stream(target);
    if (!stream) {
      out_line(fmt::format("verified stream read: ERROR {} elapsed_ms={:.3f}", stream.error().message(),
                           ms_since(start)));
      return;
    }
    std::uint64_t chunks = 0, bytes = 0;
    for (;;) {
      auto chunk = stream->next_chunk();
      if (!chunk) {
        out_line(fmt::format("verified stream read: ERROR after_chunks={} bytes={} error={} elapsed_ms={:.3f}", chunks,
                             bytes, chunk.error().message(), ms_since(start)));
        return;
      }
      // An empty optional marks the regular end of the stream, as opposed to an error, which was
      // handled above.
      if (!*chunk) break;
      ++chunks;
      bytes += (*chunk)->size();
    }
    const double ms = ms_since(start);
    // Mebibytes per second: 10485760 bytes in 500 ms are 10 MiB in 0.5 s, so 20. The test avoids
    // dividing by zero when no time was measured.
    const double mib_s = ms > 0 ? static_cast<double>(bytes) / 1048576.0 / (ms / 1000.0) : 0.0;
    out_line(fmt::format("verified stream read: OK bytes={} chunks={}/{} elapsed_ms={:.3f} throughput_mib_s={:.3f}",
                         bytes, chunks, stream->chunk_count(), ms, mib_s));
  }

  storage::StorageEngine& engine_;
  tree::DirectoryOps ops_;
  const ProbeArgs& args_;
  const std::uint16_t alg_;
  const std::size_t H_;
};

}  // namespace

// Picks one view, and the order of the tests decides when several are requested. The tail dump
// comes first because it must not need an engine that opens. Options are also recognised as text
// in the path argument. Returns 1 for a failed open and 2 for a bad number; otherwise the view
// decides.
int run_probe_command(const ProbeArgs& args) {
  if (args.wal_tail_bytes) return tail_dump(args.database, *args.wal_tail_bytes);
  constexpr std::string_view kTailOption = "--wal-tail-bytes=";
  if (args.path && args.path->size() >= kTailOption.size() && args.path->starts_with(kTailOption)) {
    const std::string rest = args.path->substr(kTailOption.size());
    // The value may carry a leading "+", but an empty one, a sign "-" or a number too large ends
    // here with status 2, before the file is touched.
    auto n = parse_unsigned(rest);
    if (!n) {
      err_line("--wal-tail-bytes requires a usize, got: " + rest);
      return 2;
    }
    return tail_dump(args.database, *n);
  }

  database::OpenOptions options;
  options.prepare_tree = false;  // seen exactly as it is
  auto opened = database::Database::open(args.database, options);
  if (!opened) {
    err_line("Open failed: " + opened.error().error.message());
    return 1;
  }
  // Declared after opened, so it is destroyed first and its reference to the engine stays valid
  // throughout.
  Probe probe(**opened, args);
  const std::string path = args.path.value_or("");
  if (args.growth_stats || path == "--growth-stats") return probe.growth_stats();
  if (args.diff_checkpoint) return probe.diff_checkpoint(*args.diff_checkpoint);
  constexpr std::string_view kCheckpointOption = "--diff-checkpoint=";
  // A path argument takes precedence over http_path. Text that matches none of the known options
  // is probed as a database path, so a mistyped option ends up there too.
  if (args.path) {
    if (path.size() >= kCheckpointOption.size() && path.starts_with(kCheckpointOption))
      return probe.diff_checkpoint(path.substr(kCheckpointOption.size()));
    if (args.list_files || path == "--list-files") probe.list_files();
    else if (args.wal_dump || path == "--wal-dump") probe.wal_dump();
    else probe.probe_path(path, false);
    return 0;
  }
  // Without a path argument the flags decide, and with no view requested the system overview is
  // the default.
  if (args.list_files) probe.list_files();
  else if (args.wal_dump) probe.wal_dump();
  else if (args.http_path) probe.probe_path(*args.http_path, true);
  else probe.system_overview();
  return 0;
}

}  // namespace zarndb::cli
