#pragma once
// What a connection session (HTTP/1.1 or HTTP/2) shares with the server: the
// root handler, the in-flight count and the stop request of a graceful
// shutdown. Internal to http/.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zarndb-lib/http/handler.h"

namespace zarndb::http {

// The date field of a response: "Sun, 06 Nov 1994 08:49:37 GMT", formatted
// once a second per thread.
std::string_view http_date();

// Response body bytes that sessions hold, pulled from producers and not yet
// written, counted process-wide. Once a large burst of them is over, the
// freed memory is handed back to the system (the allocator keeps it
// otherwise).
void body_bytes_held(std::int64_t delta);

// Server-wide: requests in flight and whether the server is stopping.
struct ServerShared {
  Handler root;
  std::atomic<std::size_t> in_flight{0};
  std::atomic<bool> stopping{false};
  // A connection waiting this long on its peer (for a request, a body piece,
  // or a write to drain) is closed. Zero: no limit.
  std::chrono::milliseconds idle_timeout{75000};
  // See ServerOptions. Zero: no limit.
  std::chrono::milliseconds head_timeout{30000};
  std::uint32_t min_body_rate = 512;
  std::chrono::milliseconds body_rate_period{20000};
};

// One per connection.
class ConnectionControl {
 public:
  ConnectionControl(std::shared_ptr<ServerShared> shared, std::string remote_address)
      : shared_(std::move(shared)), remote_address_(std::move(remote_address)) {}

  const Handler& root() const { return shared_->root; }
  const std::string& remote_address() const { return remote_address_; }
  void request_started() { shared_->in_flight.fetch_add(1); }
  void request_finished() { shared_->in_flight.fetch_sub(1); }
  bool stopping() const { return shared_->stopping.load(); }
  std::chrono::milliseconds idle_timeout() const { return shared_->idle_timeout; }
  const ServerShared& limits() const { return *shared_; }

  // The session says how to stop it (HTTP/1.1: close once idle; HTTP/2:
  // GOAWAY, then close when its streams are done). Runs at once when the
  // stop was already requested.
  void on_stop(std::function<void()> fn);
  // Called by the server when it shuts down.
  void stop();

 private:
  std::shared_ptr<ServerShared> shared_;
  std::string remote_address_;
  std::mutex mu_;
  std::function<void()> on_stop_;
  bool stopped_ = false;
};

}  // namespace zarndb::http
