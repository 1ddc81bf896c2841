#pragma once
// Who performs a write, and where its change events go. The tree and every
// service above it take a RequestContext; the event bus is optional (system
// contexts carry none, and then events are dropped).

#include <memory>
#include <optional>
#include <string>

#include "zarndb-lib/engine/events/event_bus.h"

namespace zarndb::events {

struct RequestContext {
  std::string user_id;
  std::shared_ptr<EventBus> event_bus;
  // The API key the actor authenticated with; absent in every context built
  // for a write.
  std::optional<std::string> key_id = std::nullopt;

  // A caller's write: its token subject, announced on the bus.
  static RequestContext for_user(std::string user_id, std::shared_ptr<EventBus> bus);
  // The system's own actor: user "system", no bus.
  static RequestContext system();
  // User "system", announced on the bus (the token routes).
  static RequestContext system_with_bus(std::shared_ptr<EventBus> bus);

  // Builds and publishes an event when a bus is present (the payload is not
  // even looked at otherwise); never fails.
  void emit(const std::string& event_type, std::string payload_json) const;
};

}  // namespace zarndb::events
