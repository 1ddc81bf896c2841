#pragma once
// What the start command attaches to every request of the router it serves
// (a request extension): the database path it was given and the throughput
// trackers its rate sampler fills. Absent when the router is served without
// the start command (tests), so readers fall back to AppState.

#include <memory>
#include <string>

#include "zarndb-lib/engine/events/rate_tracker.h"
#include "zarndb-lib/http/handler.h"

namespace zarndb::server {

struct StartExtensions {
  std::string database_path;
  std::shared_ptr<events::ThroughputTrackers> throughput;
};

// `inner` with StartExtensions inserted into every request first.
inline http::Handler with_start_extensions(http::Handler inner, StartExtensions extensions) {
  return [inner = std::move(inner), extensions = std::move(extensions)](http::Request& request) {
    request.ext.insert(extensions);
    return inner(request);
  };
}

}  // namespace zarndb::server
