// The server side of bench/auth_bench.sh: the application's router on
// 127.0.0.1 over the database at argv[2], with authentication "self" or
// "disabled" (argv[1]). In self mode, with a key file named (argv[3]), it
// first stores that many root API keys (argv[4], real Argon2id hashes) and
// writes their texts there, one a line, so that every exchange of the bench
// has a prefix of its own. Prints "port N" once listening and serves until
// stdin closes.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/auth/provider.h"
#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/http/io_threads.h"
#include "zarndb-lib/http/server.h"
#include "zarndb-lib/server/build_app.h"

using namespace zarndb;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: auth_bench_server self|disabled DB [KEYS_FILE COUNT]\n");
    return 2;
  }
  const std::string mode = argv[1];
  // As many I/O threads as the start command runs.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  http::IoThreads io(threads);
  server::AppOptions options;
  options.database_path = argv[2];
  options.shutdown = std::make_shared<server::ShutdownSignal>();
  if (mode == "self") options.auth = server::AuthSelfStore{};
  auto app = server::build_app(io.first().get_executor(), options);
  if (!app) {
    std::fprintf(stderr, "build_app: %s\n", app.error().c_str());
    return 1;
  }
  if (mode == "self" && argc >= 5) {
    std::ofstream out(argv[3]);
    const int count = std::stoi(argv[4]);
    for (int i = 0; i < count; ++i) {
      system::ApiKeyRecord record;
      record.key_id = system::Uuid::new_v4();
      const std::string text = auth::generate_api_key(record.key_id);
      auto hash = auth::hash_api_key(text);
      if (!hash) {
        std::fprintf(stderr, "hash: %s\n", hash.error().c_str());
        return 1;
      }
      record.key_hash = *hash;
      record.user_id = system::Uuid{};
      record.created_at = system::utc_now();
      record.expires_at = INT64_MAX;
      if (auto stored = app->router.state.auth_provider->store_api_key(record); !stored) {
        std::fprintf(stderr, "store: %s\n", stored.error().message().c_str());
        return 1;
      }
      out << text << "\n";
    }
  }
  http::ServerOptions so;
  so.host = "127.0.0.1";
  so.port = 0;
  auto server = http::Server::create(io, so, app->router.handler);
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().message().c_str());
    return 1;
  }
  (*server)->start();
  std::printf("port %u\n", (*server)->port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->reset();
  (void)http::wait_for_blocking_jobs(std::chrono::seconds(10));
  io.stop();
  return 0;
}
