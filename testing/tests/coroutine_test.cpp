// The coroutine runner: values and exceptions come back, the outcome is filled in on the
// test's own io_context, and an unfinished task is reported rather than read.
#include "orvel/testing/coroutine.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace {

asio::awaitable<std::string> echo_after_a_hop(std::string text) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return text;
}

asio::awaitable<void> fail_after_a_hop() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("broken");
}

asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(CoroutineRunner, ReturnsTheValueOrRethrows) {
  EXPECT_EQ(orvel::testing::run(echo_after_a_hop("a")), "a");
  asio::io_context io;
  EXPECT_EQ(orvel::testing::run(io, echo_after_a_hop("b")), "b");
  EXPECT_EQ(orvel::testing::run(io, echo_after_a_hop("c")), "c");  // io is restarted
  EXPECT_THROW(orvel::testing::run(io, fail_after_a_hop()), std::runtime_error);
}

TEST(CoroutineRunner, TheOutcomeIsFilledInWhileTheContextRuns) {
  asio::io_context io;
  auto outcome = orvel::testing::spawn_on(io, echo_after_a_hop("d"));
  EXPECT_FALSE(outcome->done);
  io.run();
  ASSERT_TRUE(outcome->done);  // already, not later on another thread
  EXPECT_EQ(outcome->get(), "d");
}

TEST(CoroutineRunner, AnUnfinishedTaskIsReportedNotRead) {
  asio::io_context io;
  auto outcome = orvel::testing::spawn_on(io, wait_forever());
  EXPECT_FALSE(orvel::testing::run_until(
      io, [&] { return outcome->done; }, std::chrono::milliseconds(0)));
  EXPECT_THROW(outcome->get(), std::runtime_error);
  io.stop();
}

}  // namespace
