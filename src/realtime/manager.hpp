#pragma once

// The one registry shared by all chat sessions: who is connected through which connection,
// every connected user's online-friends list, and delivery of chat messages.
// Every operation holds `lock` for its whole run, across its writes and backend calls.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "realtime/connection.hpp"
#include "realtime/friends.hpp"
#include "support/async_mutex.hpp"

namespace realtime {

class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
 public:
  ConnectionManager(boost::asio::any_io_executor ex, FriendLookup getUserFriends);

  std::unordered_map<std::string, std::shared_ptr<Connection>> connections;
  std::unordered_map<std::string, std::vector<std::string>> onlineFriends;
  const FriendLookup getUserFriends;
  support::AsyncMutex lock;

  // Registers `conn` under `userID`, replacing any earlier registration, then runs the
  // registration presence steps.
  boost::asio::awaitable<void> AddConnection(std::string userID, std::shared_ptr<Connection> conn);

  // Unregisters `userID` unless another connection than the caller's `conn` is registered
  // under it now (the user is still online through that one), then runs the unregistration
  // presence steps.
  boost::asio::awaitable<void> RemoveConnection(std::string userID,
                                                std::shared_ptr<Connection> conn);

  // Writes `msg` to the receiver's connection, if registered, and stores it through the
  // backend.
  boost::asio::awaitable<void> SendToReceiver(Message msg);

 private:
  boost::asio::any_io_executor ex_;
};

std::shared_ptr<ConnectionManager> NewConnectionManager(boost::asio::any_io_executor ex,
                                                        FriendLookup getUserFriends);

}  // namespace realtime
