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

constexpr std::uint64_t kNoSeq = ~std::uint64_t(0);

// One slot of the ring, read without locks: the sequence number is written
// around the event pointer (a sequence lock), so a reader knows whether what
// it read belongs to the event it wanted.
struct alignas(64) Slot {
  std::atomic<std::uint64_t> seq{kNoSeq};
  std::atomic<const PublishedEvent*> event{nullptr};
};

// Lock order: publish_mu, then subscribers_mu; wait_mu alone.
struct Ring {
  explicit Ring(std::size_t capacity) : slots(std::max<std::size_t>(capacity, 1)), owners(slots.size()) {}

  std::vector<Slot> slots;
  std::atomic<std::uint64_t> tail{0};  // sequence number the next published event gets
  std::atomic<bool> closed{false};

  // Publishers (and close) one at a time.
  std::mutex publish_mu;
  std::vector<std::shared_ptr<const PublishedEvent>> owners;  // the slots' events; guarded by publish_mu
  // Overwritten events a reader may still be visiting; guarded by publish_mu.
  struct Retired {
    std::uint64_t seq;         // the event's sequence number
    std::uint64_t retired_by;  // the sequence number whose publish overwrote it
    std::shared_ptr<const PublishedEvent> event;
  };
  std::vector<Retired> retired;

  std::mutex subscribers_mu;
  std::vector<EventSubscription*> subscribers;  // guarded by subscribers_mu
  std::atomic<std::size_t> subscriber_count{0};

  // Readers blocked in recv_wait.
  std::mutex wait_mu;
  std::condition_variable_any wait_cv;
  std::atomic<std::size_t> blocked{0};

  std::uint64_t capacity() const { return slots.size(); }
  bool readable_from(std::uint64_t next) const {
    return tail.load(std::memory_order_seq_cst) != next || closed.load(std::memory_order_seq_cst);
  }

  // What a publisher's look at the readers saw: the tail before it looked,
  // and the lowest sequence number a reader announced.
  struct Visits {
    std::uint64_t tail = 0;
    std::uint64_t lowest = kNoSeq;
  };
  // After a slot was written or the ring closed: every armed waker and every
  // blocked reader; the readers' visits.
  Visits wake_readers();
  // Frees the retired events no reader can be visiting. Only those retired
  // before the look began: a reader may announce a visit after a look and
  // before a later publisher retires the event it visits.
  void reclaim(const Visits& visits);
};

}  // namespace detail

detail::Ring::Visits detail::Ring::wake_readers() {
  Visits visits;
  visits.tail = tail.load(std::memory_order_seq_cst);
  {
    std::lock_guard lock(subscribers_mu);
    for (EventSubscription* s : subscribers) {
      visits.lowest = std::min(visits.lowest, s->visiting_.load(std::memory_order_seq_cst));
      // A plain load first: most subscriptions are busy reading, not armed.
      if (s->armed_.load(std::memory_order_seq_cst) && s->armed_.exchange(false, std::memory_order_seq_cst)) {
        s->waker_();
      }
    }
  }
  if (blocked.load(std::memory_order_seq_cst) > 0) {
    { std::lock_guard lock(wait_mu); }
    wait_cv.notify_all();
  }
  return visits;
}

void detail::Ring::reclaim(const Visits& visits) {
  std::vector<std::shared_ptr<const PublishedEvent>> freed;  // destroyed outside the lock
  std::lock_guard lock(publish_mu);
  std::erase_if(retired, [&](Retired& r) {
    if (r.retired_by >= visits.tail || r.seq >= visits.lowest) return false;
    freed.push_back(std::move(r.event));
    return true;
  });
}

EventSubscription::EventSubscription(std::shared_ptr<detail::Ring> ring) : ring_(std::move(ring)) {}

EventSubscription::~EventSubscription() {
  std::lock_guard lock(ring_->subscribers_mu);
  std::erase(ring_->subscribers, this);
  ring_->subscriber_count.fetch_sub(1);
}

template <class Visit>
Received EventSubscription::take(const Visit& visit) {
  detail::Ring& r = *ring_;
  const std::uint64_t cap = r.capacity();
  for (;;) {
    const std::uint64_t tail = r.tail.load(std::memory_order_seq_cst);
    Received out;
    if (tail - next_ > cap) {
      out.kind = Received::Kind::Lagged;
      out.missed = tail - cap - next_;
      missed_total_ += out.missed;
      next_ = tail - cap;
      return out;
    }
    if (next_ == tail) {
      out.kind = r.closed.load() ? Received::Kind::Closed : Received::Kind::Empty;
      return out;
    }
    // Announced before the slot is read: a publisher that overwrites the slot
    // keeps the old event alive while this visit may be under way.
    visiting_.store(next_, std::memory_order_seq_cst);
    detail::Slot& slot = r.slots[next_ % cap];
    const std::uint64_t before = slot.seq.load(std::memory_order_seq_cst);
    const PublishedEvent* event = slot.event.load(std::memory_order_seq_cst);
    const std::uint64_t after = slot.seq.load(std::memory_order_seq_cst);
    if (before != next_ || after != next_) {
      // Overwritten by a later lap since the tail was read: a lag, seen next turn.
      visiting_.store(detail::kNoSeq, std::memory_order_release);
      continue;
    }
    visit(*event);
    visiting_.store(detail::kNoSeq, std::memory_order_release);
    ++next_;
    out.kind = Received::Kind::Event;
    return out;
  }
}

Received EventSubscription::recv() {
  std::shared_ptr<const PublishedEvent> event;
  Received got = take([&event](const PublishedEvent& e) { event = e.shared_from_this(); });
  got.event = std::move(event);
  return got;
}

Received EventSubscription::recv_wait(std::chrono::milliseconds timeout, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Received got = recv();
    if (got.kind != Received::Kind::Empty) return got;
    std::unique_lock lock(ring_->wait_mu);
    ring_->blocked.fetch_add(1, std::memory_order_seq_cst);
    const bool ready = ring_->wait_cv.wait_until(lock, stop, deadline, [this] { return ring_->readable_from(next_); });
    ring_->blocked.fetch_sub(1, std::memory_order_seq_cst);
    if (!ready) return got;
  }
}

void EventSubscription::set_waker(std::function<void()> wake) { waker_ = std::move(wake); }

Drain EventSubscription::drain(const Visitor& visit, std::size_t max) {
  Drain d;
  while (d.events < max) {
    Received got = take(visit);
    if (got.kind == Received::Kind::Lagged) {
      d.missed += got.missed;
      continue;
    }
    if (got.kind != Received::Kind::Event) {
      d.closed = got.kind == Received::Kind::Closed && d.events == 0;
      break;
    }
    ++d.events;
  }
  if (d.events > 0 || d.closed || !waker_) return d;
  // Armed first, then looked again: a publisher either sees the flag or
  // published before this second look.
  armed_.store(true, std::memory_order_seq_cst);
  d.armed = !ring_->readable_from(next_);
  return d;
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
  const std::uint64_t cap = ring_->capacity();
  const std::uint64_t tail = ring_->tail.load();
  const std::uint64_t pending = tail - next_ > cap ? tail - cap - next_ : 0;
  return missed_total_ + pending;
}

EventBus::EventBus(std::size_t capacity) : ring_(std::make_shared<detail::Ring>(capacity)) {}

EventBus::~EventBus() { close(); }

std::shared_ptr<EventSubscription> EventBus::subscribe() {
  std::shared_ptr<EventSubscription> sub(new EventSubscription(ring_));
  std::lock_guard lock(ring_->subscribers_mu);
  sub->next_ = ring_->tail.load();
  ring_->subscribers.push_back(sub.get());
  ring_->subscriber_count.fetch_add(1);
  return sub;
}

std::size_t EventBus::publish(EngineEvent event) {
  detail::Ring& r = *ring_;
  if (r.subscriber_count.load() == 0 || r.closed.load()) return 0;
  auto shared = std::make_shared<const PublishedEvent>(std::move(event));
  {
    std::lock_guard lock(r.publish_mu);
    if (r.closed.load()) return 0;
    const std::uint64_t t = r.tail.load();
    const std::size_t at = t % r.capacity();
    detail::Slot& slot = r.slots[at];
    slot.seq.store(detail::kNoSeq, std::memory_order_seq_cst);
    slot.event.store(shared.get(), std::memory_order_seq_cst);
    slot.seq.store(t, std::memory_order_seq_cst);
    if (r.owners[at]) r.retired.push_back({t - r.capacity(), t, std::move(r.owners[at])});
    r.owners[at] = std::move(shared);
    r.tail.store(t + 1, std::memory_order_seq_cst);
  }
  r.reclaim(r.wake_readers());
  return r.subscriber_count.load();
}

void EventBus::close() {
  {
    std::lock_guard lock(ring_->publish_mu);
    if (ring_->closed.exchange(true, std::memory_order_seq_cst)) return;
  }
  ring_->wake_readers();
}

std::size_t EventBus::capacity() const { return ring_->capacity(); }

std::size_t EventBus::subscriber_count() const { return ring_->subscriber_count.load(); }

}  // namespace zarndb::events
