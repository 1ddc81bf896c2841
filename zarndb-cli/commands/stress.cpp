// `stress`: a load generator against a running server. Each worker is one
// keep-alive connection of its own (one libcurl handle) with a generator
// seeded from the system's random source and one payload buffer it refills
// for every write. A few threads drive the workers, each through one libcurl
// multi handle on an epoll set: a thread per connection spent more on waking
// threads than on the requests.

#include <curl/curl.h>

#include <fmt/format.h>

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <optional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarndb-cli/commands/offline_commands.h"
#include "zarndb-cli/commands/offline_frame.h"
#include "zarndb-cli/lib/block_cache.h"
#include "zarndb-cli/lib/byte_size.h"
#include "zarndb-cli/lib/stress_options.h"
#include "zarndb-lib/core/random.h"
#include "zarndb-lib/engine/system/uuid.h"
#include "zarndb-lib/http/reason_phrase.h"

namespace zarndb::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMaxConcurrency = 10000;
// Threads that drive the connections: eight beat four on both requests per
// second and client CPU per request against a server on the same machine.
constexpr std::size_t kDriverThreads = 8;
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// Requests still running this long after the deadline are given up.
constexpr auto kDeadlineGrace = std::chrono::seconds(30);

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Handle = std::unique_ptr<CURL, CurlDeleter>;

struct Reply {
  long status = 0;
  std::string body;
  std::string error;  // set when no reply came
};

std::size_t keep_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::size_t drop_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One request on `handle`, whose connection stays open for the next.
Reply perform(CURL* h, const std::string& method, const std::string& url, const std::string& token,
              const std::string* body, bool keep, Clock::time_point give_up, const std::string& content_type = "") {
  Reply reply;
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  if (give_up != Clock::time_point::max()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  curl_slist* headers = nullptr;
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  if (!content_type.empty()) headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
  if (body != nullptr && content_type.empty()) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body != nullptr ? body->data() : "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
  }
  if (keep) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, drop_body);
  }
  const CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
    return reply;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

std::string status_text(long status) {
  const std::string_view reason = http::reason_phrase(static_cast<int>(status));
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// The token exchange; the token or the failure text.
std::expected<std::string, std::string> sign_in(CURL* h, const StressArgs& args) {
  const std::string body = nlohmann::json{{"api_key", args.api_key}}.dump();
  Reply r = perform(h, "POST", args.target + "/auth/token", "", &body, true, Clock::now() + kDeadlineGrace,
                    "application/json");
  if (!r.error.empty()) return std::unexpected("authentication request failed: " + r.error);
  if (r.status < 200 || r.status > 299)
    return std::unexpected(fmt::format("authentication failed with status {}: {}", status_text(r.status), r.body));
  auto json = nlohmann::json::parse(r.body, nullptr, false);
  if (json.is_discarded()) return std::unexpected("failed to parse authentication response: not JSON");
  if (!json.is_object() || !json.contains("token") || !json["token"].is_string())
    return std::unexpected("authentication response missing 'token' field");
  return json["token"].get<std::string>();
}

// The access token of the run; a 401 in the middle of it signs in once more.
class Token {
 public:
  Token(std::string token, const StressArgs& args) : token_(std::move(token)), args_(args) {}
  std::string get() const {
    std::lock_guard lock(mutex_);
    return token_;
  }
  // Grows when the token changes.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  void renew_once(CURL* h) {
    std::lock_guard lock(mutex_);
    if (renewed_) return;
    renewed_ = true;
    if (auto fresh = sign_in(h, args_)) {
      token_ = std::move(*fresh);
      generation_.fetch_add(1, std::memory_order_release);
    }
  }

 private:
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex mutex_;
  std::string token_;
  bool renewed_ = false;
  const StressArgs& args_;
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A file of the run: its URL as text and parsed once, so a read does not
// parse it again.
struct KnownFile {
  std::string url;
  std::unique_ptr<CURLU, UrlDeleter> parsed;
};

// The files of the run, append-only: workers pick one on every read without
// a lock (a count published after each entry), writers append under a lock.
// Entries never move: segment k holds kFirst << k of them.
class KnownFiles {
 public:
  explicit KnownFiles(std::string base) : base_(std::move(base)) {}
  // `path` is a database path.
  void add_path(std::string_view path) { add_url(base_ + std::string(path)); }
  void add_url(std::string url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) parsed.reset();
    std::lock_guard lock(mutex_);
    const std::size_t i = size_.load(std::memory_order_relaxed);
    const auto [k, offset] = place(i);
    if (k >= segments_.size()) return;
    if (!segments_[k]) segments_[k] = std::make_unique<KnownFile[]>(kFirst << k);
    segments_[k][offset] = {std::move(url), std::move(parsed)};
    size_.store(i + 1, std::memory_order_release);
  }
  const KnownFile* pick(std::mt19937_64& rng) const {
    const std::size_t n = size_.load(std::memory_order_acquire);
    if (n == 0) return nullptr;
    std::uniform_int_distribution<std::size_t> index(0, n - 1);
    const auto [k, offset] = place(index(rng));
    return &segments_[k][offset];
  }

 private:
  static constexpr std::size_t kFirst = 1024;
  static std::pair<std::size_t, std::size_t> place(std::size_t i) {
    const std::size_t k = static_cast<std::size_t>(std::bit_width(i / kFirst + 1)) - 1;
    return {k, i - kFirst * ((std::size_t{1} << k) - 1)};
  }
  std::string base_;
  std::mutex mutex_;
  std::atomic<std::size_t> size_{0};
  std::array<std::unique_ptr<KnownFile[]>, 40> segments_;
};

struct Run {
  const StressArgs& args;
  StressOperation operation;
  std::uint64_t file_size;
  Clock::time_point deadline;
  Token& token;
  KnownFiles& files;
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// One connection and what its request in flight needs.
struct Worker {
  Handle handle{curl_easy_init()};
  std::mt19937_64 rng{core::random_u64()};
  std::string payload;
  std::string write_url;
  const KnownFile* read = nullptr;  // the file of a read
  StressOperation kind = StressOperation::Read;
  Clock::time_point started;
  bool in_flight = false;
  std::uint64_t token_generation = ~std::uint64_t{0};
  Slist read_headers, write_headers;
};

// The options every request of a worker shares, set once.
void set_up(Worker& w) {
  CURL* h = w.handle.get();
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, drop_body);
  curl_easy_setopt(h, CURLOPT_PRIVATE, &w);
}

// Sets the worker's next request; false when there is nothing to read yet.
bool prepare(Worker& w, const Run& run) {
  StressOperation kind = run.operation;
  if (kind == StressOperation::Mixed) kind = w.rng() < (1ull << 63) ? StressOperation::Write : StressOperation::Read;
  if (kind == StressOperation::Write) {
    w.write_url.assign(run.args.target).append("/files").append(run.args.path_prefix).append("/");
    w.write_url.append(system::Uuid::new_v4().to_string());
    w.payload.resize(static_cast<std::size_t>(run.file_size));
    std::mt19937_64 fill(core::random_u64());
    for (std::size_t i = 0; i < w.payload.size(); i += 8) {
      const std::uint64_t word = fill();
      std::memcpy(w.payload.data() + i, &word, std::min<std::size_t>(8, w.payload.size() - i));
    }
  } else {
    w.read = run.files.pick(w.rng);
    if (w.read == nullptr) return false;
  }
  const std::uint64_t g = run.token.generation();
  const bool headers_changed = g != w.token_generation;
  if (headers_changed) {
    const std::string auth = "Authorization: Bearer " + run.token.get();
    curl_slist* read = curl_slist_append(nullptr, auth.c_str());
    read = curl_slist_append(read, "Expect:");
    curl_slist* write = curl_slist_append(nullptr, auth.c_str());
    write = curl_slist_append(write, "Content-Type:");
    write = curl_slist_append(write, "Expect:");
    w.read_headers.reset(read);
    w.write_headers.reset(write);
    w.token_generation = g;
  }
  CURL* h = w.handle.get();
  // libcurl takes the parsed URL over the text when it has one.
  if (kind == StressOperation::Read && w.read->parsed) {
    curl_easy_setopt(h, CURLOPT_CURLU, w.read->parsed.get());
  } else {
    curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
    curl_easy_setopt(h, CURLOPT_URL, kind == StressOperation::Write ? w.write_url.c_str() : w.read->url.c_str());
  }
  if (kind == StressOperation::Write) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, w.write_headers.get());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, w.payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(w.payload.size()));
  } else if (w.kind != StressOperation::Read || headers_changed) {
    // A read after a read keeps the options it had.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, w.read_headers.get());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  w.kind = kind;
  w.started = Clock::now();
  return true;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// A thread's connections on one epoll set: libcurl is told which socket is
// ready, and a worker whose request ended starts its next one at once (it
// waited for the thread's next wake before).
//
// libcurl lets go of a connection's socket when a request ends and asks for
// it again when the next one starts on it; a socket it let go of stays in the
// set, so a request on a kept-alive connection costs no epoll_ctl. Sockets are
// closed through on_close, which forgets them, so a reused descriptor number
// is registered afresh.
struct EventLoop {
  struct Watch {
    bool in_set = false;   // registered with the epoll set
    bool wanted = false;   // libcurl waits on it
    std::uint32_t events = 0;
  };
  int epoll = -1;
  std::optional<Clock::time_point> timer;  // libcurl's next timeout
  std::vector<Watch> watches;              // by descriptor

  Watch& watch(curl_socket_t s) {
    const auto i = static_cast<std::size_t>(s);
    if (i >= watches.size()) watches.resize(std::max<std::size_t>(i + 1, watches.size() * 2));
    return watches[i];
  }
  void unregister(curl_socket_t s) {
    Watch& w = watch(s);
    if (w.in_set) ::epoll_ctl(epoll, EPOLL_CTL_DEL, s, nullptr);
    w = Watch{};
  }
  // Closing a socket takes it out of the set.
  void forget(curl_socket_t s) { watch(s) = Watch{}; }
  ~EventLoop() {
    if (epoll >= 0) ::close(epoll);
  }
};

int on_socket(CURL*, curl_socket_t s, int what, void* loop_ptr, void*) {
  auto* loop = static_cast<EventLoop*>(loop_ptr);
  EventLoop::Watch& w = loop->watch(s);
  if (what == CURL_POLL_REMOVE) {
    w.wanted = false;
    return 0;
  }
  const std::uint32_t events =
      ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
  w.wanted = true;
  if (w.in_set && w.events == events) return 0;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = s;
  if (::epoll_ctl(loop->epoll, w.in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev) != 0) {
    if (errno == ENOENT) ::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, s, &ev);
    else if (errno == EEXIST) ::epoll_ctl(loop->epoll, EPOLL_CTL_MOD, s, &ev);
  }
  w.in_set = true;
  w.events = events;
  return 0;
}

int on_close(void* loop_ptr, curl_socket_t s) {
  static_cast<EventLoop*>(loop_ptr)->forget(s);
  return ::close(s);
}

int on_timer(CURLM*, long timeout_ms, void* loop_ptr) {
  auto* loop = static_cast<EventLoop*>(loop_ptr);
  if (timeout_ms < 0) loop->timer.reset();
  else loop->timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
  return 0;
}

// Runs `count` workers on this thread until the deadline; their samples.
std::vector<StressSample> drive_workers(const Run& run, std::size_t count) {
  std::vector<StressSample> samples;
  // Declared before the multi handle: closing its cached connections calls on_close.
  EventLoop loop;
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  Handle renew(curl_easy_init());
  loop.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (!multi || !renew || loop.epoll < 0) return samples;
  curl_multi_setopt(multi.get(), CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(multi.get(), CURLMOPT_SOCKETDATA, &loop);
  curl_multi_setopt(multi.get(), CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(multi.get(), CURLMOPT_TIMERDATA, &loop);
  // Every worker's connection stays cached while its handle is out between
  // two requests: by default the cache holds four per handle still added, so
  // when most workers had just finished it closed kept-alive connections.
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(count));
  const Clock::time_point give_up = run.deadline + kDeadlineGrace;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<Worker*> idle;
  for (std::size_t i = 0; i < count; ++i) {
    auto w = std::make_unique<Worker>();
    if (!w->handle) continue;
    set_up(*w);
    curl_easy_setopt(w->handle.get(), CURLOPT_CLOSESOCKETFUNCTION, on_close);
    curl_easy_setopt(w->handle.get(), CURLOPT_CLOSESOCKETDATA, &loop);
    idle.push_back(w.get());
    workers.push_back(std::move(w));
  }
  std::size_t in_flight = 0;
  std::vector<Worker*> waiting;
  const auto record = [&](Worker* w, bool ok) {
    const auto latency = Clock::now() - w->started;
    samples.push_back({std::chrono::duration_cast<std::chrono::nanoseconds>(latency), ok, w->kind});
  };
  // Idle workers start their next request while the run lasts.
  const auto start_idle = [&] {
    if (Clock::now() >= run.deadline) {
      idle.clear();
      return false;
    }
    waiting.clear();
    bool started = false;
    for (Worker* w : idle) {
      if (prepare(*w, run)) {
        curl_multi_add_handle(multi.get(), w->handle.get());
        w->in_flight = true;
        ++in_flight;
        started = true;
      } else {
        waiting.push_back(w);
      }
    }
    idle.swap(waiting);
    return started;
  };
  int running = 0;
  // Records the requests that ended; their workers become idle.
  const auto collect = [&] {
    bool any = false;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Worker* w = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&w));
      const CURLcode rc = m->data.result;
      curl_multi_remove_handle(multi.get(), m->easy_handle);
      w->in_flight = false;
      --in_flight;
      long status = 0;
      if (rc == CURLE_OK) curl_easy_getinfo(w->handle.get(), CURLINFO_RESPONSE_CODE, &status);
      const bool ok = rc == CURLE_OK && status >= 200 && status <= 299;
      record(w, ok);
      if (rc == CURLE_OK && status == 401) run.token.renew_once(renew.get());
      if (ok && w->kind == StressOperation::Write) run.files.add_url(w->write_url);
      idle.push_back(w);
      any = true;
    }
    return any;
  };
  std::array<epoll_event, 64> events{};
  for (;;) {
    // New requests are sent at once instead of after a zero-time epoll_wait
    // (adding one sets libcurl's timer to now).
    bool ended = false;
    if (start_idle() && loop.timer && *loop.timer <= Clock::now()) {
      loop.timer.reset();
      curl_multi_socket_action(multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
      ended = collect();  // an answer can be read at once
    }
    const auto now = Clock::now();
    if (in_flight == 0 && now >= run.deadline) break;
    if (now >= give_up) {
      // Requests still out this long after the deadline count as failed.
      for (auto& w : workers) {
        if (!w->in_flight) continue;
        curl_multi_remove_handle(multi.get(), w->handle.get());
        w->in_flight = false;
        record(w.get(), false);
      }
      break;
    }
    int wait_ms = in_flight == 0 ? 1 : 100;
    if (!idle.empty()) wait_ms = std::min(wait_ms, ended ? 0 : 10);  // 10: reads waiting for a first write
    if (loop.timer) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(*loop.timer - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(until, 0, wait_ms));
    }
    // Asked even when a timer is due: skipping it left ready sockets to libcurl's own polls.
    const int n = ::epoll_wait(loop.epoll, events.data(), static_cast<int>(events.size()), wait_ms);
    for (int i = 0; i < n; ++i) {
      const std::uint32_t e = events[static_cast<std::size_t>(i)].events;
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (!loop.watch(fd).wanted) {
        // An idle kept-alive connection was closed by the peer (or sent
        // something): libcurl sees that when it next picks the connection.
        loop.unregister(fd);
        continue;
      }
      int mask = 0;
      if ((e & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) != 0) mask |= CURL_CSELECT_IN;
      if ((e & EPOLLOUT) != 0) mask |= CURL_CSELECT_OUT;
      if ((e & EPOLLERR) != 0) mask |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi.get(), fd, mask, &running);
    }
    if (loop.timer && Clock::now() >= *loop.timer) {
      loop.timer.reset();
      curl_multi_socket_action(multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
    }
    collect();
  }
  for (auto& w : workers)
    if (w->in_flight) curl_multi_remove_handle(multi.get(), w->handle.get());
  return samples;
}

// The paths of the files (entry type 2) of a listing's items, in order.
std::vector<std::string> collect_listing_file_paths(const nlohmann::json& items) {
  std::vector<std::string> paths;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto type = item.find("entry_type");
    auto path = item.find("path");
    if (type == item.end() || !type->is_number_unsigned() || type->get<std::uint64_t>() != 2) continue;
    if (path == item.end() || !path->is_string()) continue;
    paths.push_back(path->get<std::string>());
  }
  return paths;
}

int failed(std::string_view message) {
  err_line(fmt::format("Stress test failed: {}", message));
  return 1;
}

}  // namespace

int run_stress_command(const StressArgs& args) {
  auto duration = parse_duration(args.duration);
  if (!duration) return failed(duration.error());
  auto file_size = parse_file_size(args.file_size);
  if (!file_size) return failed(file_size.error());
  auto operation = parse_stress_operation(args.operation);
  if (!operation) return failed(operation.error());
  if (args.concurrency == 0) return failed("concurrency must be at least 1");
  if (args.concurrency > kMaxConcurrency) return failed(fmt::format("concurrency must be at most {}", kMaxConcurrency));
  // One payload buffer per worker: refuse what cannot be held at once.
  if (*operation != StressOperation::Read && *file_size > (std::uint64_t{4} << 30))
    return failed("file size must be at most 4 GiB");

  // malloc and free were a seventh of the client's work per request.
  curl_global_init_mem(CURL_GLOBAL_DEFAULT, block_cache::allocate, block_cache::release, block_cache::reallocate,
                       block_cache::duplicate, block_cache::allocate_zeroed);
  out_line(fmt::format("Authenticating with {}...", args.target));
  Handle handle(curl_easy_init());
  if (!handle) return failed("authentication request failed: cannot create an HTTP client");
  auto token_text = sign_in(handle.get(), args);
  if (!token_text) return failed(token_text.error());
  out_line("Authenticated successfully.");
  out_line(fmt::format("Starting stress test: {} workers, {:.1f}s duration, {} operation, {} file size",
                       args.concurrency, static_cast<double>(duration->count()) / 1e9, args.operation,
                       format_byte_size(*file_size)));
  Token token(*token_text, args);
  KnownFiles files(args.target + "/files");

  if (*operation == StressOperation::Read) {
    out_line(fmt::format("Discovering existing files at '{}'...", args.path_prefix));
    const std::string dir = args.path_prefix.ends_with('/') ? args.path_prefix : args.path_prefix + "/";
    Reply r = perform(handle.get(), "GET", args.target + "/files" + dir, token.get(), nullptr, true,
                      Clock::now() + kDeadlineGrace);
    std::string problem;
    std::vector<std::string> paths;
    if (!r.error.empty()) {
      problem = "directory listing request failed: " + r.error;
    } else if (r.status < 200 || r.status > 299) {
      problem = "directory listing failed with status " + status_text(r.status);
    } else if (auto json = nlohmann::json::parse(r.body, nullptr, false); json.is_discarded()) {
      problem = "failed to parse directory listing response: not JSON";
    } else if (!json.is_object() || !json.contains("items") || !json["items"].is_array()) {
      problem = "directory listing response missing 'items' array";
    } else {
      paths = collect_listing_file_paths(json["items"]);
    }
    if (!problem.empty()) {
      err_line(fmt::format("Warning: Failed to list directory '{}': {}", args.path_prefix, problem));
      err_line("Run a write stress test first to create files.");
      return 0;
    }
    if (paths.empty()) {
      err_line(fmt::format("Warning: No files found at '{}'. Run a write stress test first.", args.path_prefix));
      return 0;
    }
    out_line(fmt::format("Discovered {} existing files.", paths.size()));
    for (const auto& p : paths) files.add_path(p);
  }
  std::fflush(stdout);

  const Run run{args, *operation, *file_size, Clock::now() + *duration, token, files};
  const auto start = Clock::now();
  const std::size_t threads = std::min<std::size_t>(args.concurrency, kDriverThreads);
  std::vector<std::vector<StressSample>> per_worker(threads);
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    // The connections shared out as evenly as they go.
    const std::size_t count = args.concurrency / threads + (i < args.concurrency % threads ? 1 : 0);
    try {
      workers.emplace_back([&run, &per_worker, i, count] { per_worker[i] = drive_workers(run, count); });
    } catch (const std::system_error& e) {
      err_line(fmt::format("Worker task panicked: {}", e.what()));
    }
  }
  for (auto& w : workers) w.join();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  std::vector<StressSample> samples;
  for (auto& s : per_worker) samples.insert(samples.end(), s.begin(), s.end());
  const std::string report =
      stress_results_text(args.target, elapsed, args.concurrency, *operation, *file_size, samples);
  std::fwrite(report.data(), 1, report.size(), stdout);
  return 0;
}

}  // namespace zarndb::cli
