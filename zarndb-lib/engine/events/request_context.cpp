#include "zarndb-lib/engine/events/request_context.h"

#include <algorithm>

#include "zarndb-lib/core/bytes.h"

#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/core/random.h"

namespace zarndb::events {

namespace {
std::string new_uuid_v4() {
  core::Bytes b = core::random_bytes(16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}
}  // namespace

EngineEvent EngineEvent::make(std::string event_type, std::string user_id, std::string payload_json) {
  EngineEvent e;
  e.event_id = new_uuid_v4();
  e.event_type = std::move(event_type);
  e.user_id = std::move(user_id);
  e.timestamp = static_cast<std::int64_t>(core::system_clock().now_ms());
  e.payload_json = std::move(payload_json);
  return e;
}

std::optional<EngineEvent> EventSubscription::try_recv() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  EngineEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

std::size_t EventSubscription::missed() const {
  std::lock_guard lock(mu_);
  return missed_;
}

void EventSubscription::push(const EngineEvent& event) {
  std::lock_guard lock(mu_);
  if (queue_.size() >= capacity_) {
    queue_.pop_front();
    ++missed_;
  }
  queue_.push_back(event);
}

std::shared_ptr<EventSubscription> EventBus::subscribe() {
  auto sub = std::make_shared<EventSubscription>(capacity_);
  std::lock_guard lock(mu_);
  subscribers_.push_back(sub);
  return sub;
}

std::size_t EventBus::send(const EngineEvent& event) {
  std::vector<std::shared_ptr<EventSubscription>> live;
  {
    std::lock_guard lock(mu_);
    std::erase_if(subscribers_, [](const auto& w) { return w.expired(); });
    for (const auto& w : subscribers_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (const auto& s : live) s->push(event);
  return live.size();
}

RequestContext RequestContext::system() { return RequestContext{"system", nullptr}; }

void RequestContext::emit(const std::string& event_type, std::string payload_json) const {
  if (!event_bus) return;
  event_bus->send(EngineEvent::make(event_type, user_id, std::move(payload_json)));
}

}  // namespace zarndb::events
