#pragma once
// Who performs a write, and where its change events go. The tree and every
// service above it take a RequestContext; the event bus is optional (system
// contexts carry none, and then events are dropped).
//
// Payloads travel as JSON text (objects with their keys in byte order), so
// that this header stays free of a JSON library.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zarndb::events {

struct EngineEvent {
  std::string event_id;    // random (version 4) UUID text
  std::string event_type;  // "entries_created", "entries_deleted", ...
  std::string user_id;
  std::int64_t timestamp = 0;  // ms since the Unix epoch
  std::optional<std::string> recipient_user_id;
  std::string payload_json;

  // New id, timestamp = now, no recipient.
  static EngineEvent make(std::string event_type, std::string user_id, std::string payload_json);
};

// One subscriber's queue. A subscriber that falls more than `capacity` events
// behind loses the oldest ones and is told how many it missed.
class EventSubscription {
 public:
  explicit EventSubscription(std::size_t capacity) : capacity_(capacity) {}
  std::optional<EngineEvent> try_recv();
  std::size_t missed() const;

 private:
  friend class EventBus;
  void push(const EngineEvent& event);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<EngineEvent> queue_;
  std::size_t missed_ = 0;
};

// Broadcast to every current subscriber; with none, an event is dropped.
class EventBus {
 public:
  explicit EventBus(std::size_t capacity = 1024) : capacity_(capacity) {}
  std::shared_ptr<EventSubscription> subscribe();
  // Returns the number of subscribers reached.
  std::size_t send(const EngineEvent& event);

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::vector<std::weak_ptr<EventSubscription>> subscribers_;
};

struct RequestContext {
  std::string user_id;
  std::shared_ptr<EventBus> event_bus;
  // The API key the actor authenticated with; absent in every context built
  // for a write.
  std::optional<std::string> key_id = std::nullopt;

  // The system's own actor: user "system", no bus.
  static RequestContext system();

  // Builds and broadcasts an event when a bus is present; never fails.
  void emit(const std::string& event_type, std::string payload_json) const;
};

}  // namespace zarndb::events
