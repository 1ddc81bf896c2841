#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "zarndb-lib/http/blocking.h"

namespace zarndb::http {
namespace {

// What the job captures by value must survive until it runs on the pool:
// the coroutine that carries it is suspended while the pool works.
TEST(RunBlocking, CapturedValuesReachTheJobIntact) {
  boost::asio::io_context io;
  auto task = [&]() -> Task<std::size_t> {
    std::size_t total = 0;
    for (int i = 0; i < 200; ++i) {
      std::string text(1000 + i, static_cast<char>('a' + i % 26));
      std::vector<int> numbers(64, i);
      auto job = [text, numbers] { return text + std::to_string(numbers.back()); };
      std::string got = co_await run_blocking(job);
      EXPECT_EQ(got, std::string(1000 + i, static_cast<char>('a' + i % 26)) + std::to_string(i));
      total += got.size();
    }
    co_await run_blocking([] {});  // void jobs too
    co_return total;
  };
  auto result = boost::asio::co_spawn(io, task(), boost::asio::use_future);
  io.run();
  EXPECT_GT(result.get(), 200000u);
}

// A job's exception reaches its caller: rethrown by run_blocking, as text by
// run_job.
TEST(RunBlocking, AJobsExceptionReachesTheCaller) {
  boost::asio::io_context io;
  auto task = [&]() -> Task<std::string> {
    std::string seen;
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      seen = e.what();
    }
    auto job = run_job([]() -> int { throw std::runtime_error("still gone"); });
    auto outcome = co_await std::move(job);
    co_return seen + "|" + (outcome ? std::string("value") : outcome.error());
  };
  auto result = boost::asio::co_spawn(io, task(), boost::asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), "disk gone|still gone");
}

// An io_context may be stopped and destroyed only once no job still holds its
// executor: the wait reports jobs that are out and ends when they are done.
TEST(RunBlocking, TheWaitForJobsEndsWhenTheLastJobLetsGo) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::future<int> result;
  {
    boost::asio::io_context io;
    auto task = [&]() -> Task<int> {
      auto job = [released, &started] {
        started.set_value();
        released.wait();
        return 7;
      };
      co_return co_await run_blocking(job);
    };
    result = boost::asio::co_spawn(io, task(), boost::asio::use_future);
    std::thread runner([&] { io.run(); });  // returns once the job's work is done
    started.get_future().wait();
    EXPECT_FALSE(wait_for_blocking_jobs(std::chrono::milliseconds(20)));
    release.set_value();
    EXPECT_TRUE(wait_for_blocking_jobs(std::chrono::seconds(10)));
    runner.join();
  }
  EXPECT_EQ(result.get(), 7);
}

}  // namespace
}  // namespace zarndb::http
