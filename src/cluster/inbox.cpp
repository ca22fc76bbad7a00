#include "cluster/inbox.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "cluster/redis_subscriber.hpp"
#include "node_message.pb.h"
#include "support/logger.hpp"

namespace cluster {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Past this many waiting messages the subscriber stops reading, so that Redis holds the rest;
// it reads again once the backlog is down to half.
constexpr std::size_t kPauseAt = 10000;
constexpr std::size_t kResumeAt = kPauseAt / 2;
// The largest message another node sends: a presence-add carries a friend list, which the
// backend's reply bounds at 4 MiB; a delivery is bounded by the WebSocket's 1 MiB.
constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024 + 64 * 1024;

}  // namespace

Inbox::Inbox(asio::any_io_executor ex, std::chrono::milliseconds replyBound)
    : reply_bound_(replyBound), ready_(ex), settled_(ex) {}

std::uint64_t Inbox::NewGeneration(RedisSubscriber* source) {
  source_ = source;
  paused_ = false;
  return ++generation_;
}

void Inbox::Push(std::uint64_t generation, std::string_view payload) {
  // Not from a relay: neither kept nor parsed, so that it costs no copy.
  if (payload.size() > kMaxMessageBytes) {
    support::Logf("cluster: bad message from Redis: too big (%s bytes)",
                  std::to_string(payload.size()));
    return;
  }
  queue_.push_back(Inbound{generation, std::string(payload)});
  if (!paused_ && queue_.size() >= kPauseAt && source_) {
    paused_ = true;
    source_->PauseReading();
  }
  ready_.cancel();
}

std::uint64_t Inbox::NewFence() {
  const std::uint64_t id = ++next_fence_;
  pending_.emplace(id, std::make_shared<Pending>());
  return id;
}

void Inbox::Settle(std::uint64_t fence, Step step) {
  auto it = pending_.find(fence);
  if (it == pending_.end()) return;
  it->second->settled = true;
  it->second->step = std::move(step);
  settled_.cancel();
}

void Inbox::DropFences() {
  // Fences still waiting for a reply will get none; the inbox passes them by.
  for (auto& [id, pending] : pending_) {
    pending->settled = true;
    pending->step = nullptr;
  }
  pending_.clear();
  settled_.cancel();
}

asio::awaitable<void> Inbox::Run(Handler handle) {
  for (;;) {
    while (queue_.empty()) {
      ready_.expires_at(Clock::time_point::max());
      co_await ready_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    Inbound in = std::move(queue_.front());
    queue_.pop_front();
    if (paused_ && queue_.size() <= kResumeAt) {
      paused_ = false;
      if (source_) source_->ResumeReading();
    }
    wire::NodeMessage m;
    if (!m.ParseFromString(in.payload)) {
      support::Logf("cluster: bad message from Redis: %v", "not a node message");
      continue;
    }
    // What an earlier join's channel still brought: its deliveries are still good to hand
    // over; its presence changes and fences belong to lists rebuilt since.
    if (in.generation != generation_ && !m.has_delivery()) continue;
    if (m.has_fence()) {
      co_await reachFence(m.fence().id());
      continue;
    }
    co_await handle(m);
  }
}

asio::awaitable<void> Inbox::reachFence(std::uint64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) co_return;
  auto pending = it->second;
  // The reply is on its way on the command connection, bounded by the command time-out.
  const auto until = Clock::now() + reply_bound_;
  while (!pending->settled && Clock::now() < until) {
    settled_.expires_at(until);
    co_await settled_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  pending_.erase(id);
  if (pending->step) co_await pending->step();
}

}  // namespace cluster
