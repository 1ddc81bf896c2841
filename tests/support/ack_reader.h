#pragma once
// The parent's side of the kill tests: a child writes a fixed-size record to a
// pipe for every write it has finished; the reader collects them while the
// child runs (so the child never blocks on a full pipe), and the child is
// killed at a random moment once it has done some work, not after a fixed
// delay a loaded machine may spend before the child's first write.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace zarndb::testing {

template <class Record>
class AckReader {
 public:
  // Takes over the read end `fd` and reads it until the writer side closes.
  explicit AckReader(int fd)
      : fd_(fd), thread_([this] {
          Record buf[256];
          std::size_t carry = 0;
          for (;;) {
            ssize_t r = ::read(fd_, reinterpret_cast<char*>(buf) + carry, sizeof(buf) - carry);
            if (r <= 0) break;
            carry += std::size_t(r);
            const std::size_t whole = carry / sizeof(Record);
            records_.insert(records_.end(), buf, buf + whole);
            count_ += whole;
            const std::size_t rest = carry % sizeof(Record);
            std::memmove(buf, reinterpret_cast<char*>(buf) + whole * sizeof(Record), rest);
            carry = rest;
          }
          closed_ = true;
        }) {}
  ~AckReader() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  AckReader(const AckReader&) = delete;
  AckReader& operator=(const AckReader&) = delete;

  // SIGKILLs `pid` after at least `min_records` arrived (or `limit` passed),
  // plus a random delay below `jitter`; returns every record received.
  std::vector<Record> kill_after(pid_t pid, std::size_t min_records, std::chrono::milliseconds jitter,
                                 std::mt19937_64& rng, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A child that ended on its own closed the pipe: no point waiting.
    while (count_ < min_records && !closed_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % std::uint64_t(jitter.count())));
    ::kill(pid, SIGKILL);
    thread_.join();
    return std::move(records_);
  }

 private:
  int fd_;
  std::vector<Record> records_;  // written by the reader thread only, until it is joined
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> closed_{false};
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace zarndb::testing
