#pragma once
// A bounded write load against a running server: a few threads PUT small
// files of their own under /files, each until it has made its share of
// requests, the time runs out, or the server stops answering. Every write
// that got a 2xx reply is remembered with its content.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/process/server_process.h"

namespace zarndb::process_testing {

class WriteLoad {
 public:
  struct Limits {
    int threads = 4;
    int requests_per_thread = 400;
    std::chrono::milliseconds duration{20000};
    std::string prefix = "/load";  // every path lies below it
  };

  WriteLoad(std::string base_url, Limits limits) : base_url_(std::move(base_url)), limits_(limits) {
    running_.store(limits_.threads);
    for (int t = 0; t < limits_.threads; ++t) threads_.emplace_back([this, t] { run(t); });
  }
  ~WriteLoad() { join(); }
  WriteLoad(const WriteLoad&) = delete;
  WriteLoad& operator=(const WriteLoad&) = delete;

  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  // Waits until `n` writes were acknowledged (or the load ended); bounded.
  bool wait_for_acknowledged(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (acknowledged_count_.load() < n && running_.load() > 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return acknowledged_count_.load() >= n;
  }

  // Path (below /files) -> content, of every acknowledged write.
  std::map<std::string, std::string> acknowledged() const {
    std::lock_guard lock(mu_);
    return acknowledged_;
  }
  int failures() const { return failures_.load(); }

  static std::string content_for(const std::string& path) {
    std::string body = "content of " + path + "\n";
    while (body.size() < 3000) body += body;
    return body;
  }

 private:
  void run(int thread) {
    const auto end = std::chrono::steady_clock::now() + limits_.duration;
    for (int i = 0; i < limits_.requests_per_thread && std::chrono::steady_clock::now() < end; ++i) {
      const std::string path = limits_.prefix + "/t" + std::to_string(thread) + "/f" + std::to_string(i) + ".txt";
      const std::string body = content_for(path);
      const auto reply = request("PUT", base_url_ + "/files" + path, body, std::chrono::seconds(15));
      if (reply.status >= 200 && reply.status < 300) {
        std::lock_guard lock(mu_);
        acknowledged_[path] = body;
        acknowledged_count_.fetch_add(1);
      } else {
        // A stopping server refuses or drops connections: stop after a few.
        if (failures_.fetch_add(1) > 20) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    running_.fetch_sub(1);
  }

  std::string base_url_;
  Limits limits_;
  std::vector<std::thread> threads_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> acknowledged_;
  std::atomic<std::size_t> acknowledged_count_{0};
  std::atomic<int> failures_{0};
  std::atomic<int> running_{0};
};

}  // namespace zarndb::process_testing
