/*
 * Answers the `stress` command with an error line on standard error and the result 1, whatever its
 * arguments are.
 */
#include <cstdio>
#include <string_view>

#include "zarndb-cli/commands/offline_commands.h"

namespace zarndb::cli {

namespace {

int not_available(std::string_view command) {
  std::fprintf(stderr, "Error: %.*s is not available yet\n", static_cast<int>(command.size()), command.data());
  return 1;
}

}  // namespace

int run_stress_command(const StressArgs&) { return not_available("stress"); }

}  // namespace zarndb::cli
