// The server side of bench/http_bench.sh: the application's router on
// 127.0.0.1 (a fresh database in a temp dir), plus /bench/stream, a handler
// producing a 1 GiB body in 256 KiB pieces. Prints "port N" once listening
// and serves until stdin closes.

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bench/bench_util.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/http/io_threads.h"
#include "zarndb-lib/http/server.h"
#include "zarndb-lib/server/build_app.h"

using namespace zarndb;

namespace {

// Wraps the application's handler in a root handler that answers /bench/stream itself and passes
// every other request on. Each streaming response gets a StreamProducer of its own, whose next()
// counts down the bytes left, while the random piece it copies from is shared by them all. Once
// the port is printed, the main thread only waits on stdin, and the end of input starts the
// shutdown.
class StreamProducer final : public http::BodyProducer {
 public:
  StreamProducer(std::shared_ptr<const core::Bytes> piece, std::uint64_t total) : piece_(std::move(piece)), left_(total) {}
  http::Task<std::expected<std::optional<core::Bytes>, std::string>> next() override {
    if (left_ == 0) co_return std::optional<core::Bytes>{};
    // The last piece is cut to what is left. A total of 1 GiB in 262,144-byte pieces divides
    // evenly, so 4,096 full pieces go out and the call after them returns the empty optional.
    const std::size_t n = std::min<std::uint64_t>(left_, piece_->size());
    left_ -= n;
    co_return std::optional<core::Bytes>(core::Bytes(piece_->begin(), piece_->begin() + static_cast<std::ptrdiff_t>(n)));
  }

 private:
  std::shared_ptr<const core::Bytes> piece_;
  std::uint64_t left_;
};

}  // namespace

int main(int argc, char** argv) {
  const unsigned threads = argc > 1 ? static_cast<unsigned>(std::stoul(argv[1])) : 4;
  auto dir = bench::temp_dir("http");
  http::IoThreads io(threads);
  server::AppOptions options;
  options.database_path = dir / "db.zarndb";
  options.shutdown = std::make_shared<server::ShutdownSignal>();
  auto app = server::build_app(io.first().get_executor(), options);
  if (!app) {
    std::fprintf(stderr, "build_app: %s\n", app.error().c_str());
    return 1;
  }
  auto piece = std::make_shared<const core::Bytes>(bench::random_bytes(256 * 1024, 7));
  http::Handler app_handler = app->router.handler;
  http::Handler root = [app_handler, piece](http::Request& req) -> http::Task<http::Response> {
    if (req.path == "/bench/stream") {
      co_return http::Response::stream(200, std::make_shared<StreamProducer>(piece, 1ull << 30),
                                       "application/octet-stream", 1ull << 30);
    }
    co_return co_await app_handler(req);
  };
  http::ServerOptions so;
  so.host = "127.0.0.1";
  // With port 0 the system picks a free port, so the number must be read back from the server.
  so.port = 0;
  auto server = http::Server::create(io, so, root);
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().message().c_str());
    return 1;
  }
  (*server)->start();
  std::printf("port %u\n", (*server)->port());
  // Output to a pipe is usually held in a buffer, so without the flush a waiting script might not
  // see the port.
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->reset();
  (void)http::wait_for_blocking_jobs(std::chrono::seconds(10));
  io.stop();
  bench::remove_temp_dirs();
  return 0;
}
