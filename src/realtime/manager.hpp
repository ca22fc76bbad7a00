#pragma once

// The one registry shared by all chat sessions: who is connected through which connection,
// every connected user's online-friends list, and delivery of chat messages.
// AddConnection, RemoveConnection and SendToReceiver each hold `lock` for their whole run,
// across their writes and backend calls; a registration's fetch task holds it per step only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "realtime/cluster_hooks.hpp"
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

  // Both tables have the same keys, the registered user IDs, whenever `lock` is free. An
  // online-friends list holds registered IDs only, each at most once, in order of addition.
  std::unordered_map<std::string, std::shared_ptr<Connection>> connections;
  std::unordered_map<std::string, std::vector<std::string>> onlineFriends;
  const FriendLookup getUserFriends;
  const MessageStore storeMessage;
  support::AsyncMutex lock;

  // Registers `conn` under `userID`, replacing any earlier registration and emptying the
  // user's online-friends list; adds the user to the lists of the registered users whom the
  // user's friend list names, unless a list holds the user already, and notifies the owners of
  // the lists it changed; then starts the fetch task that builds the user's own list in the
  // background. Costs O(length of the friend list), whatever the number of users online.
  boost::asio::awaitable<void> AddConnection(std::string userID, std::shared_ptr<Connection> conn);

  // Unregisters `userID` unless another connection than the caller's `conn` is registered
  // under it now, or none is (the user is still online through that one, or has left already,
  // and nothing happens). Then takes the user out of every online-friends list that holds it
  // and notifies those owners. Costs O(lists holding the user + length of the user's own list).
  boost::asio::awaitable<void> RemoveConnection(std::string userID,
                                                std::shared_ptr<Connection> conn);

  // Writes `msg` to the receiver's connection, if registered, and stores it through the
  // backend whether or not the write succeeded. A failed store is logged; nothing else.
  boost::asio::awaitable<void> SendToReceiver(Message msg);

  // True when the reverse index matches `onlineFriends` exactly and no list holds an ID twice
  // or an ID that is registered nowhere (here, or on another relay in cluster mode). Walks
  // everything; for tests, with `lock` free.
  bool ListsAreConsistent() const;

  // Cluster mode: set once before serving. Without it nothing leaves this relay.
  void SetCluster(std::shared_ptr<ClusterHooks> cluster) { cluster_ = std::move(cluster); }

  // The steps other relays ask for in cluster mode. The caller holds `lock` for each.
  // A message for a user registered here, sent on by the sender's relay (which stores it).
  boost::asio::awaitable<void> DeliverFromPeer(const Message& msg);
  // `user` registered on another relay: appended to the lists of its friends registered here.
  boost::asio::awaitable<void> PeerRegistered(const std::string& user, const FriendList& friends);
  // `user` left the cluster: out of every list here, unless registered here.
  boost::asio::awaitable<void> PeerUnregistered(const std::string& user);
  // `user` registered again on another relay: its entries here go, without a word to anyone;
  // the lists holding it keep it. The replaced connection's session then finds no registration.
  void DropReplaced(const std::string& user);
  // The fetch task's list for `user`, in the order of `friends`: each friend that is registered
  // here now, or was found on another relay (`elsewhere`), is appended, with a notice.
  boost::asio::awaitable<void> AppendFound(const std::string& user, const FriendList& friends,
                                           const std::vector<bool>& elsewhere);
  // Every ID registered on other relays leaves every list here (the relay runs alone).
  boost::asio::awaitable<void> DropPeerUsers();

 private:
  using ListEntry = decltype(onlineFriends)::value_type;

  // The lists that hold one user, as their entries in `onlineFriends`. Open addressing: with a
  // million users online every node of a node-based set is a cache miss of its own.
  using Holders = boost::unordered_flat_set<ListEntry*>;

  // Appends `held` (a key of `onlineFriends`) to the list of `owner` unless the list holds it
  // already. True when it was appended.
  bool addToList(ListEntry& owner, std::string_view held);
  // Empties the list of `owner` and takes it out of the reverse index.
  void clearList(ListEntry& owner);
  // Takes the index entry of `heldID` out: the lists that hold it (none if no list does).
  Holders takeHolders(std::string_view heldID);

  // Appends `id` to `owner`'s list whether or not `id` is registered here (cluster mode).
  bool addAnyToList(ListEntry& owner, std::string_view id);
  // Notifies each list of `holding` that `userID` left it.
  boost::asio::awaitable<void> removeFromLists(const std::string& userID, Holders holding);
  // `own` leaves the tables while other lists keep holding its ID.
  void detach(decltype(onlineFriends)::iterator own);
  // A user registering here whom lists held as registered elsewhere: the index now points at
  // the new entry's key.
  void adopt(const std::string& userID);

  boost::asio::awaitable<void> announceArrival(ListEntry& arrived);
  boost::asio::awaitable<void> announceDeparture(const std::string& userID);
  static boost::asio::awaitable<void> fetchOnlineFriends(std::shared_ptr<ConnectionManager> self,
                                                         std::string userID);

  // The reverse index, kept with the lists under `lock`: for each ID that some list holds, the
  // entries of `onlineFriends` whose lists hold it. Keys are views of keys of `onlineFriends`,
  // whose nodes stay where they are until the user unregisters. Open addressing, for the same
  // reason as `Holders`.
  boost::unordered_flat_map<std::string_view, Holders> holders_;
  // Cluster mode: the IDs that lists hold but that are registered on other relays, as the
  // keys' storage for `holders_` (empty on a single relay).
  std::unordered_set<std::string> peerHeld_;
  std::shared_ptr<ClusterHooks> cluster_;
  boost::asio::any_io_executor ex_;
};

std::shared_ptr<ConnectionManager> NewConnectionManager(boost::asio::any_io_executor ex,
                                                        FriendLookup getUserFriends,
                                                        MessageStore storeMessage);

}  // namespace realtime
