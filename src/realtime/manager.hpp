#pragma once

// The one registry shared by all chat sessions: who is connected through which connection,
// every connected user's online-friends list, and delivery of chat messages.
// AddConnection, RemoveConnection and SendToReceiver each hold `lock` for their whole run,
// across their writes and backend calls; a registration's fetch task holds it per step only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "realtime/connection.hpp"
#include "realtime/friends.hpp"
#include "servegrpc/status.hpp"
#include "support/async_mutex.hpp"

namespace realtime {

// The store call of delivery: sender, receiver and content in, the backend's status out
// (servegrpc::SendMessageClient in the relay).
using MessageStore = std::function<boost::asio::awaitable<servegrpc::Status>(
    std::string sender, std::string receiver, std::string content)>;

class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
 public:
  ConnectionManager(boost::asio::any_io_executor ex, FriendLookup getUserFriends,
                    MessageStore storeMessage);

  // Both tables have the same keys, the registered user IDs, whenever `lock` is free.
  std::unordered_map<std::string, std::shared_ptr<Connection>> connections;
  std::unordered_map<std::string, std::vector<std::string>> onlineFriends;
  const FriendLookup getUserFriends;
  const MessageStore storeMessage;
  support::AsyncMutex lock;

  // Registers `conn` under `userID`, replacing any earlier registration and emptying the
  // user's online-friends list; adds the user to the lists of the registered users whom the
  // user's friend list names and notifies them; then starts the fetch task that builds the
  // user's own list in the background.
  boost::asio::awaitable<void> AddConnection(std::string userID, std::shared_ptr<Connection> conn);

  // Unregisters `userID` unless another connection than the caller's `conn` is registered
  // under it now (the user is still online through that one, and nothing happens). Then removes
  // one occurrence of the user from every online-friends list and notifies those owners.
  boost::asio::awaitable<void> RemoveConnection(std::string userID,
                                                std::shared_ptr<Connection> conn);

  // Writes `msg` to the receiver's connection, if registered, and stores it through the
  // backend whether or not the write succeeded. A failed store is logged; nothing else.
  boost::asio::awaitable<void> SendToReceiver(Message msg);

 private:
  // The IDs of one friend list, for answering isFriend for every key of one walk.
  using FriendIndex = std::unordered_set<std::string_view>;

  static bool isFriend(const FriendIndex& friendsOfUser, std::string_view friendID);

  boost::asio::awaitable<void> announceArrival(const std::string& userID);
  boost::asio::awaitable<void> announceDeparture(const std::string& userID);
  static boost::asio::awaitable<void> fetchOnlineFriends(std::shared_ptr<ConnectionManager> self,
                                                         std::string userID);

  boost::asio::any_io_executor ex_;
};

std::shared_ptr<ConnectionManager> NewConnectionManager(boost::asio::any_io_executor ex,
                                                        FriendLookup getUserFriends,
                                                        MessageStore storeMessage);

}  // namespace realtime
