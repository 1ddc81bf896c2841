#pragma once
// Running blocking work (engine calls, hashing) off the async threads.

#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarndb-lib/http/message.h"

namespace zarndb::http {

// The process's pool for blocking work (sized to the cores, at least 4).
boost::asio::thread_pool& blocking_pool();
// A pool for jobs that mostly wait (on another thread's I/O, say) rather than
// compute: many threads, so that waiting jobs never hold up blocking work.
inline constexpr unsigned kWaitingPoolThreads = 128;
boost::asio::thread_pool& waiting_pool();

namespace detail {
template <class F>
auto blocking_body(F fn) -> Task<std::invoke_result_t<F>> {
  co_return fn();
}
}  // namespace detail

// co_await run_blocking([&] { return engine_call(); }) — resumes on the
// caller's executor with the function's result.
//
// g++ 12 destroys a temporary with a non-trivial destructor twice when it
// lives across a co_await, so a job that owns anything (captures by value of
// strings, handles ...) must be a named object: `auto job = [...] {...};
// co_await run_blocking(job);` — the job is taken over (moved from).
template <class F>
auto run_blocking(F&& fn) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
  static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::decay_t<F>>,
                "pass a job that owns state as a named object (see run_blocking)");
  return boost::asio::co_spawn(blocking_pool(), detail::blocking_body(std::decay_t<F>(std::move(fn))),
                               boost::asio::use_awaitable);
}

// As run_blocking, with an exception that ends the job turned into its text.
// Callers make the task in one statement and await it in the next, so that
// no temporary with a destructor spans the suspension.
template <class F>
Task<std::expected<std::invoke_result_t<F&>, std::string>> run_job(F fn,
                                                                   boost::asio::thread_pool& pool = blocking_pool()) {
  using R = std::invoke_result_t<F&>;
  auto body = [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); };
  try {
    auto job = boost::asio::co_spawn(pool, std::move(body), boost::asio::use_awaitable);
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("unknown failure"));
  }
}

}  // namespace zarndb::http
