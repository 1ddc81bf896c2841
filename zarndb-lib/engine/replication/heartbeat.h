#pragma once
// The heartbeat: one `heartbeat` event (user "system") on every wall-clock
// multiple of 15 s, whose payload {"clock": {construct_time, intent_time,
// node_id}} names the slot it belongs to. It changes no peer state and sends
// nothing over the network. A late beat still belongs to the slot it was
// built in; missed slots are not caught up.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

namespace zarndb::events {
class EventBus;
}
namespace zarndb::notify {
class LoopClock;
}

namespace zarndb::replication {

inline constexpr std::uint64_t kHeartbeatSlotMs = 15000;

// Milliseconds from `now_ms` to the next slot boundary (a whole slot when
// `now_ms` is on one).
std::uint64_t heartbeat_wait_ms(std::uint64_t now_ms);
// The beat's payload, keys in byte order.
std::string heartbeat_payload(std::uint64_t intent_time, std::uint64_t construct_time, std::uint64_t node_id);

// Runs until `stop` is requested: "Heartbeat cancelled during initial
// alignment" before the first beat, else "Heartbeat shutting down".
void heartbeat_loop(std::uint64_t node_id, std::shared_ptr<events::EventBus> bus, notify::LoopClock& clock,
                    std::stop_token stop);

}  // namespace zarndb::replication
