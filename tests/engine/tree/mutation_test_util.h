#pragma once
// Helpers of the delete, rename, symlink, copy and restore tests: an event
// recorder, a marker of the log end (to prove nothing was written), and
// error-text checks.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/tree/tree_fixture.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/storage/storage_engine.h"

namespace zarndb::tree::testing {

struct RecordedEvent {
  std::string type;
  nlohmann::json payload;
};

// A request context with a bus, and everything published on it.
class EventRecorder {
 public:
  EventRecorder() : bus_(std::make_shared<events::EventBus>()), sub_(bus_->subscribe()) {
    ctx_.user_id = "tester";
    ctx_.event_bus = bus_;
  }
  const events::RequestContext& ctx() const { return ctx_; }
  // Every event since the last call, oldest first.
  std::vector<RecordedEvent> take() {
    std::vector<RecordedEvent> out;
    while (auto e = sub_->try_recv()) {
      out.push_back({e->event_type, nlohmann::json::parse(e->payload_json)});
    }
    return out;
  }

 private:
  std::shared_ptr<events::EventBus> bus_;
  std::shared_ptr<events::EventSubscription> sub_;
  events::RequestContext ctx_;
};

// The end of the log and HEAD: equal before and after a refused call shows
// that it wrote nothing.
struct LogMark {
  std::uint64_t end = 0;
  std::uint64_t kv_entries = 0;
  core::Bytes head;
  friend bool operator==(const LogMark&, const LogMark&) = default;
};
inline LogMark mark(const storage::StorageEngine& engine) {
  return {engine.stats().file_size, engine.kv_status().entry_count, engine.head_hash()};
}

inline std::string error_text(const core::Status& s) { return s ? std::string("<success>") : s.error().message(); }
template <class T>
std::string error_text(const core::Result<T>& r) {
  return r ? std::string("<success>") : r.error().message();
}
template <class R>
core::EngineError::Kind error_kind(const R& r) {
  EXPECT_FALSE(r.has_value());
  return r ? core::EngineError::Kind::IoError : r.error().kind();
}

inline core::Bytes key_or_die(core::Result<core::Bytes> r) { return must(std::move(r)); }

}  // namespace zarndb::tree::testing
