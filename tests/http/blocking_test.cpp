#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zarndb::http
