// The zarndb executable: parses the command line and runs one subcommand.
// Everything a subcommand cannot complete comes back here as an exit status.
#include <cstdio>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "zarndb-cli/commands/offline_commands.h"
#include "zarndb-cli/commands/start.h"
#include "zarndb-cli/lib/args.h"
#include "zarndb-cli/lib/config.h"

namespace {

using namespace zarndb::cli;

// Visits the command variant with one generic lambda, and the value returned by the handler of the
// held type becomes the exit status. Since the branches are if constexpr, each handler is compiled
// only against its own argument type.
int run(const Command& command) {
  return std::visit(
      [](const auto& args) -> int {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, StartArgs>) {
          auto settings = start_settings(args);
          // Start needs its settings resolved first; on an error nothing is started and the status
          // is 1.
          if (!settings) {
            std::fprintf(stderr, "Error: %s\n", settings.error().c_str());
            return 1;
          }
          return run_start_command(*settings);
        } else if constexpr (std::is_same_v<T, StressArgs>) {
          return run_stress_command(args);
        } else if constexpr (std::is_same_v<T, EmergencyResetArgs>) {
          return run_emergency_reset_command(args);
        } else if constexpr (std::is_same_v<T, ExportArgs>) {
          return run_export_command(args);
        } else if constexpr (std::is_same_v<T, DiffArgs>) {
          return run_diff_command(args);
        } else if constexpr (std::is_same_v<T, ImportArgs>) {
          return run_import_command(args);
        } else if constexpr (std::is_same_v<T, PromoteArgs>) {
          return run_promote_command(args);
        } else if constexpr (std::is_same_v<T, VerifyArgs>) {
          return run_verify_command(args);
        } else if constexpr (std::is_same_v<T, GcArgs>) {
          return run_gc_command(args);
        } else {
          // Last alternative of the chain: a type added to Command without a branch of its own
          // stops the build here instead of reaching the probe handler.
          static_assert(std::is_same_v<T, ProbeArgs>);
          return run_probe_command(args);
        }
      },
      command);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  ParseResult parsed = parse_command_line(args);
  // A ParseExit means there is no command to run; its two texts go to their own streams, and its
  // status ends the process.
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  return run(std::get<Cli>(parsed).command);
}
