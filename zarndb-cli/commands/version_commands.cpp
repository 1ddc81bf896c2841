// export, import, diff, promote and gc: option checks, the calls into the
// versions layer, and the console text of their results and failures.

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "zarndb-cli/commands/offline_commands.h"
#include "zarndb-cli/commands/offline_frame.h"
#include "zarndb-cli/lib/byte_size.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/tree/batch_commit.h"
#include "zarndb-lib/engine/versions/export.h"
#include "zarndb-lib/engine/versions/gc.h"
#include "zarndb-lib/engine/versions/import.h"
#include "zarndb-lib/engine/versions/patch.h"
#include "zarndb-lib/engine/versions/version_manager.h"

namespace zarndb::cli {

namespace {

// Returns the exit code 1 along with printing the line, so a command can stop with "return
// fail(...)" in one statement.
int fail(std::string_view line) {
  err_line(line);
  return 1;
}

void print_summary(const std::string& summary) {
  out_line("");
  out_line(summary);
  out_line("");
}

// Whether every name is a snapshot of the database.
core::Result<bool> snapshots_exist(const storage::StorageEngine& engine, const std::string& from,
                                   const std::optional<std::string>& to) {
  // The records are read once and then searched for both names. Without a second name only the
  // first has to exist. One name paired with one hash gives false, and run_diff_command then takes
  // both texts as hashes.
  std::vector<versions::SnapshotInfo> records = ZARN_TRY(versions::read_snapshot_records(engine));
  auto known = [&](const std::string& name) {
    for (const auto& r : records)
      if (r.name == name) return true;
    return false;
  };
  return known(from) && (!to || known(*to));
}

// Both texts are decoded before write_patch is called, so a malformed hash is reported with the
// side it belongs to and no patch is begun.
core::Result<versions::PatchResult> diff_by_hash(storage::StorageEngine& engine, const DiffArgs& args) {
  auto from = tree::decode_hex_text(args.from);
  if (!from) return core::fail(core::EngineError::invalid_input("Invalid 'from' hash: " + from.error()));
  core::Bytes to;
  if (args.to) {
    auto decoded = tree::decode_hex_text(*args.to);
    if (!decoded) return core::fail(core::EngineError::invalid_input("Invalid 'to' hash: " + decoded.error()));
    to = std::move(*decoded);
  } else {
    // Without a target the patch runs up to the current HEAD, matching the "To: HEAD" line that
    // run_diff_command prints.
    to = engine.head_hash();
  }
  return versions::write_patch(engine, *from, to, args.output);
}

}  // namespace

// A dry run gets a single line, since nothing was collected. A real run gets the full table, where
// the cast to double keeps the fraction: 1534 ms prints as "1.5s", not "1s".
std::string gc_report_text(const versions::GcResult& r) {
  if (r.dry_run)
    return fmt::format("[DRY RUN] Would collect {} garbage entries ({})\n", r.garbage_entries,
                       format_byte_size(r.reclaimed_bytes));
  return fmt::format(
      "Versions scanned: {}\nLive entries:     {}\nGarbage entries:  {}\nReclaimed:        {}\n"
      "Duration:         {:.1f}s\n",
      r.versions_scanned, r.live_entries, r.garbage_entries, format_byte_size(r.reclaimed_bytes),
      static_cast<double>(r.duration_ms) / 1000.0);
}

// Checks the output name, clears a leftover temporary file, opens the database, settles from the
// root key how much may be exported, and only then picks what to export. Every failure leaves
// through fail with exit code 1.
int run_export_command(const ExportArgs& args) {
  out_line("ZarnDB Export");
  out_line("Source: " + args.database);
  out_line("Output: " + args.output);
  // Refusing an existing output comes before any other work, so an earlier export under that name
  // is never touched.
  if (path_exists(args.output))
    return fail(fmt::format("Error: output file '{}' already exists. Remove it first or choose a different name.",
                            args.output));
  // This has to be built with the same suffix the export uses, because the name serves twice: to
  // clear what an interrupted run left behind, and to clean up after a failed export below.
  const std::string temp = args.output + std::string(versions::kTempSuffix);
  if (path_exists(temp)) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    if (ec)
      return fail(
          fmt::format("Error: failed to remove stale '{}': {}. Remove it manually and retry.", temp, ec.message()));
  }
  auto db = open_existing(args.database);
  if (!db) return fail("Error opening source database: " + db.error());
  storage::StorageEngine& engine = (*db)->engine();

  bool full = false;
  // The key only widens the export. Without one the command goes on with user data, but a key that
  // is given and does not match stops it, so nobody mistakes a partial export for a full backup.
  if (!args.root_key) {
    err_line("Note: no root key provided — exporting user data only (no system entries, no snapshots).");
    err_line("      Provide --root-key <key> or set ZARNDB_ROOT_KEY for a full backup.");
  } else {
    auto root = is_live_root_key((*db)->tree(), *args.root_key);
    if (!root) return fail("Error validating root key: " + root.error());
    if (!*root) return fail("Error: provided key is not a valid root key for this database.");
    out_line("Root key validated — full backup mode (includes system data and all snapshots).");
    full = true;
  }

  core::Result<versions::ExportResult> result;
  // The order of the branches sets the precedence: a hash wins over a snapshot name when both are
  // given, and the whole database is exported only when neither is given and the root key was
  // accepted.
  if (args.hash) {
    auto hash = tree::decode_hex_text(*args.hash);
    if (!hash) return fail(fmt::format("Error: invalid hash '{}': {}", *args.hash, hash.error()));
    out_line("Exporting hash: " + *args.hash);
    result = versions::export_version(engine, *hash, args.output, full);
  } else if (args.snapshot) {
    out_line("Exporting snapshot: " + *args.snapshot);
    result = versions::export_snapshot(engine, args.snapshot, args.output, full);
  } else if (full) {
    out_line("Exporting full database (HEAD + all snapshots + system data)");
    result = versions::export_full(engine, args.output, true);
  } else {
    out_line("Exporting HEAD (user data only)");
    // Passing no snapshot name selects HEAD. The last argument can be a plain false because the
    // branch before has already taken the full case.
    result = versions::export_snapshot(engine, std::nullopt, args.output, false);
  }
  // The export writes under the temporary name and renames it itself; a
  // failure leaves neither name behind.
  if (!result) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return fail("Export failed: " + result.error().message());
  }
  print_summary(result->to_string());
  return 0;
}

int run_import_command(const ImportArgs& args) {
  out_line("ZarnDB Import");
  out_line("Target: " + args.database);
  out_line("File: " + args.file);
  // Only the success of stat matters here; its fields are not used. Any failure of the call, not
  // just an absent file, is reported as "not found".
  if (struct stat st{}; ::stat(args.file.c_str(), &st) != 0)
    return fail(fmt::format("Error: backup file '{}' not found.", args.file));
  bool has_system = false;
  {
    // The backup is opened in a block of its own, so this handle is destroyed before the target is
    // opened and before import_backup_cli receives the same file name. Only the has_system flag
    // outlives the block.
    auto backup = storage::StorageEngine::open_allowing_patch(args.file);
    if (!backup) return fail("Error inspecting backup file: " + backup.error().message());
    has_system = versions::backup_has_system_data(**backup);
  }
  auto db = open_existing(args.database);
  if (!db) return fail("Error opening target database: " + db.error());

  bool include_system = false;
  // Two facts decide the case: whether the backup holds system data and whether a key was given.
  // Only when both are true is the key checked and include_system possibly set. One without the
  // other prints a note and imports user data only; neither does so silently.
  if (!has_system && args.root_key) {
    out_line("Note: root key provided but backup contains no system data — proceeding with user-data-only import.");
  } else if (has_system && !args.root_key) {
    err_line("Note: backup contains system data (users, groups, snapshots), but no root key provided.");
    err_line("      System data will be SKIPPED. Provide --root-key <target-key> or set ZARNDB_ROOT_KEY to import.");
  } else if (has_system) {
    // The key is checked against the target database, not the backup, so a key that was valid only
    // where the backup was made is refused.
    auto root = is_live_root_key((*db)->tree(), *args.root_key);
    if (!root) return fail("Error validating root key against target: " + root.error());
    if (!*root) {
      err_line("Error: backup contains system data, but provided key is not the root key for the target database.");
      return fail("       Use the TARGET database's bootstrap key (shown when the target was first created).");
    }
    out_line("Root key validated against target — system data will be imported.");
    include_system = true;
  }
  auto result = versions::import_backup_cli(events::RequestContext::system(), (*db)->tree(), args.file, args.force,
                                            args.promote, include_system);
  if (!result) return fail("Import failed: " + result.error().message());
  print_summary(result->to_string());
  return 0;
}

int run_diff_command(const DiffArgs& args) {
  out_line("ZarnDB Diff");
  out_line("Source: " + args.database);
  out_line("Output: " + args.output);
  out_line("From: " + args.from);
  out_line("To: " + args.to.value_or("HEAD"));
  // This check also protects the cleanup further down: since the output did not exist when the
  // command began, removing it after a failure does not delete an older patch.
  if (path_exists(args.output)) return fail(fmt::format("Error: output file '{}' already exists.", args.output));
  auto db = open_existing(args.database);
  if (!db) return fail("Error opening database: " + db.error());
  storage::StorageEngine& engine = (*db)->engine();

  // By snapshot names when they name snapshots; otherwise the texts are hashes.
  auto named = snapshots_exist(engine, args.from, args.to);
  if (!named) return fail("Diff failed: " + named.error().message());
  auto result = *named ? versions::diff_versions(engine, args.from, args.to, args.output) : diff_by_hash(engine, args);
  if (!result) {
    std::error_code ec;
    // The error code is ignored on purpose of the outcome: a failure such as an invalid hash may
    // come before anything was written, and the original error is the one worth reporting.
    std::filesystem::remove(args.output, ec);
    return fail("Diff failed: " + result.error().message());
  }
  print_summary(result->to_string());
  return 0;
}

int run_promote_command(const PromoteArgs& args) {
  out_line("ZarnDB Promote");
  out_line("Database: " + args.database);
  out_line("Hash: " + args.hash);
  // Decoding comes before opening, so a mistyped hash is reported without touching the database.
  auto hash = tree::decode_hex_text(args.hash);
  if (!hash) return fail(fmt::format("Error: invalid hash '{}': {}", args.hash, hash.error()));
  auto db = open_existing(args.database);
  if (!db) return fail("Error opening database: " + db.error());
  storage::StorageEngine& engine = (*db)->engine();

  // There are three outcomes: the lookup itself fails, it works but finds nothing, or it yields an
  // entry. The first two get separate messages.
  auto entry = engine.get_entry(*hash);
  if (!entry) return fail("Error checking hash: " + entry.error().message());
  if (!*entry) return fail(fmt::format("Error: version hash {} not found in database.", args.hash));
  // HEAD names a root directory listing; any other entry would leave the
  // database without a readable tree.
  const std::uint8_t type = (*entry)->header.entry_type;
  if (type != static_cast<std::uint8_t>(storage::EntryType::DirectoryIndex))
    return fail(fmt::format("Error: hash {} is not a version (entry type {}).", args.hash, type));
  // Moving HEAD is the only write in this command and comes last, after the entry is known to
  // exist and to be a directory index.
  if (auto set = engine.set_head_hash(*hash); !set) return fail("Promote failed: " + set.error().message());
  out_line("HEAD promoted to " + args.hash);
  return 0;
}

int run_gc_command(const GcArgs& args) {
  out_line(args.dry_run ? "ZarnDB Garbage Collection [DRY RUN]" : "ZarnDB Garbage Collection");
  out_line("Database: " + args.database);
  out_line("");
  auto db = open_existing(args.database);
  if (!db) return fail("Error opening database: " + db.error());
  auto result = versions::run_gc((*db)->tree(), events::RequestContext::system(), args.dry_run);
  if (!result) return fail("GC failed: " + result.error().message());
  const std::string text = gc_report_text(*result);
  // gc_report_text ends its own lines, so the text is written as it is, with its length given
  // explicitly.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace zarndb::cli
