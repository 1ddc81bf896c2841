#pragma once
// The server's event loops: one io_context per thread. A connection lives on
// one of them from accept to close, so its reads, writes and the completions
// of its blocking jobs never wake another server thread.

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace zarndb::http {

class IoThreads {
 public:
  // `threads` loops (at least one), each run by its own thread from here on.
  explicit IoThreads(unsigned threads);
  // Stops and joins, as stop() does.
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  std::size_t size() const { return loops_.size(); }
  boost::asio::io_context& at(std::size_t i) { return loops_[i]->io; }
  // The loop for work that belongs to no connection (timers, signals, the
  // accept loop).
  boost::asio::io_context& first() { return at(0); }
  std::vector<boost::asio::io_context*> contexts();

  // Lets the loops run out of work, stops them and joins their threads. Owners
  // wait for the blocking jobs first (http::wait_for_blocking_jobs). Call it
  // from a thread of none of the loops; once only has an effect.
  void stop();

 private:
  // An io_context whose pending handlers can be dropped before any loop is
  // destroyed (see ~IoThreads).
  struct Context : boost::asio::io_context {
    Context() : io_context(1) {}
    using io_context::shutdown;
  };
  struct Loop {
    Loop() : work(boost::asio::make_work_guard(io)) {}
    Context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
};

}  // namespace zarndb::http
