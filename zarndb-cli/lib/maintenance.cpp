/*
 * Answers nine maintenance commands with a one-line error on stderr and the return value 1,
 * through one shared helper. The parsed options are left unnamed and unread, so no combination of
 * them changes the result.
 */
#include "zarndb-cli/lib/maintenance.h"

#include <cstdio>
#include <string_view>

namespace zarndb::cli {

namespace {

int not_available(std::string_view command) {
  // The view carries its own length and need not end in a zero byte, so the length is passed as
  // the precision, which printf requires to be an int.
  std::fprintf(stderr, "Error: %.*s is not available yet\n", static_cast<int>(command.size()), command.data());
  return 1;
}

}  // namespace

int run_stress_command(const StressArgs&) { return not_available("stress"); }
int run_emergency_reset_command(const EmergencyResetArgs&) { return not_available("emergency-reset"); }
int run_export_command(const ExportArgs&) { return not_available("export"); }
int run_diff_command(const DiffArgs&) { return not_available("diff"); }
int run_import_command(const ImportArgs&) { return not_available("import"); }
int run_promote_command(const PromoteArgs&) { return not_available("promote"); }
int run_verify_command(const VerifyArgs&) { return not_available("verify"); }
int run_gc_command(const GcArgs&) { return not_available("gc"); }
int run_probe_command(const ProbeArgs&) { return not_available("probe"); }

}  // namespace zarndb::cli
