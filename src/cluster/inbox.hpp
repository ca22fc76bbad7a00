#pragma once

// This node's inbox: what other nodes publish to its channel, handled one message at a time in
// the order Redis published them, and the fences that this node publishes to itself, at which
// the inbox stops until the reply of the script that published the fence is in. Past a bound
// of waiting messages the subscriber stops reading, so that Redis holds the rest. Only used
// from the io_context's one thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cluster {
namespace wire {
class NodeMessage;
}
class RedisSubscriber;

class Inbox {
 public:
  using Step = std::function<boost::asio::awaitable<void>()>;
  using Handler = std::function<boost::asio::awaitable<void>(const wire::NodeMessage&)>;

  // `replyBound`: how long the inbox waits at a fence for its script's reply at most.
  Inbox(boost::asio::any_io_executor ex, std::chrono::milliseconds replyBound);

  // A new join's channel: messages still queued from earlier ones are dropped when reached,
  // except deliveries. `source` is the new channel's subscriber, paused and resumed from here.
  std::uint64_t NewGeneration(RedisSubscriber* source);
  std::uint64_t generation() const { return generation_; }
  std::size_t backlog() const { return queue_.size(); }

  // A message read from the channel of join `generation`, in arrival order.
  void Push(std::uint64_t generation, std::string_view payload);

  // A fence to be published by a script: the inbox stops there until Settle, then runs `step`
  // (none: it passes on). Fences dropped meanwhile (Redis lost) are passed by.
  std::uint64_t NewFence();
  void Settle(std::uint64_t fence, Step step);
  void DropFences();

  // Hands every other message to `handle`, one at a time, for good.
  boost::asio::awaitable<void> Run(Handler handle);

 private:
  struct Pending {
    bool settled = false;
    Step step;
  };
  struct Inbound {
    std::uint64_t generation;
    std::string payload;
  };

  boost::asio::awaitable<void> reachFence(std::uint64_t id);

  std::chrono::milliseconds reply_bound_;
  RedisSubscriber* source_ = nullptr;
  std::uint64_t generation_ = 0;
  std::deque<Inbound> queue_;
  bool paused_ = false;
  boost::asio::steady_timer ready_;
  std::uint64_t next_fence_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  boost::asio::steady_timer settled_;
};

}  // namespace cluster
