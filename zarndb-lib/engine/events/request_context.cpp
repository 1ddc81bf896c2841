/*
 * Builds the actor contexts for writes and turns an emitted change into a bus event carrying the
 * context's user.
 */
#include "zarndb-lib/engine/events/request_context.h"

#include <utility>

namespace zarndb::events {

RequestContext RequestContext::for_user(std::string user_id, std::shared_ptr<EventBus> bus) {
  return RequestContext{std::move(user_id), std::move(bus)};
}

RequestContext RequestContext::system() { return RequestContext{"system", nullptr}; }

RequestContext RequestContext::system_with_bus(std::shared_ptr<EventBus> bus) {
  return RequestContext{"system", std::move(bus)};
}

void RequestContext::emit(const std::string& event_type, std::string payload_json) const {
  if (!event_bus) return;
  // The event gets its id and timestamp here, at emission, not when the context was built.
  event_bus->publish(EngineEvent::make(event_type, user_id, std::move(payload_json)));
}

}  // namespace zarndb::events
