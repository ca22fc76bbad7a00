#include "drain.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <random>
#include <string>

#include "servegrpc/client_grpc.hpp"
#include "support/exit.hpp"
#include "support/log_texts.hpp"
#include "support/logger.hpp"

namespace relay {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::uint16_t kGoingAway = 1001;
// Past the deadline a store under way may run to its own bound; this much more lets the
// deliveries queued behind it (whose stores now fail at once) and their sessions end.
constexpr std::chrono::seconds kAfterStores{1};
}  // namespace

Drain::Drain(asio::io_context& io, endpoint::HttpFront& front, std::function<void()> onStart)
    : signals_(io, SIGINT, SIGTERM), wake_(io), front_(front), on_start_(std::move(onStart)) {
  asio::co_spawn(io, Run(), asio::detached);
}

realtime::MessageStore Drain::WatchStores(realtime::MessageStore store) {
  return [this, store = std::move(store)](std::string sender, std::string receiver,
                                          std::string content) {
    return Store(store, std::move(sender), std::move(receiver), std::move(content));
  };
}

asio::awaitable<servegrpc::Status> Drain::Store(const realtime::MessageStore& store,
                                                std::string sender, std::string receiver,
                                                std::string content) {
  if (past_deadline_) {
    ++stores_refused_;
    co_return servegrpc::Status(servegrpc::StatusCode::UNAVAILABLE,
                                support::texts::kDrainDeadlinePassed);
  }
  const auto mine = storing_.emplace(storing_.end(), sender, receiver);
  servegrpc::Status status =
      co_await store(std::move(sender), std::move(receiver), std::move(content));
  storing_.erase(mine);
  co_return status;
}

void Drain::SessionEnded() {
  if (draining_ && front_.OpenWebSockets() == 0) wake_.cancel();
}

asio::awaitable<void> Drain::WaitForSessions(Clock::time_point until) {
  while ((front_.OpenWebSockets() > 0 || leaving_) && Clock::now() < until) {
    wake_.expires_at(until);
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void Drain::LogStoresCutOff() const {
  for (const auto& [sender, receiver] : storing_) {
    support::Logf(support::texts::kDrainCutOff, sender, receiver);
  }
}

asio::awaitable<void> Drain::Run() {
  auto [ec, signal] = co_await signals_.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  draining_ = true;
  const auto deadline = Clock::now() + kDrainBound;
  if (on_start_) on_start_();
  front_.Close();
  support::Logf(support::texts::kDrainStarted, std::to_string(front_.OpenWebSockets()));
  // Ahead of the close frames, so that the sessions they end find the leave begun.
  if (leave_) {
    leaving_ = true;
    asio::co_spawn(signals_.get_executor(), leave_(), [this](const std::exception_ptr&) {
      leaving_ = false;
      wake_.cancel();
    });
  }
  if (spread_reconnects_) {
    front_.GoAway(kGoingAway, [spread = std::minstd_rand(std::random_device{}())]() mutable {
      const int after = std::uniform_int_distribution<int>(1, kReconnectSpreadMax)(spread);
      return "going away; retry after " + std::to_string(after) + "s";
    });
  } else {
    front_.GoAway(kGoingAway, "going away");
  }
  signals_.async_wait([this](const boost::system::error_code& err, int) {
    if (err) return;
    LogStoresCutOff();
    support::Fatalf("second signal: exiting at once with %s connections open",
                    std::to_string(front_.OpenWebSockets()));
  });

  // A session ends only after its registration or delivery has returned, so once every session
  // has ended no store is left under way; a fetch task's steps left only write to connections
  // that are closed.
  co_await WaitForSessions(deadline);
  if (front_.OpenWebSockets() > 0) {
    past_deadline_ = true;
    co_await WaitForSessions(Clock::now() + servegrpc::kCallTimeout + kAfterStores);
  }
  const std::size_t open = front_.OpenWebSockets();
  support::Logf(support::texts::kDrainEnded, std::to_string(open));
  int status = 0;
  if (stores_refused_ > 0 || !storing_.empty() || open > 0) {
    LogStoresCutOff();
    support::Logf(support::texts::kDrainCutShort, std::to_string(stores_refused_),
                  std::to_string(storing_.size()), std::to_string(open));
    status = 1;
  }
  // The gathered lines, this one included, go out before the process ends.
  support::StopGatheringLog();
  // Nothing is torn down: exit handlers would race the resolver's thread.
  support::Exit(status);
}

}  // namespace relay
