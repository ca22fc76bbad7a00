#pragma once

// A FIFO mutex for coroutines on one io_context: it is held across co_await, and unlock()
// hands ownership straight to the oldest waiter, resumed through a post and never inline, so
// operations run in the order in which they asked for the lock. A free mutex is taken at once,
// without a turn of the loop: nobody waits, so no order can be broken. Lock(true) waits ahead
// of every other waiter (in a FIFO of its own), for steps that must not queue behind long holders.
// Not re-entrant.
// Must only be used from the io_context's own thread.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <utility>

namespace support {

class AsyncMutex {
 public:
  // Releases the mutex when it goes out of scope, on every way out of the holder.
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  template <class Token>
  auto async_lock(Token&& token, bool ahead = false) {
    return boost::asio::async_initiate<Token, void()>(
        [this, ahead](auto handler) {
          if (!locked_) {
            locked_ = true;
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, std::move(handler));
            return;
          }
          // The waiter posts itself onto its own executor when ownership reaches it.
          (ahead ? ahead_ : waiters_).emplace_back([h = std::move(handler)]() mutable {
            auto ex = boost::asio::get_associated_executor(h);
            boost::asio::post(ex, std::move(h));
          });
        },
        token);
  }

  // `ahead`: waits ahead of every waiter that asked without it.
  boost::asio::awaitable<Guard> Lock(bool ahead = false) {
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    co_await async_lock(boost::asio::use_awaitable, ahead);
    co_return Guard(this);
  }

  bool locked() const { return locked_; }

  void unlock() {
    auto& queue = ahead_.empty() ? waiters_ : ahead_;
    if (queue.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes to the oldest waiter; the mutex stays locked in between.
    auto next = std::move(queue.front());
    queue.pop_front();
    std::move(next)();
  }

 private:
  bool locked_ = false;
  std::deque<boost::asio::any_completion_handler<void()>> waiters_;
  std::deque<boost::asio::any_completion_handler<void()>> ahead_;
};

}  // namespace support
