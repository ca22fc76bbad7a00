#pragma once

// Redis commands on the relay's io_context, as awaitables: each returns the reply or the
// error, never blocks the thread, and is bounded by the command time-out (a command not
// answered in time drops the connection, failing every command still waiting on it, since one
// late reply makes every later one late too). While Redis is away commands fail at once with
// `not_connected`; the client reconnects on its own and reports each change of state.
// Only used from the io_context's one thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <vector>

#include "cluster/redis_error.hpp"
#include "cluster/redis_link.hpp"
#include "cluster/redis_reply.hpp"

namespace cluster {

struct CommandResult {
  boost::system::error_code error;  // error_reply: Redis' text is in reply.str
  RedisReply reply;
};

class RedisClient {
 public:
  RedisClient(boost::asio::any_io_executor ex, RedisOptions options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Called on every change after Connect has succeeded: lost (with the reason) and back.
  void OnStateChange(RedisStateFn fn);

  // The first connection, answered by a PING. Its error is the one to stop the start-up with.
  boost::asio::awaitable<boost::system::error_code> Connect();

  // One command; arguments are binary-safe. Commands are sent in the order called and their
  // replies come back in that order.
  boost::asio::awaitable<CommandResult> Command(std::vector<std::string> args);

  bool up() const { return link_->current() != nullptr; }
  // The server of the connection of the moment (with sentinels: the master they named).
  const HostPort& server() const { return link_->server(); }
  // Drops the connection as lost: the state change is reported and a new one made, to the
  // master the sentinels name by then.
  void Reconnect() { link_->Drop(); }
  void Close();

 private:
  std::shared_ptr<RedisLink> link_;
};

}  // namespace cluster
