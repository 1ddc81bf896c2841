// `stress`: a load generator against a running server. Each worker is one
// keep-alive connection of its own (one libcurl handle) with a generator
// seeded from the system's random source and one payload buffer it refills
// for every write. A few threads drive the workers, each through one libcurl
// multi handle: a thread per connection spent more on waking threads than on
// the requests.

#include <curl/curl.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <optional>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarndb-cli/commands/offline_commands.h"
#include "zarndb-cli/commands/offline_frame.h"
#include "zarndb-cli/lib/byte_size.h"
#include "zarndb-cli/lib/stress_options.h"
#include "zarndb-lib/core/random.h"
#include "zarndb-lib/engine/system/uuid.h"
#include "zarndb-lib/http/reason_phrase.h"

namespace zarndb::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMaxConcurrency = 10000;
// Threads that drive the connections.
constexpr std::size_t kDriverThreads = 4;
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

class KnownFiles {
 public:
  void add(std::string path) {
    std::unique_lock lock(mutex_);
    paths_.push_back(std::move(path));
  }
  std::optional<std::string> pick(std::mt19937_64& rng) const {
    std::shared_lock lock(mutex_);
    if (paths_.empty()) return std::nullopt;
    std::uniform_int_distribution<std::size_t> index(0, paths_.size() - 1);
    return paths_[index(rng)];
  }

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::string> paths_;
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
  std::string url;
  StressOperation kind = StressOperation::Read;
  Clock::time_point started;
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
bool prepare(Worker& w, const Run& run, Clock::time_point give_up) {
  StressOperation kind = run.operation;
  if (kind == StressOperation::Mixed) kind = w.rng() < (1ull << 63) ? StressOperation::Write : StressOperation::Read;
  std::string path;
  if (kind == StressOperation::Write) {
    path = run.args.path_prefix + "/" + system::Uuid::new_v4().to_string();
    w.payload.resize(static_cast<std::size_t>(run.file_size));
    std::mt19937_64 fill(core::random_u64());
    for (std::size_t i = 0; i < w.payload.size(); i += 8) {
      const std::uint64_t word = fill();
      std::memcpy(w.payload.data() + i, &word, std::min<std::size_t>(8, w.payload.size() - i));
    }
  } else {
    auto picked = run.files.pick(w.rng);
    if (!picked) return false;
    path = std::move(*picked);
  }
  if (const std::uint64_t g = run.token.generation(); g != w.token_generation) {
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
  w.kind = kind;
  w.url = run.args.target + "/files" + path;
  curl_easy_setopt(h, CURLOPT_URL, w.url.c_str());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  if (kind == StressOperation::Write) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, w.write_headers.get());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, w.payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(w.payload.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, w.read_headers.get());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  w.started = Clock::now();
  return true;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs `count` workers on this thread until the deadline; their samples.
std::vector<StressSample> drive_workers(const Run& run, std::size_t count) {
  std::vector<StressSample> samples;
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  Handle renew(curl_easy_init());
  if (!multi || !renew) return samples;
  const Clock::time_point give_up = run.deadline + kDeadlineGrace;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<Worker*> idle;
  for (std::size_t i = 0; i < count; ++i) {
    auto w = std::make_unique<Worker>();
    if (!w->handle) continue;
    set_up(*w);
    idle.push_back(w.get());
    workers.push_back(std::move(w));
  }
  int running = 0;
  for (;;) {
    // Idle workers start their next request while the run lasts.
    const auto now = Clock::now();
    if (now < run.deadline) {
      std::vector<Worker*> waiting;
      for (Worker* w : idle) {
        if (prepare(*w, run, give_up)) curl_multi_add_handle(multi.get(), w->handle.get());
        else waiting.push_back(w);
      }
      idle.swap(waiting);
    } else {
      idle.clear();
    }
    curl_multi_perform(multi.get(), &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Worker* w = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&w));
      const CURLcode rc = m->data.result;
      curl_multi_remove_handle(multi.get(), m->easy_handle);
      long status = 0;
      if (rc == CURLE_OK) curl_easy_getinfo(w->handle.get(), CURLINFO_RESPONSE_CODE, &status);
      const auto latency = Clock::now() - w->started;
      const bool ok = rc == CURLE_OK && status >= 200 && status <= 299;
      if (rc == CURLE_OK && status == 401) run.token.renew_once(renew.get());
      if (ok && w->kind == StressOperation::Write) run.files.add(w->url.substr(run.args.target.size() + 6));
      samples.push_back({std::chrono::duration_cast<std::chrono::nanoseconds>(latency), ok, w->kind});
      idle.push_back(w);
    }
    // Requests still out at give_up time out then and count as failed.
    if (running == 0 && Clock::now() >= run.deadline) break;
    curl_multi_poll(multi.get(), nullptr, 0, running == 0 ? 1 : 100, nullptr);
  }
  for (auto& w : workers) curl_multi_remove_handle(multi.get(), w->handle.get());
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

  curl_global_init(CURL_GLOBAL_DEFAULT);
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
  KnownFiles files;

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
    for (auto& p : paths) files.add(std::move(p));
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
