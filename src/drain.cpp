#include "drain.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <string>

#include "support/logger.hpp"

namespace relay {
namespace asio = boost::asio;

namespace {
constexpr std::uint16_t kGoingAway = 1001;
// How often the drain looks whether the sessions have ended.
constexpr std::chrono::milliseconds kPoll{10};
}  // namespace

Drain::Drain(asio::io_context& io, endpoint::HttpFront& front,
             std::shared_ptr<realtime::ConnectionManager> manager, std::function<void()> onStart)
    : signals_(io, SIGINT, SIGTERM),
      front_(front),
      manager_(std::move(manager)),
      onStart_(std::move(onStart)) {
  asio::co_spawn(io, Run(), asio::detached);
}

asio::awaitable<void> Drain::Run() {
  auto [ec, signal] = co_await signals_.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  draining_ = true;
  const auto deadline = std::chrono::steady_clock::now() + kDrainBound;
  if (onStart_) onStart_();
  front_.Close();
  support::Logf("drain started: %s connections open", std::to_string(front_.OpenWebSockets()));
  front_.GoAway(kGoingAway, "going away");
  signals_.async_wait([this](const boost::system::error_code& err, int) {
    if (err) return;
    support::Fatalf("second signal: exiting at once with %s connections open",
                    std::to_string(front_.OpenWebSockets()));
  });

  // A session ends only after its registration or delivery has returned, so once every session
  // has ended and the lock is free, no store or presence step is left under way.
  asio::steady_timer poll(signals_.get_executor());
  while ((front_.OpenWebSockets() > 0 || manager_->lock.locked()) &&
         std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(kPoll);
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  support::Logf("drain ended: %s connections open", std::to_string(front_.OpenWebSockets()));
  // The gathered lines, this one included, go out before the process ends.
  support::StopGatheringLog();
  // Nothing is torn down: exit handlers would race the resolver's thread.
  std::_Exit(0);
}

}  // namespace relay
