/*
 * Lets coroutines on one io_context compete for a support::AsyncMutex and checks in which order
 * they get it, and that it ends up free. The workers are spawned before io.run(), so they ask for
 * the lock in spawn order. One thread runs them all, so the trace they share needs no lock of its
 * own.
 */
#include "support/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace asio = boost::asio;

namespace {

TEST(AsyncMutex, FifoAndHeldAcrossAwaits) {
  asio::io_context io;
  support::AsyncMutex m;
  std::vector<std::string> trace;
  auto worker = [&](std::string name, int delay_ms) -> asio::awaitable<void> {
    // The guard lives until the coroutine's body ends, so the mutex stays held while the timer
    // runs; otherwise b+ would come between a+ and a-.
    auto guard = co_await m.Lock();
    trace.push_back(name + "+");
    asio::steady_timer t(io, std::chrono::milliseconds(delay_ms));
    co_await t.async_wait(asio::use_awaitable);
    trace.push_back(name + "-");
  };
  // The first holder waits longest; the others must still run in the order they asked.
  asio::co_spawn(io, worker("a", 30), asio::detached);
  asio::co_spawn(io, worker("b", 1), asio::detached);
  asio::co_spawn(io, worker("c", 10), asio::detached);
  io.run();
  EXPECT_EQ(trace, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, AheadWaitersComeBeforeEveryLockWaiterInTheirOwnOrder) {
  asio::io_context io;
  support::AsyncMutex m;
  std::vector<std::string> trace;
  auto worker = [&](std::string name, bool ahead, int delay_ms) -> asio::awaitable<void> {
    auto guard = co_await m.Lock(ahead);
    trace.push_back(name);
    asio::steady_timer t(io, std::chrono::milliseconds(delay_ms));
    co_await t.async_wait(asio::use_awaitable);
  };
  asio::co_spawn(io, worker("holder", false, 20), asio::detached);
  asio::co_spawn(io, worker("b", false, 1), asio::detached);
  asio::co_spawn(io, worker("c", false, 1), asio::detached);
  // x and y ask last, while holder still sleeps, yet x passes b and c, and y stays behind x.
  asio::co_spawn(io, worker("x", true, 1), asio::detached);
  asio::co_spawn(io, worker("y", true, 1), asio::detached);
  io.run();
  EXPECT_EQ(trace, (std::vector<std::string>{"holder", "x", "y", "b", "c"}));
  EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, ReleasedWhenTheHolderThrows) {
  asio::io_context io;
  support::AsyncMutex m;
  bool second_ran = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await m.Lock();
        // Unwinding destroys the guard, and that has to free the mutex; the completion handler
        // drops the exception, so io.run() goes on to the second coroutine.
        throw std::runtime_error("boom");
      },
      [](std::exception_ptr) {});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await m.Lock();
        second_ran = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(second_ran);
  EXPECT_FALSE(m.locked());
}

}  // namespace
