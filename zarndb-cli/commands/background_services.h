#pragma once
// What runs beside the server: the services started between the application
// build and the bind, and the wait for them at shutdown.

#include <chrono>

#include "zarndb-lib/server/build_app.h"

namespace zarndb::cli {

// Starts the services that exist, gives a new database its default index
// configuration, and logs one debug line for each service not built yet.
// Runs inline, before the server accepts requests; never fails.
void start_background_services(const server::BuiltApp& app);

// After the shutdown signal was triggered: waits until the services have
// ended (the engine flush ticker among them, so no tick races the engine's
// final shutdown), at most `deadline`; a service still running is left be.
void wait_for_background_tasks(const server::BuiltApp& app, std::chrono::milliseconds deadline);

}  // namespace zarndb::cli
