#include "zarndb-lib/http/io_threads.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace zarndb::http {

IoThreads::IoThreads(unsigned threads) {
  const unsigned n = std::max(1u, threads);
  for (unsigned i = 0; i < n; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    // A timer opens the loop's reactor (its descriptors) now rather than with
    // the first connection placed there. The strand service comes first, as on
    // a loop whose first use is a connection's strand: services shut down in
    // the reverse order, so a reactor's dropped handlers can still hand their
    // coroutine frames to the strands for destruction.
    (void)boost::asio::make_strand(loops_.back()->io);
    boost::asio::steady_timer opener(loops_.back()->io);
  }
  for (auto& loop : loops_) threads_.emplace_back([io = &loop->io] { io->run(); });
}

IoThreads::~IoThreads() {
  stop();
  // Handlers still pending (a timer of a request cut off at shutdown, say) are
  // destroyed on every loop before any loop goes: destroying one may touch a
  // connection's objects on another loop.
  for (auto& loop : loops_) loop->io.shutdown();
}

std::vector<boost::asio::io_context*> IoThreads::contexts() {
  std::vector<boost::asio::io_context*> out;
  for (auto& loop : loops_) out.push_back(&loop->io);
  return out;
}

void IoThreads::stop() {
  if (threads_.empty()) return;
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace zarndb::http
