#pragma once
// Running blocking work (engine calls, hashing) off the async threads.

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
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

// Jobs handed to the pool and not yet done with their caller's executor. A
// job's last act on the pool thread is to let go of that executor (a strand of
// the server's io_context), after its caller may already have resumed: the
// io_context must outlive that, so owners wait for the count to reach zero
// before they stop it.
namespace detail {
void job_started();
void job_finished();

// Runs `fn` on the pool and completes `handler` on its own executor with
// (exception, result).
template <class R, class F, class Handler>
void post_job(boost::asio::thread_pool& pool, F fn, Handler handler) {
  job_started();
  // The caller's executor is kept busy while the job runs.
  auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
  boost::asio::post(pool, [fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
    {
      // Everything the job holds goes in this scope, before the count drops.
      Handler done = std::move(handler);
      auto busy = std::move(work);
      std::exception_ptr error;
      std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
      {
        // The job and what it captured go before its caller resumes: once
        // resumed, the caller may end the program or free what a capture
        // points into.
        F job = std::move(fn);
        try {
          if constexpr (std::is_void_v<R>) {
            job();
            result.emplace(true);
          } else {
            result.emplace(job());
          }
        } catch (...) {
          error = std::current_exception();
        }
      }
      auto executor = boost::asio::get_associated_executor(done);
      if constexpr (std::is_void_v<R>) {
        boost::asio::dispatch(executor, [done = std::move(done), error]() mutable { std::move(done)(error); });
      } else {
        boost::asio::dispatch(executor, [done = std::move(done), error, result = std::move(result)]() mutable {
          std::move(done)(error, std::move(result));
        });
      }
    }
    job_finished();
  });
}

template <class R>
using JobSignature = std::conditional_t<std::is_void_v<R>, void(std::exception_ptr),
                                        void(std::exception_ptr, std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>)>;

template <class R, class F>
Task<R> submit(F fn, boost::asio::thread_pool& pool = blocking_pool()) {
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, JobSignature<R>>(
        [&pool](auto handler, F f) { post_job<R>(pool, std::move(f), std::move(handler)); }, boost::asio::use_awaitable,
        std::move(fn));
  } else {
    auto result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, JobSignature<R>>(
        [&pool](auto handler, F f) { post_job<R>(pool, std::move(f), std::move(handler)); }, boost::asio::use_awaitable,
        std::move(fn));
    co_return std::move(*result);
  }
}
}  // namespace detail

// Waits until every job handed to the pool has let go of its caller's
// executor, or `limit` passes; false when jobs are still out.
bool wait_for_blocking_jobs(std::chrono::milliseconds limit);

// co_await run_blocking([&] { return engine_call(); }) — resumes on the
// caller's executor with the function's result; an exception of the job is
// rethrown there.
//
// g++ 12 destroys a temporary with a non-trivial destructor twice when it
// lives across a co_await, so a job that owns anything (captures by value of
// strings, handles ...) must be a named object: `auto job = [...] {...};
// co_await run_blocking(job);` — the job is taken over (moved from).
template <class F>
auto run_blocking(F&& fn) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
  static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::decay_t<F>>,
                "pass a job that owns state as a named object (see run_blocking)");
  using R = std::invoke_result_t<std::decay_t<F>&>;
  return detail::submit<R>(std::decay_t<F>(std::move(fn)));
}

// As run_blocking, with an exception that ends the job turned into its text.
// Callers make the task in one statement and await it in the next, so that
// no temporary with a destructor spans the suspension.
template <class F>
Task<std::expected<std::invoke_result_t<F&>, std::string>> run_job(F fn,
                                                                   boost::asio::thread_pool& pool = blocking_pool()) {
  using R = std::invoke_result_t<F&>;
  try {
    auto job = detail::submit<R>(std::move(fn), pool);
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("unknown failure"));
  }
}

}  // namespace zarndb::http
