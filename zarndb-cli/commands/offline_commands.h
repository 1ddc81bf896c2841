#pragma once
// The load and offline maintenance commands. Each runs to its end, prints
// its own output and errors, and returns the exit status of the process
// (0 done, 1 failed; verify 2 for a report with issues, probe 2 and 3).
//
// root_key of export and import already holds ZARNDB_ROOT_KEY when the option
// was absent (the parser reads it), and api_key of stress ZARNDB_API_KEY.

#include <string>

#include "zarndb-cli/lib/args.h"
#include "zarndb-lib/engine/versions/gc.h"

namespace zarndb::cli {

[[nodiscard]] int run_stress_command(const StressArgs& args);
[[nodiscard]] int run_emergency_reset_command(const EmergencyResetArgs& args);
[[nodiscard]] int run_export_command(const ExportArgs& args);
[[nodiscard]] int run_diff_command(const DiffArgs& args);
[[nodiscard]] int run_import_command(const ImportArgs& args);
[[nodiscard]] int run_promote_command(const PromoteArgs& args);
[[nodiscard]] int run_verify_command(const VerifyArgs& args);
[[nodiscard]] int run_gc_command(const GcArgs& args);
[[nodiscard]] int run_probe_command(const ProbeArgs& args);

// The lines gc prints after its header: one for a dry run, five otherwise.
std::string gc_report_text(const versions::GcResult& result);

}  // namespace zarndb::cli
