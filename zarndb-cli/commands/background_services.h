#pragma once
// What runs beside the server: the services started between the application
// build and the bind. Each ends once the shutdown signal is triggered.

#include "zarndb-lib/server/build_app.h"

namespace zarndb::cli {

// Starts the services that exist and logs one debug line for each service not
// built yet. Runs inline, before the server accepts requests; never fails.
// (A new database's default index configuration comes with its opening.)
void start_background_services(const server::BuiltApp& app);

}  // namespace zarndb::cli
