#pragma once

// One Redis connection in subscribed mode (such a connection can run no other command): the
// messages of its channels are handed to a function in the order they arrive, on the
// io_context's thread. After a lost connection the channels are subscribed again before the
// subscriber reports itself up; messages published while it was down are lost (Redis pub/sub
// keeps nothing). Only used from the io_context's one thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/redis_error.hpp"
#include "cluster/redis_link.hpp"

namespace cluster {

class RedisSubscriber {
 public:
  // Called inline as hiredis reads each message; the views are valid during the call only.
  using MessageFn = std::function<void(std::string_view channel, std::string_view payload)>;

  RedisSubscriber(boost::asio::any_io_executor ex, RedisOptions options,
                  std::vector<std::string> channels, MessageFn onMessage);
  ~RedisSubscriber();
  RedisSubscriber(const RedisSubscriber&) = delete;
  RedisSubscriber& operator=(const RedisSubscriber&) = delete;

  void OnStateChange(RedisStateFn fn);

  // The first connection; when it succeeds, every channel's subscription is confirmed, so every
  // message published from then on arrives.
  boost::asio::awaitable<boost::system::error_code> Connect();

  // Stops and resumes reading messages: a consumer that has too many waiting pauses, so that
  // Redis holds the rest (and, past its pub/sub output limit, drops the connection, which is
  // then reported like any other loss).
  void PauseReading() { link_->SetReadPaused(true); }
  void ResumeReading() { link_->SetReadPaused(false); }

  bool up() const { return link_->current() != nullptr; }
  void Close();

 private:
  std::shared_ptr<RedisLink> link_;
};

}  // namespace cluster
