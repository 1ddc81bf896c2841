#pragma once
// The console form of an integrity report, and whether it has issues.

#include <string>

#include "zarndb-lib/engine/storage/integrity.h"

namespace zarndb::cli {

// Every section, each ended by a blank line; the stale dir_key and repairs
// sections only when they list anything.
std::string integrity_report_text(const storage::IntegrityReport& report);

// Corrupt entries, missing children, unlisted files, stale or missing index
// entries, broken snapshots or stale dir_key entries.
bool report_has_issues(const storage::IntegrityReport& report);

// The explanation lines printed after "Status: ISSUES FOUND" of a check.
std::string issue_explanations(const storage::IntegrityReport& report);

}  // namespace zarndb::cli
