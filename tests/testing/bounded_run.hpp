#pragma once

// The tests' one way to run an io_context: always for a bounded while, so that a test that
// waits for something that never happens fails instead of hanging.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace testing_support {

// Runs `io` until `done()` holds or `limit` has passed, and returns whether it holds. An
// io_context that runs out of work meanwhile is restarted, for work that comes from elsewhere.
template <class Done>
bool RunUntil(boost::asio::io_context& io, Done done, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(deadline - std::chrono::steady_clock::now());
    if (io.stopped()) io.restart();
  }
  return done();
}

// Runs `io` until it has no work left, at most `limit`; whether it got there.
inline bool RunOut(boost::asio::io_context& io, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!io.stopped() && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(deadline - std::chrono::steady_clock::now());
  }
  return io.stopped();
}

// Runs one coroutine on an io_context of its own until the io_context has no work left, and
// returns its result; throws its exception, or when it takes longer than `limit` (a hang).
template <class T>
T RunCall(boost::asio::awaitable<T> call,
          std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(call), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out = std::move(value);
  });
  RunOut(io, limit);
  if (error) std::rethrow_exception(error);
  if (!out) throw std::runtime_error("the call did not finish within its bound");
  return std::move(*out);
}

}  // namespace testing_support
