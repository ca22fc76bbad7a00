#pragma once

// What the adapter's tests run their bodies with: an io_context of their own, bounded waits,
// and the arguments of a command.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace cluster_test {

inline boost::asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Polls `done` every 10 ms for at most `bound`; true once it holds.
inline boost::asio::awaitable<bool> eventually(std::function<bool()> done,
                                               std::chrono::milliseconds bound) {
  using namespace std::chrono_literals;
  for (auto waited = 0ms; waited < bound; waited += 10ms) {
    if (done()) co_return true;
    co_await sleepFor(10ms);
  }
  co_return done();
}

// Runs a test body on an io_context of its own, for at most `bound`.
inline void runBounded(std::function<boost::asio::awaitable<void>(boost::asio::io_context&)> body,
                       std::chrono::seconds bound = std::chrono::seconds(20)) {
  boost::asio::io_context io(1);
  bool finished = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(io), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    io.stop();
  });
  io.run_for(bound);
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(finished) << "the test body did not finish within " << bound.count() << " s";
}

// A command's arguments. g++ 12 rejects a braced list in a co_await expression, hence this.
template <class... A>
std::vector<std::string> args(const A&... a) {
  return std::vector<std::string>{std::string(a)...};
}

}  // namespace cluster_test
