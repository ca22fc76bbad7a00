/*
 * A time-out reported to Ended makes Answering false and starts a probe coroutine that makes it
 * true again. Each coroutine remembers the generation it began with, and Reset retires it by
 * raising the number.
 */
#include "servegrpc/backend_watch.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/logger.hpp"

namespace servegrpc {

namespace asio = boost::asio;

void BackendWatch::Ended(const asio::any_io_executor& ex, bool timed_out) {
  if (!timed_out) {
    // It answered: the next time-out starts again from the shortest interval.
    if (answering_ && recovered_) {
      recovered_ = false;
      interval_ = first_;
    }
    return;
  }
  // Calls already under way may time out later; returning here keeps each round to a single probe
  // loop.
  if (!answering_) return;
  // With the defaults, rounds that each follow a failed recovery wait 1000, 2000, 4000, 8000,
  // 16000 and then 30000 ms.
  if (recovered_) interval_ = std::min(interval_ * 2, most_);
  recovered_ = false;
  answering_ = false;
  support::Logf("backend not answering: calls fail at once until it answers a probe (every %s ms)",
                std::to_string(interval_.count()));
  asio::co_spawn(ex, ProbeUntilAnswered(this, generation_), asio::detached);
}

void BackendWatch::Reset() {
  ++generation_;
  answering_ = true;
  recovered_ = false;
  interval_ = first_;
}

asio::awaitable<void> BackendWatch::ProbeUntilAnswered(BackendWatch* self, unsigned generation) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(self->interval_);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (self->generation_ != generation) co_return;
    const bool answered = co_await self->probe_();
    // Checked again because Reset may have run during the probe, whose answer must not change the
    // new state.
    if (self->generation_ != generation) co_return;
    if (answered) break;
  }
  self->answering_ = true;
  self->recovered_ = true;
  support::Logf("backend answering again");
  if (self->on_answering_) self->on_answering_();
}

}  // namespace servegrpc
