// Event-stream benchmark: ZARNDB_BENCH_SSE_SUBSCRIBERS (1000) clients follow
// GET /system/events over HTTP/1.1 on 127.0.0.1 while ZARNDB_BENCH_SSE_RATE
// (10000) events per second are published on the bus for
// ZARNDB_BENCH_SSE_SECONDS (10). Each event carries its publish instant; the
// clients (epoll, ZARNDB_BENCH_SSE_READERS threads (8), in this process) read the frames and record
// the delivery latency from publish to the client's read.
//
// Reports: frames delivered of those expected, latency p50/p99/p99.9/max,
// the CPU of publishing (the bus: writing the ring and waking the streams)
// as a share of one core and of the process, and the server's CPU (the
// process less the client threads).

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/bench_util.h"
#include "zarndb-lib/engine/events/event_bus.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/http/server.h"
#include "zarndb-lib/server/build_app.h"

using namespace zarndb;

namespace {

using bench::env_u64;

// Publisher and readers share this process and this monotonic clock, so a stamp taken at publish
// can be subtracted directly from one taken at the read.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts the calling thread alone, so both readings of a difference must be made on the thread
// being measured, as Reader::run and the publisher do.
double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// User plus system time of all threads since the process began; only the difference of two
// readings means anything for a run.
double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void line(const char* name, double value, const char* unit) { std::printf("%-58s %14.2f %s\n", name, value, unit); }

// One client connection: the bytes not yet split into lines.
struct Client {
  int fd = -1;
  // A frame cut between two reads waits here until its rest arrives.
  std::string carry;
  bool headers_done = false;
};

// Reads its clients until told to stop; records latencies in microseconds.
struct Reader {
  // Each client belongs to one reader, so its buffer needs no lock.
  std::vector<Client*> clients;
  // Written by the reader's thread alone; main reads it only after joining that thread.
  std::vector<std::uint32_t> latencies_us;
  // Atomic because main polls it while the reader still runs, when the latency vector can't be
  // touched.
  std::atomic<std::uint64_t> frames{0};
  double cpu_s = 0;

  void run(const std::atomic<bool>& stop) {
    const double cpu0 = thread_cpu_s();
    int ep = epoll_create1(0);
    for (Client* c : clients) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = c;
      epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    }
    std::vector<epoll_event> ready(256);
    std::vector<char> buf(1 << 16);
    while (!stop.load(std::memory_order_relaxed)) {
      // The 50 ms timeout lets the loop notice stop even when no data arrives.
      const int n = epoll_wait(ep, ready.data(), int(ready.size()), 50);
      // One instant serves the whole batch, so the time spent parsing earlier clients isn't added
      // to the latency of later ones.
      const std::int64_t now = steady_ns();
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Client*>(ready[i].data.ptr);
        for (;;) {
          const ssize_t got = ::recv(c->fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (got <= 0) break;
          c->carry.append(buf.data(), std::size_t(got));
          // A short read means the socket was drained, which saves a further recv. Polling is
          // level-triggered, so bytes arriving later wake the next epoll_wait.
          if (got < ssize_t(buf.size())) break;
        }
        consume(*c, now);
      }
    }
    ::close(ep);
    cpu_s = thread_cpu_s() - cpu0;
  }

  void consume(Client& c, std::int64_t now) {
    std::size_t start = 0;
    if (!c.headers_done) {
      const auto end = c.carry.find("\r\n\r\n");
      // The headers may come in pieces; they stay in the buffer until the blank line that ends
      // them is there.
      if (end == std::string::npos) return;
      c.headers_done = true;
      start = end + 4;
    }
    // Every frame's data line holds "\"t\":<ns>}" once; the parse stops at
    // the last complete one.
    static constexpr std::string_view kMark = "\"t\":";
    const char* base = c.carry.data();
    const char* end = base + c.carry.size();
    const char* at = base + start;
    // Starts past the headers, so they are dropped even when no complete frame follows them yet.
    std::size_t consumed = start;
    for (;;) {
      const void* hit = memmem(at, std::size_t(end - at), kMark.data(), kMark.size());
      if (hit == nullptr) break;
      const char* number = static_cast<const char*>(hit) + kMark.size();
      const char* close = static_cast<const char*>(std::memchr(number, '}', std::size_t(end - number)));
      // The number is cut off. Its mark lies beyond consumed and so survives the erase: a buffer
      // ending in "t":123 is kept, and once 45} arrives the next call parses 12345.
      if (close == nullptr) break;
      std::int64_t sent = 0;
      for (const char* p = number; p < close; ++p) sent = sent * 10 + (*p - '0');
      // Nanoseconds to whole microseconds: now 5,000,000 and sent 3,200,000 give 1800. An event
      // published after now was taken, but read in the same batch, would come out negative and is
      // recorded as 0.
      latencies_us.push_back(std::uint32_t(std::max<std::int64_t>(0, now - sent) / 1000));
      frames.fetch_add(1, std::memory_order_relaxed);
      at = close + 1;
      consumed = std::size_t(at - base);
    }
    c.carry.erase(0, consumed);
  }
};

}  // namespace

int main() {
  const std::size_t subscribers = env_u64("ZARNDB_BENCH_SSE_SUBSCRIBERS", 1000);
  const std::uint64_t rate = env_u64("ZARNDB_BENCH_SSE_RATE", 10000);
  const std::uint64_t seconds = env_u64("ZARNDB_BENCH_SSE_SECONDS", 10);

  // Each subscriber costs two descriptors here, the client's end and the server's, so 1000 of them
  // need more than 2000. The soft limit is raised to the hard one.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  const auto dir = bench::temp_dir("event_stream");
  boost::asio::io_context io;
  // Keeps io.run() from returning in the server threads while nothing is pending.
  auto work = boost::asio::make_work_guard(io);
  server::AppOptions options;
  options.database_path = dir / "data.zarndb";
  options.shutdown = std::make_shared<server::ShutdownSignal>();
  auto made = server::build_app(io.get_executor(), std::move(options));
  if (!made) {
    std::fprintf(stderr, "build_app failed: %s\n", made.error().c_str());
    return 1;
  }
  std::optional<server::BuiltApp> app = std::move(*made);
  http::ServerOptions server_options;
  server_options.host = "127.0.0.1";
  // Port 0 lets the system pick a free port; the clients ask srv->port() for it.
  server_options.port = 0;
  auto created = http::Server::create(io, server_options, app->router.handler);
  if (!created) {
    std::fprintf(stderr, "bind failed: %s\n", created.error().message().c_str());
    return 1;
  }
  std::unique_ptr<http::Server> srv = std::move(*created);
  srv->start();
  const unsigned io_threads =
      unsigned(env_u64("ZARNDB_BENCH_SSE_SERVER_THREADS", std::max(2u, std::thread::hardware_concurrency())));
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < io_threads; ++i) threads.emplace_back([&io] { io.run(); });

  // The subscribers.
  std::vector<Client> clients(subscribers);
  const std::string request = "GET /system/events HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (Client& c : clients) {
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(srv->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "connect failed: %s\n", std::strerror(errno));
      return 1;
    }
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return 1;
  }
  // Publishing must not begin before every stream is subscribed, since the expected count is
  // events times subscribers.
  const auto subscribed_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (app->event_bus->subscriber_count() < subscribers && std::chrono::steady_clock::now() < subscribed_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (app->event_bus->subscriber_count() < subscribers) {
    std::fprintf(stderr, "only %zu of %zu streams subscribed\n", app->event_bus->subscriber_count(), subscribers);
    return 1;
  }

  const std::size_t reader_count = env_u64("ZARNDB_BENCH_SSE_READERS", 8);
  std::vector<std::unique_ptr<Reader>> readers;
  for (std::size_t r = 0; r < reader_count; ++r) readers.push_back(std::make_unique<Reader>());
  // Dealt in turn: with 8 readers, clients 0, 8 and 16 go to reader 0. The pointers hold because
  // the clients vector is never resized after this.
  for (std::size_t i = 0; i < clients.size(); ++i) readers[i % reader_count]->clients.push_back(&clients[i]);
  // Room for every expected sample, so that no vector regrows during the measurement. The defaults
  // give 100,000,000 / 8 + 1024 = 12,501,024 samples of 4 bytes for each reader.
  for (auto& r : readers) r->latencies_us.reserve(std::size_t(rate * seconds * subscribers / reader_count + 1024));
  std::atomic<bool> stop{false};
  std::vector<std::thread> reader_threads;
  for (auto& r : readers) reader_threads.emplace_back([&r, &stop] { r->run(stop); });

  // Publishing, paced per millisecond.
  const double process0 = process_cpu_s();
  const auto wall0 = std::chrono::steady_clock::now();
  // This and published are plain variables: the publisher writes them and main reads them only
  // after the join.
  double publish_cpu = 0;
  std::uint64_t published = 0;
  const std::uint64_t total = rate * seconds;
  std::thread publisher([&] {
    auto next = std::chrono::steady_clock::now();
    const double per_ms = double(rate) / 1000.0;
    // Carries the fraction of an event from one millisecond to the next: at 2500 events/s, 2.5 are
    // owed, 2 go out, and the next round has 3.0 and sends 3.
    double owed = 0;
    while (published < total) {
      owed += per_ms;
      const double c0 = thread_cpu_s();
      for (; owed >= 1.0 && published < total; owed -= 1.0, ++published) {
        // "t" must stay the last field, because consume reads digits from the mark up to the next
        // closing brace.
        const std::string payload = "{\"seq\":" + std::to_string(published) + ",\"t\":" + std::to_string(steady_ns()) + "}";
        app->event_bus->publish(events::EngineEvent::make("metrics", "system", payload));
      }
      // Adds the CPU of the batch only, including the building of its payloads, and leaves out the
      // sleep.
      publish_cpu += thread_cpu_s() - c0;
      // Counts from the previous deadline, not from now, so after a late batch the following
      // sleeps return at once until the rate is caught up.
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
  });
  publisher.join();
  const double publish_wall = bench::seconds_since(wall0);

  const std::uint64_t expected = published * subscribers;
  auto delivered = [&] {
    std::uint64_t n = 0;
    for (auto& r : readers) n += r->frames.load();
    return n;
  };
  // Frames still on their way get up to 10 seconds; any that never come show as a delivered share
  // below 100 %.
  const auto drain_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (delivered() < expected && std::chrono::steady_clock::now() < drain_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double wall = bench::seconds_since(wall0);
  // Read before the samples are merged and sorted, which would otherwise count as server CPU.
  const double process_cpu = process_cpu_s() - process0;
  stop = true;
  for (auto& t : reader_threads) t.join();

  std::vector<std::uint32_t> all;
  double client_cpu = 0;
  for (auto& r : readers) {
    all.insert(all.end(), r->latencies_us.begin(), r->latencies_us.end());
    client_cpu += r->cpu_s;
  }
  std::sort(all.begin(), all.end());
  // Picks a sample by rank without interpolating: of 1001 samples, p50 is index 500, and 1500 µs
  // prints as 1.5 ms. Without samples it gives 0.
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::size_t(p * double(all.size() - 1))] / 1000.0; };

  std::printf("event streams: %zu subscribers, %llu events/s for %llu s, %u server threads, %u cores\n",
              subscribers, static_cast<unsigned long long>(rate), static_cast<unsigned long long>(seconds),
              io_threads, std::thread::hardware_concurrency());
  line("published events/s", double(published) / publish_wall, "events/s");
  line("frames delivered (of expected)", 100.0 * double(all.size()) / double(std::max<std::uint64_t>(1, expected)),
       "%");
  line("frames delivered per second", double(all.size()) / wall, "frames/s");
  line("delivery latency p50", pct(0.50), "ms");
  line("delivery latency p99", pct(0.99), "ms");
  line("delivery latency p99.9", pct(0.999), "ms");
  line("delivery latency max", pct(1.0), "ms");
  // Divided by the publishing time alone, whereas the server and client figures below use the time
  // that includes the drain.
  line("bus CPU (publish + wake-ups), share of one core", 100.0 * publish_cpu / publish_wall, "%");
  line("bus CPU, share of the process's CPU", 100.0 * publish_cpu / std::max(1e-9, process_cpu), "%");
  // Still includes the publisher's CPU, and can exceed 100 % since several threads add up.
  line("server CPU (process less the client threads)", 100.0 * (process_cpu - client_cpu) / wall, "% of a core");
  line("client CPU (reader threads)", 100.0 * client_cpu / wall, "% of a core");

  app->event_bus->close();
  for (Client& c : clients) ::close(c.fd);
  // The shutdown coroutine runs on the server threads while main blocks in get(), so the
  // io_context may be stopped only afterwards.
  boost::asio::co_spawn(io, srv->shutdown(std::chrono::milliseconds(2000)), boost::asio::use_future).get();
  srv.reset();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  // The handlers use the application, so it is destroyed only once no server thread runs, and its
  // database directory is removed after that.
  app.reset();
  bench::remove_temp_dirs();
  return 0;
}
