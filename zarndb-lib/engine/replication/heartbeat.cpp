/*
 * Publishes one beat per wall-clock slot until asked to stop. heartbeat_loop sleeps to the first
 * slot boundary, then publishes, reads the clock again and sleeps for what is left of the slot, so
 * delays do not add up.
 */
#include "zarndb-lib/engine/replication/heartbeat.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "zarndb-lib/engine/events/event_bus.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/notify/metrics_pulse.h"

namespace zarndb::replication {

namespace {

constexpr std::string_view kHeartbeatLogTarget = "zarndb::engine::heartbeat";

}  // namespace

// At 31000 the wait is 15000 - 1000 = 14000. The result lies between 1 and 15000, so a sleep is
// not skipped.
std::uint64_t heartbeat_wait_ms(std::uint64_t now_ms) { return kHeartbeatSlotMs - now_ms % kHeartbeatSlotMs; }

std::string heartbeat_payload(std::uint64_t intent_time, std::uint64_t construct_time, std::uint64_t node_id) {
  nlohmann::json clock = nlohmann::json::object();
  clock["intent_time"] = intent_time;
  clock["construct_time"] = construct_time;
  clock["node_id"] = node_id;
  nlohmann::json payload = nlohmann::json::object();
  payload["clock"] = std::move(clock);
  return payload.dump();
}

void heartbeat_loop(std::uint64_t node_id, std::shared_ptr<events::EventBus> bus, notify::LoopClock& clock,
                    std::stop_token stop) {
  if (!clock.sleep(std::chrono::milliseconds(heartbeat_wait_ms(clock.now_ms())), stop)) {
    logging::info(kHeartbeatLogTarget, "Heartbeat cancelled during initial alignment");
    return;
  }
  for (;;) {
    const std::uint64_t first = clock.now_ms();
    const std::uint64_t intent = first - first % kHeartbeatSlotMs;
    const std::uint64_t construct = clock.now_ms();
    // Without a bus the loop keeps its timing and publishes nothing.
    if (bus) (void)bus->publish(events::EngineEvent::make("heartbeat", "system", heartbeat_payload(intent, construct, node_id)));
    const std::uint64_t third = clock.now_ms();
    // A clock set back gives 0 instead of wrapping. If a beat ends 17000 ms after its slot began,
    // the wait is 15000 - 2000 = 13000, which reaches the next boundary.
    const std::uint64_t elapsed = third > intent ? third - intent : 0;
    if (!clock.sleep(std::chrono::milliseconds(kHeartbeatSlotMs - elapsed % kHeartbeatSlotMs), stop)) break;
  }
  logging::info(kHeartbeatLogTarget, "Heartbeat shutting down");
}

}  // namespace zarndb::replication
