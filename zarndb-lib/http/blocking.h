#pragma once
// Running blocking work (engine calls, hashing) off the async threads.

#include <functional>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarndb-lib/http/message.h"

namespace zarndb::http {

// The process's pool for blocking work (sized to the cores, at least 4).
boost::asio::thread_pool& blocking_pool();

// co_await run_blocking([&] { return engine_call(); }) — resumes on the
// caller's executor with the function's result.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      blocking_pool(), [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); }, boost::asio::use_awaitable);
}

}  // namespace zarndb::http
