#pragma once
// The `start` command: checks the settings, opens or creates the database,
// serves HTTP or HTTPS until SIGINT or SIGTERM and shuts down in order.
//
// Every check that can refuse the start (the TLS option pair, the public
// bind guard, the host address, the TLS files) runs before the database is
// touched; every exit after the database is open shuts the engine down first.

#include "zarndb-cli/lib/config.h"

namespace zarndb::cli {

// Runs the whole start and returns the process exit status: 0 after a
// graceful shutdown, 1 for a refused or failed start. Call it once, from the
// main thread; it runs the server's threads itself.
[[nodiscard]] int run_start_command(const StartSettings& settings);

}  // namespace zarndb::cli
