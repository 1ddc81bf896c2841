#pragma once
// Engine events and the one in-process bus that carries them from the code
// that changes data to the listeners (event streams, webhooks).
//
// The bus is a broadcast ring of fixed capacity: a publisher writes one slot
// and never waits; every subscriber reads the ring at its own position. A
// subscriber that falls more than `capacity` events behind loses the oldest
// ones and is told how many on its next read. Events are shared immutable
// objects: a read hands out a handle, not a copy.
//
// Payloads travel as JSON text (objects with their keys in byte order), so
// that this header stays free of a JSON library.
//
// Thread-safety: EventBus may be used from any thread; one short internal
// lock serialises publishers, so every subscriber sees the same order. A
// subscription is read by one thread at a time. Readers take no lock at all:
// a slot carries its sequence number around its event (a sequence lock), and
// an overwritten event stays alive while a reader announced it visits it, so
// a publisher is never held up by a reader and readers never by each other.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace zarndb::events {

struct EngineEvent {
  std::string event_id;    // random (version 4) UUID text
  std::string event_type;  // "entries_created", "entries_deleted", ...
  std::int64_t timestamp = 0;  // ms since the Unix epoch
  std::string user_id;
  std::optional<std::string> recipient_user_id;  // files_shared only
  std::string payload_json;

  // New id, timestamp = now, no recipient.
  static EngineEvent make(std::string event_type, std::string user_id, std::string payload_json);
  // The same, addressed to one user.
  static EngineEvent make_for_recipient(std::string event_type, std::string user_id, std::string recipient_user_id,
                                        std::string payload_json);
};

// The paths an event's payload names: the string `path` of each object in
// its `entries` array (in array order), and a string top-level `path`. Other
// members and values of other types are skipped; a payload that is not JSON
// names nothing.
struct EventPaths {
  bool has_entries_array = false;  // `entries` is an array (possibly empty)
  std::vector<std::string> entry_paths;
  std::optional<std::string> top_path;
  // entry_paths, then top_path.
  std::vector<std::string> all() const;
  bool empty() const { return entry_paths.empty() && !top_path; }
};
EventPaths event_paths(const EngineEvent& event);

// The event's JSON form: one compact object with event_id, event_type,
// timestamp, user_id, recipient_user_id (only when present) and payload, in
// this order. The payload text is written as it stands. The data of an event
// stream frame and the body of a webhook delivery.
std::string serialize_engine_event(const EngineEvent& event);

inline constexpr std::size_t kEventBusCapacity = 1024;

// An event as the bus hands it out: immutable, shared by every subscriber,
// with its JSON form and its paths worked out once, by the first reader that
// asks (thread-safe).
class PublishedEvent : public EngineEvent, public std::enable_shared_from_this<PublishedEvent> {
 public:
  explicit PublishedEvent(EngineEvent event) : EngineEvent(std::move(event)) {}
  PublishedEvent(const PublishedEvent&) = delete;
  PublishedEvent& operator=(const PublishedEvent&) = delete;
  const std::string& json() const;
  const EventPaths& paths() const;

 private:
  mutable std::once_flag json_once_;
  mutable std::once_flag paths_once_;
  mutable std::string json_;
  mutable EventPaths paths_;
};

namespace detail {
struct Ring;
}

// What one read of a subscription found.
struct Received {
  enum class Kind {
    Event,   // `event` is the next one
    Lagged,  // `missed` events were overwritten before this read; read on
    Empty,   // nothing new yet
    Closed,  // the bus is closed and everything was read
  };
  Kind kind = Kind::Empty;
  std::shared_ptr<const PublishedEvent> event;
  std::uint64_t missed = 0;
};

// What one drain of a subscription found.
struct Drain {
  std::size_t events = 0;    // events visited, in publication order
  std::uint64_t missed = 0;  // events lost before the first of them
  bool closed = false;       // the bus is closed and everything was read
  bool armed = false;        // nothing there: the waker will be called once something is
};

// One subscriber's read position on the bus. Holds the ring, not the bus: the
// bus closes when its last handle goes, whatever subscriptions remain. A
// subscription is read by one thread at a time (its owner); different
// subscriptions are read in parallel, without holding each other up.
class EventSubscription {
 public:
  // Sees the event while it is read; shared_from_this() keeps it longer.
  using Visitor = std::function<void(const PublishedEvent&)>;

  ~EventSubscription();
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;

  // The next item without waiting.
  Received recv();
  // As recv, but waits while nothing is there, up to `timeout` (then Empty)
  // or until `stop` is requested (then Empty).
  Received recv_wait(std::chrono::milliseconds timeout, std::stop_token stop = {});

  // For readers that wait on their own loop (event streams). Set once, before
  // the first drain: the function a publisher (or close()) calls, on its own
  // thread, after a drain that found nothing was followed by something to
  // read. It must be cheap and must not call into the bus.
  void set_waker(std::function<void()> wake);
  // Visits what is there, up to `max` events, without any lock: `visit` must
  // be short and must not block (shared_from_this() keeps an event). With nothing there and the bus open, the waker is armed; a drain
  // that returns neither events, closed nor armed found something arrive
  // while arming: drain again.
  Drain drain(const Visitor& visit, std::size_t max);

  // The next event, skipping lag reports (which still count in missed());
  // nullopt when nothing is there. For callers that only collect events.
  std::optional<EngineEvent> try_recv();
  // Events lost so far, including those lost since the last read.
  std::uint64_t missed() const;

 private:
  friend class EventBus;
  friend struct detail::Ring;
  explicit EventSubscription(std::shared_ptr<detail::Ring> ring);
  // The next item; an event is handed to `visit` while its slot is held.
  template <class Visit>
  Received take(const Visit& visit);

  std::shared_ptr<detail::Ring> ring_;
  // Owned by the reading thread:
  std::uint64_t next_ = 0;  // sequence number of the next event to read
  std::uint64_t missed_total_ = 0;
  // Shared with publishers: the waker is fixed before the first drain.
  std::function<void()> waker_;
  std::atomic<bool> armed_{false};
  std::atomic<std::uint64_t> visiting_{~std::uint64_t(0)};  // the sequence number being visited, if any
};

// The sending side. Shared by shared_ptr; every handle sends into the same ring.
class EventBus {
 public:
  explicit EventBus(std::size_t capacity = kEventBusCapacity);
  // Closes the ring: subscriptions read what is left, then see Closed.
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // A subscription that receives every event published from now on.
  std::shared_ptr<EventSubscription> subscribe();
  // Writes the event into the next slot and wakes the subscribers; with no
  // subscriber (or once closed) the event is dropped. Never waits for a
  // reader (only for the short write of a slot), never fails. Returns the
  // number of subscribers it reached.
  std::size_t publish(EngineEvent event);
  // Ends every stream of events (shutdown): later publishes are dropped,
  // subscriptions drain what they hold and then see Closed. Idempotent.
  void close();

  std::size_t capacity() const;
  std::size_t subscriber_count() const;

 private:
  std::shared_ptr<detail::Ring> ring_;
};

}  // namespace zarndb::events
