#include "zarndb-lib/engine/events/event_bus.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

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

void append_json_string(std::string& out, const std::string& text) {
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

EngineEvent EngineEvent::make(std::string event_type, std::string user_id, std::string payload_json) {
  EngineEvent e;
  e.event_id = new_uuid_v4();
  e.event_type = std::move(event_type);
  e.timestamp = static_cast<std::int64_t>(core::system_clock().now_ms());
  e.user_id = std::move(user_id);
  e.payload_json = std::move(payload_json);
  return e;
}

EngineEvent EngineEvent::make_for_recipient(std::string event_type, std::string user_id,
                                            std::string recipient_user_id, std::string payload_json) {
  EngineEvent e = make(std::move(event_type), std::move(user_id), std::move(payload_json));
  e.recipient_user_id = std::move(recipient_user_id);
  return e;
}

std::string serialize_engine_event(const EngineEvent& event) {
  std::string out;
  out.reserve(128 + event.payload_json.size());
  out += "{\"event_id\":";
  append_json_string(out, event.event_id);
  out += ",\"event_type\":";
  append_json_string(out, event.event_type);
  out += ",\"timestamp\":";
  out += std::to_string(event.timestamp);
  out += ",\"user_id\":";
  append_json_string(out, event.user_id);
  if (event.recipient_user_id) {
    out += ",\"recipient_user_id\":";
    append_json_string(out, *event.recipient_user_id);
  }
  out += ",\"payload\":";
  out += event.payload_json.empty() ? std::string("null") : event.payload_json;
  out += '}';
  return out;
}

std::vector<std::string> EventPaths::all() const {
  std::vector<std::string> out = entry_paths;
  if (top_path) out.push_back(*top_path);
  return out;
}

EventPaths event_paths(const EngineEvent& event) {
  EventPaths out;
  nlohmann::json payload = nlohmann::json::parse(event.payload_json, nullptr, false);
  if (!payload.is_object()) return out;
  if (auto entries = payload.find("entries"); entries != payload.end() && entries->is_array()) {
    out.has_entries_array = true;
    for (const auto& entry : *entries) {
      if (!entry.is_object()) continue;
      auto path = entry.find("path");
      if (path != entry.end() && path->is_string()) out.entry_paths.push_back(path->get<std::string>());
    }
  }
  if (auto path = payload.find("path"); path != payload.end() && path->is_string()) {
    out.top_path = path->get<std::string>();
  }
  return out;
}

const std::string& PublishedEvent::json() const {
  std::call_once(json_once_, [this] { json_ = serialize_engine_event(*this); });
  return json_;
}

const EventPaths& PublishedEvent::paths() const {
  std::call_once(paths_once_, [this] { paths_ = event_paths(*this); });
  return paths_;
}

namespace detail {

struct Ring {
  explicit Ring(std::size_t capacity) : slots(std::max<std::size_t>(capacity, 1)) {}

  std::mutex mu;
  std::condition_variable_any cv;  // for subscribers blocked in recv_wait
  // Guarded by mu:
  std::vector<std::shared_ptr<const PublishedEvent>> slots;
  std::uint64_t tail = 0;  // sequence number the next published event gets
  std::size_t subscribers = 0;
  std::size_t blocked = 0;  // subscribers waiting on cv
  bool closed = false;
  // Subscriptions that armed a waker since the last publish (each once).
  std::vector<EventSubscription*> armed;

  std::size_t capacity() const { return slots.size(); }
};

}  // namespace detail

EventSubscription::EventSubscription(std::shared_ptr<detail::Ring> ring, std::uint64_t position)
    : ring_(std::move(ring)), next_(position) {}

EventSubscription::~EventSubscription() {
  std::lock_guard lock(ring_->mu);
  --ring_->subscribers;
  if (listed_) std::erase(ring_->armed, this);
}

Received EventSubscription::take_locked() {
  detail::Ring& r = *ring_;
  const std::uint64_t cap = r.capacity();
  if (r.tail - next_ > cap) {
    Received out;
    out.kind = Received::Kind::Lagged;
    out.missed = r.tail - cap - next_;
    missed_total_ += out.missed;
    next_ = r.tail - cap;
    return out;
  }
  if (next_ < r.tail) {
    Received out;
    out.kind = Received::Kind::Event;
    out.event = r.slots[next_ % cap];
    ++next_;
    return out;
  }
  Received out;
  out.kind = r.closed ? Received::Kind::Closed : Received::Kind::Empty;
  return out;
}

Received EventSubscription::recv() {
  std::lock_guard lock(ring_->mu);
  wake_.reset();
  return take_locked();
}

Received EventSubscription::recv_wait(std::chrono::milliseconds timeout, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(ring_->mu);
  wake_.reset();
  for (;;) {
    Received got = take_locked();
    if (got.kind != Received::Kind::Empty) return got;
    ++ring_->blocked;
    const bool ready =
        ring_->cv.wait_until(lock, stop, deadline, [this] { return next_ < ring_->tail || ring_->closed; });
    --ring_->blocked;
    if (!ready) return got;
  }
}

Received EventSubscription::recv_or_arm(std::shared_ptr<const std::function<void()>> wake) {
  std::lock_guard lock(ring_->mu);
  Received got = take_locked();
  if (got.kind != Received::Kind::Empty) {
    wake_.reset();
    return got;
  }
  if (!listed_) {
    ring_->armed.push_back(this);
    listed_ = true;
  }
  wake_ = std::move(wake);
  return got;
}

void EventSubscription::drain_or_arm(Drained& out, std::size_t max,
                                     std::shared_ptr<const std::function<void()>> wake) {
  out.events.clear();
  out.missed = 0;
  out.closed = false;
  std::lock_guard lock(ring_->mu);
  while (out.events.size() < max) {
    Received got = take_locked();
    if (got.kind == Received::Kind::Lagged) {  // only ever first: the lock holds publishers off
      out.missed += got.missed;
      continue;
    }
    if (got.kind == Received::Kind::Event) {
      out.events.push_back(std::move(got.event));
      continue;
    }
    out.closed = got.kind == Received::Kind::Closed && out.events.empty();
    break;
  }
  if (!out.events.empty() || out.closed) {
    wake_.reset();
    return;
  }
  if (!listed_) {
    ring_->armed.push_back(this);
    listed_ = true;
  }
  wake_ = std::move(wake);
}

std::optional<EngineEvent> EventSubscription::try_recv() {
  for (;;) {
    Received got = recv();
    if (got.kind == Received::Kind::Lagged) continue;
    if (got.kind != Received::Kind::Event) return std::nullopt;
    return *got.event;
  }
}

std::uint64_t EventSubscription::missed() const {
  std::lock_guard lock(ring_->mu);
  const std::uint64_t cap = ring_->capacity();
  const std::uint64_t pending = ring_->tail - next_ > cap ? ring_->tail - cap - next_ : 0;
  return missed_total_ + pending;
}

EventBus::EventBus(std::size_t capacity) : ring_(std::make_shared<detail::Ring>(capacity)) {}

EventBus::~EventBus() { close(); }

std::shared_ptr<EventSubscription> EventBus::subscribe() {
  std::lock_guard lock(ring_->mu);
  ++ring_->subscribers;
  return std::shared_ptr<EventSubscription>(new EventSubscription(ring_, ring_->tail));
}

using Wakers = std::vector<std::shared_ptr<const std::function<void()>>>;

void EventBus::take_wakers(detail::Ring& ring, Wakers& out) {
  for (EventSubscription* s : ring.armed) {
    s->listed_ = false;
    if (s->wake_) out.push_back(std::move(s->wake_));
  }
  ring.armed.clear();
}

std::size_t EventBus::publish(EngineEvent event) {
  auto shared = std::make_shared<const PublishedEvent>(std::move(event));
  std::shared_ptr<const PublishedEvent> overwritten;
  Wakers wakers;
  std::size_t reached = 0;
  bool notify = false;
  {
    std::lock_guard lock(ring_->mu);
    detail::Ring& r = *ring_;
    if (r.closed || r.subscribers == 0) return 0;
    overwritten = std::exchange(r.slots[r.tail % r.capacity()], std::move(shared));
    ++r.tail;
    reached = r.subscribers;
    notify = r.blocked > 0;
    take_wakers(r, wakers);
  }
  if (notify) ring_->cv.notify_all();
  for (const auto& wake : wakers) (*wake)();
  return reached;
}

void EventBus::close() {
  Wakers wakers;
  {
    std::lock_guard lock(ring_->mu);
    if (ring_->closed) return;
    ring_->closed = true;
    take_wakers(*ring_, wakers);
  }
  ring_->cv.notify_all();
  for (const auto& wake : wakers) (*wake)();
}

std::size_t EventBus::capacity() const { return ring_->capacity(); }

std::size_t EventBus::subscriber_count() const {
  std::lock_guard lock(ring_->mu);
  return ring_->subscribers;
}

}  // namespace zarndb::events
