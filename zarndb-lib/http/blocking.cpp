#include "zarndb-lib/http/blocking.h"

#include <algorithm>
#include <thread>

namespace zarndb::http {

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: work may still be queued while static objects go away.
  static auto* pool = new boost::asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

boost::asio::thread_pool& waiting_pool() {
  static auto* pool = new boost::asio::thread_pool(kWaitingPoolThreads);
  return *pool;
}

}  // namespace zarndb::http
