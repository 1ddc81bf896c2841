#pragma once
// The HTTP server: one listener on host:port speaking HTTP/1.1 (keep-alive,
// chunked or sized streaming bodies), HTTP/2 by ALPN "h2" over TLS and
// cleartext h2c with prior knowledge. Serves one root handler.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/http/handler.h"

namespace boost::asio::ssl {
class context;
}

namespace zarndb::http {

struct TlsFiles {
  std::filesystem::path cert_pem;
  std::filesystem::path key_pem;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 6830;  // 0 = any free port
  std::optional<TlsFiles> tls;
  // A TLS configuration the caller built itself; used instead of `tls`. The
  // server installs its ALPN choice and its TLS 1.2 suites (ECDHE with AEAD
  // only) on it, so give each server its own.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
  bool allow_h2c = true;  // cleartext HTTP/2 with prior knowledge
  bool allow_h2 = true;   // "h2" offered by ALPN over TLS
  std::chrono::seconds idle_timeout{75};
  // A request head (the request line and fields; an HTTP/2 header block)
  // must be complete this long after its first byte. Zero: no limit.
  std::chrono::milliseconds head_timeout{30000};
  // An HTTP/1.1 request body must arrive at this many bytes a second at
  // least, over each body_rate_period the server spends waiting for it;
  // slower, and the connection is closed. Zero: no minimum.
  std::uint32_t min_body_rate = 512;
  std::chrono::milliseconds body_rate_period{20000};
};

class IoThreads;

// The io_contexts must outlive the Server. Thread-safe: port(), tls(),
// in_flight(); start() and shutdown() are called once each.
class Server {
 public:
  // Loads TLS files and binds; errors are IoError / InvalidInput with a clear text.
  // The listener runs on the first io_context; each accepted connection is
  // placed on the one serving the fewest connections and stays there.
  [[nodiscard]] static core::Result<std::unique_ptr<Server>> create(std::vector<boost::asio::io_context*> ios,
                                                                    ServerOptions options, Handler root);
  [[nodiscard]] static core::Result<std::unique_ptr<Server>> create(IoThreads& threads, ServerOptions options,
                                                                    Handler root);
  [[nodiscard]] static core::Result<std::unique_ptr<Server>> create(boost::asio::io_context& io,
                                                                    ServerOptions options, Handler root);
  ~Server();
  std::uint16_t port() const;
  bool tls() const;
  // Starts accepting (a coroutine on the io_context).
  void start();
  // Stops accepting, lets in-flight requests finish up to the deadline, then
  // closes every connection. Resolves when all are closed.
  Task<void> shutdown(std::chrono::milliseconds deadline);
  // Requests in flight right now (tests, shutdown).
  std::size_t in_flight() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarndb::http
