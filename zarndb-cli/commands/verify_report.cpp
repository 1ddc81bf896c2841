/*
 * Renders one IntegrityReport as console text and judges it. integrity_report_text builds the
 * whole report section by section, report_has_issues reduces the same fields to a yes or no, and
 * issue_explanations adds sentences for kinds of damage that were found. All three only read the
 * report and keep no state, so they can be called in any order. The text functions return strings
 * instead of printing, and their lines are built through add, which ends each with a newline.
 */
#include "zarndb-cli/commands/verify_report.h"

#include <fmt/format.h>

#include "zarndb-cli/lib/byte_size.h"

namespace zarndb::cli {

namespace {

void add(std::string& out, const std::string& line) {
  out += line;
  out += '\n';
}

// Pads the label to 20 columns on the left and the number to 8 on the right, so the figures line
// up across sections. The widths are minimums: a longer label or number is not cut but pushes the
// line out.
void count(std::string& out, std::string_view label, std::uint64_t n) {
  add(out, fmt::format("  {:<20}{:>8}", label, n));
}

}  // namespace

std::string integrity_report_text(const storage::IntegrityReport& r) {
  std::string out;
  add(out, "Database: " + r.path);
  add(out, "File size: " + format_byte_size(r.file_size));
  add(out, "Hash algorithm: " + r.hash_algorithm);
  add(out, "");
  add(out, "Entry Summary:");
  count(out, "Total entries:", r.total_entries);
  count(out, "Chunks:", r.chunk_entries);
  count(out, "File records:", r.file_record_entries);
  count(out, "Directory indexes:", r.directory_index_entries);
  count(out, "Symlinks:", r.symlink_entries);
  count(out, "Snapshots:", r.snapshot_entries);
  count(out, "Deletion records:", r.deletion_record_entries);
  count(out, "Forks:", r.fork_entries);
  // Repeats the widths used by count, because this line carries a byte size after the number.
  // Change both together or the voids row falls out of the column.
  add(out, fmt::format("  {:<20}{:>8}  ({})", "Voids:", r.void_entries, format_byte_size(r.void_bytes)));
  add(out, "");
  add(out, "Integrity:");
  count(out, "Valid:", r.valid_entries);
  count(out, "Corrupt hash:", r.corrupt_hash_entries);
  count(out, "Corrupt header:", r.corrupt_header_entries);
  // Each pair holds the offset first and the length second, while the line prints them the other
  // way round. No line appears when nothing was skipped.
  for (const auto& [offset, length] : r.skipped_regions)
    add(out, fmt::format("  Skipped region:     {} bytes at offset {}", length, offset));
  add(out, "");
  add(out, "Storage:");
  add(out, "  Logical data:  " + format_byte_size(r.logical_bytes));
  add(out, "  Chunk data:    " + format_byte_size(r.chunk_bytes));
  add(out, "  Dedup savings: " + format_byte_size(r.dedup_savings));
  add(out, "  Void space:    " + format_byte_size(r.void_bytes));
  add(out, "");
  add(out, "Directory Consistency:");
  count(out, "Directories:", r.directories_checked);
  count(out, "Missing children:", r.missing_children.size());
  for (const auto& item : r.missing_children) add(out, "    - " + item);
  count(out, "Unlisted files:", r.unlisted_files.size());
  for (const auto& item : r.unlisted_files) add(out, "    - " + item);
  add(out, "");
  add(out, "KV Index:");
  count(out, "KV entries:", r.kv_entries);
  count(out, "Stale entries:", r.stale_entries);
  count(out, "Missing entries:", r.missing_entries);
  add(out, "");
  add(out, "Snapshot Integrity:");
  count(out, "Snapshots checked:", r.snapshots_checked);
  count(out, "Broken snapshots:", r.broken_snapshots.size());
  for (const auto& item : r.broken_snapshots) add(out, "    - " + item);
  add(out, "");
  if (!r.stale_dir_keys.empty()) {
    add(out, fmt::format("Stale dir_key entries ({} found — typically caused by snapshot_restore + GC):",
                         r.stale_dir_keys.size()));
    constexpr std::size_t kShown = 10;
    // Shows at most kShown keys, and the line after it accounts for the rest: 13 keys give ten
    // lines and "... and 3 more", while exactly 10 give ten lines and no remainder.
    for (std::size_t i = 0; i < r.stale_dir_keys.size() && i < kShown; ++i) add(out, "  - " + r.stale_dir_keys[i]);
    if (r.stale_dir_keys.size() > kShown) add(out, fmt::format("  ... and {} more", r.stale_dir_keys.size() - kShown));
    add(out, "");
  }
  if (!r.repairs.empty()) {
    add(out, "Repairs:");
    for (const auto& item : r.repairs) add(out, "  + " + item);
    add(out, "");
  }
  return out;
}

// Any single nonzero count or nonempty list is enough. Voids and repairs appear in the report but
// do not count as issues here.
bool report_has_issues(const storage::IntegrityReport& r) {
  return r.corrupt_header_entries != 0 || r.corrupt_hash_entries != 0 || !r.missing_children.empty() ||
         !r.unlisted_files.empty() || r.stale_entries != 0 || r.missing_entries != 0 ||
         !r.broken_snapshots.empty() || !r.stale_dir_keys.empty();
}

// Each nonzero problem adds its own paragraph, so several can follow one another. Unlisted files
// and stale dir_key entries count in report_has_issues but have no paragraph here, so the result
// can be empty for a report that has issues.
std::string issue_explanations(const storage::IntegrityReport& r) {
  std::string out;
  if (r.missing_entries != 0) {
    add(out, fmt::format("  KV index is incomplete ({} entries missing from index).", r.missing_entries));
    add(out, "  The data is in the WAL but the index doesn't point to it.");
    add(out, "  Repair will rebuild the KV index from the WAL.");
  }
  if (r.stale_entries != 0) {
    add(out, fmt::format("  KV index has {} stale entries pointing to outdated data.", r.stale_entries));
    add(out, "  Repair will rebuild the KV index from the WAL.");
  }
  if (r.corrupt_hash_entries != 0) {
    add(out, fmt::format("  {} entries have corrupt content (hash mismatch).", r.corrupt_hash_entries));
    add(out, "  These entries may have been damaged by disk errors.");
  }
  if (r.corrupt_header_entries != 0) {
    add(out, fmt::format("  {} entries have corrupt headers.", r.corrupt_header_entries));
    add(out, "  These entries are unreadable and will be skipped.");
  }
  if (!r.missing_children.empty())
    add(out, fmt::format("  {} files are listed in directories but can't be read.", r.missing_children.size()));
  if (!r.broken_snapshots.empty()) {
    add(out, fmt::format("  {} snapshots reference data that no longer exists.", r.broken_snapshots.size()));
    add(out, "  This is typically caused by GC sweeping entries that snapshots");
    add(out, "  still reference (a bug fixed in this version). The snapshot");
    add(out, "  metadata is intact but the file data it points to is gone.");
  }
  return out;
}

}  // namespace zarndb::cli
