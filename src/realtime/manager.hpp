#pragma once

// The one registry shared by all chat sessions: who is connected through which connection,
// every connected user's online-friends list, and delivery of chat messages.
// AddConnection, RemoveConnection and SendToReceiver each hold `lock` for their whole run,
// across their writes and backend calls; a registration's fetch task holds it per step only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "realtime/cluster_hooks.hpp"
#include "realtime/connection.hpp"
#include "realtime/friends.hpp"
#include "realtime/holder_set.hpp"
#include "servegrpc/status.hpp"
#include "support/async_mutex.hpp"

namespace realtime {

// The store call of delivery: sender, receiver and content in, the backend's status out
// (servegrpc::SendMessageClient in the relay).
using MessageStore = std::function<boost::asio::awaitable<servegrpc::Status>(
    std::string sender, std::string receiver, std::string content)>;

// What became of one message handed to SendToReceiver. `error` is empty exactly when `stored`.
struct Delivery {
  bool delivered = false;  // written to at least one connection of the receiver (or sent on)
  bool stored = false;     // the backend answered OK
  std::string_view error;  // why it was not stored, for the sender's receipt
};

// Settings of delivery, each off by default: without them the manager works as it always did.
struct DeliveryOptions {
  // A message for a receiver registered nowhere is stored too.
  bool storeUndelivered = false;
  // 0: one connection per user, a newer one taking the older one's place silently, as always.
  // N: up to N connections of a user at once; N+1 replaces the oldest, which is told so.
  std::size_t devicesPerUser = 0;
};

inline constexpr int kMaxDevicesPerUser = 64;

class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
 public:
  ConnectionManager(boost::asio::any_io_executor ex, FriendLookup getUserFriends,
                    MessageStore storeMessage);

  struct OnlineList;
  // The lists that hold one user, as their entries in `onlineFriends`. Contiguous: with a
  // million users online every node of a node-based set is a cache miss of its own.
  using Holders = HolderSet<std::pair<const std::string, OnlineList>>;

  // A user's online-friends list (the vector itself), kept with what the operations on the user
  // need next, so that one lookup of the user reaches all of it: with a million users online
  // each further lookup is a cache miss or more.
  struct OnlineList : std::vector<std::string> {
    // The lists that hold this user: the user's part of the reverse index.
    Holders holders;
    // For each ID of the list, at the same position, the holder set of that ID (the `holders` of
    // its entry here, or its set in `peerHeld_`), so that emptying the list looks nothing up.
    std::vector<Holders*> heldSets;
    // The user's connection, owned by `connections`; null once it has left that table.
    Connection* conn = nullptr;
  };

  // Both tables have the same keys, the registered user IDs, whenever `lock` is free. An
  // online-friends list holds registered IDs only, each at most once, in order of addition.
  // Open addressing: a node-based table costs an unregistration a miss for the node and more
  // for its neighbours when it is erased. Nothing keeps a pointer into it (entries cache the
  // connection itself), so its slots may move.
  boost::unordered_flat_map<std::string, std::shared_ptr<Connection>> connections;
  std::unordered_map<std::string, OnlineList> onlineFriends;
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
  // SendToReceiver, telling what became of the message. With several devices per user, `from`
  // is the sending connection: the sender's other connections get a copy (not stored again);
  // none without `from`.
  boost::asio::awaitable<Delivery> Deliver(Message msg, const Connection* from = nullptr);

  // Set once before serving.
  void SetDelivery(DeliveryOptions options) { delivery_ = options; }

  // The backend answers again after calls had failed at once: the registrations whose friend
  // lookups failed meanwhile get the presence steps they missed, in the background, one
  // registration at a time (see kMaxFailedLookups).
  void RetryFailedLookups();

  // The most registrations remembered for that at a time; past it, a registration whose lookup
  // fails keeps its lists as they are until the user connects again (a log line says so once).
  // The remembered are registered users, so this bounds only a crowd registering during an
  // outage: 100,000 entries hold about 10 MiB.
  static constexpr std::size_t kMaxFailedLookups = 100'000;
  // For tests: another bound than kMaxFailedLookups.
  void SetFailedLookupRoom(std::size_t room) { failedLookupRoom_ = room; }

  // True when the reverse index matches `onlineFriends` exactly and no list holds an ID twice
  // or an ID that is registered nowhere (here, or on another relay in cluster mode), and each
  // entry's connection is the one `connections` has for it. Walks everything; for tests, with
  // `lock` free.
  bool ListsAreConsistent() const;

  // Cluster mode: set once before serving. Without it nothing leaves this relay.
  void SetCluster(std::shared_ptr<ClusterHooks> cluster) { cluster_ = std::move(cluster); }

  // The steps other relays ask for in cluster mode. The caller holds `lock` for each.
  // A message for a user registered here, sent on by the sender's relay (which stores it),
  // written to each of the user's connections here; `echo`: the user's own message, sent from
  // one of its devices on another relay.
  boost::asio::awaitable<void> DeliverFromPeer(const Message& msg, bool echo = false);
  // Several devices per user: `conn` of `user`, which the cluster-wide limit replaces, gets its
  // close frame and leaves; the user stays online (on another relay, if this was its last here).
  void ReplaceDevice(const std::string& user, const Connection* conn);
  // The connections of `user` registered here, oldest first.
  std::vector<const Connection*> DevicesOf(const std::string& user) const;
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

  // Appends `heldID` to the list of `owner` unless the list holds it already; `heldSet` is the
  // ID's holder set. True when it was appended.
  bool addToList(ListEntry& owner, const std::string& heldID, Holders& heldSet);
  // Empties the list of `owner` and takes it out of the reverse index.
  void clearList(ListEntry& owner);
  // Moves the holder set of one ID from `from` to `to` and points its lists at the new place.
  static void moveHolders(Holders& from, Holders& to);

  // Appends `id` to `owner`'s list whether or not `id` is registered here (cluster mode).
  bool addAnyToList(ListEntry& owner, const std::string& id);
  // Adds `userID` to the lists of the users registered here whom `friends` names, and notifies
  // the owners of the lists it changed. `arrived` is the user's entry here, or null for a user
  // registered on another relay.
  boost::asio::awaitable<void> addToFriendsLists(const std::string& userID,
                                                 const FriendList& friends, ListEntry* arrived);
  // Takes `userID` out of each list of `holding` and notifies its owner. `heldSet` is the set
  // that the lists point at for `userID` (emptied already, but still in place).
  boost::asio::awaitable<void> removeFromLists(const std::string& userID, Holders holding,
                                               const Holders& heldSet);
  // `own` leaves the tables while other lists keep holding its ID.
  void detach(decltype(onlineFriends)::iterator own);
  // A user registering here whom lists held as registered elsewhere: its holders move to `own`.
  void adopt(ListEntry& own);

  // Several devices per user: `conn` joins the registered `userID`'s connections, the oldest
  // leaving past the limit; presence does not change, the new one gets the user's list.
  boost::asio::awaitable<void> addDevice(const std::string& userID,
                                         std::shared_ptr<Connection> conn);
  // `conn` of `userID` ends: an older device leaves quietly, the newest hands its place to the
  // newest of the rest. True when the user stays registered through another device; `removed`
  // then says whether `conn` was one of its registered devices (not replaced already).
  bool removeDevice(const std::string& userID, const std::shared_ptr<Connection>& conn,
                    bool& removed);
  // Writes `owner`'s list to `conn` (the registered one) and to the user's other devices,
  // logging each failure; `about` is whom the notice is about. False when `conn`'s write failed.
  boost::asio::awaitable<bool> notifyDevices(ListEntry& owner, Connection& conn,
                                             const std::string& about);
  // Writes `msg` to the older devices of `user`, except `skip`; true when one write succeeded.
  boost::asio::awaitable<bool> writeToOlderDevices(const std::string& user, const Message& msg,
                                                   const Connection* skip);

  boost::asio::awaitable<void> announceArrival(ListEntry& arrived);
  boost::asio::awaitable<void> announceDeparture(const std::string& userID,
                                                 decltype(onlineFriends)::iterator own);
  static boost::asio::awaitable<void> fetchOnlineFriends(std::shared_ptr<ConnectionManager> self,
                                                         std::string userID);

  // The presence steps that a failed lookup left undone for one registration: the arrival's
  // (the user into its friends' lists) or the fetch task's (the user's own list), or both.
  struct FailedLookup {
    Connection* conn = nullptr;  // the registration's connection
    bool arrival = false;
    bool fetch = false;
  };
  // Remembers the steps of `failed` for `userID`, if `failed.conn` is still its registration's
  // and there is room.
  void rememberFailed(const std::string& userID, FailedLookup failed);
  // The fetch task's failed lookup, remembered if the user is still registered.
  boost::asio::awaitable<void> fetchFailed(const std::string& userID);
  // How one registration's retry ended: its steps made, nothing to do (the user left or
  // registered again), or the lookup failed again and the registration is remembered anew.
  enum class Retried { kMade, kEnded, kFailed };
  // Looks the user up again and makes the steps its failed lookups left undone.
  boost::asio::awaitable<Retried> retryLookups(const std::string& userID, FailedLookup failed);
  static boost::asio::awaitable<void> retryFailedLookups(std::shared_ptr<ConnectionManager> self);
  // The fetch task's steps with the list in hand: `friends` registered here (or elsewhere, in
  // cluster mode) go into `userID`'s list, with a notice for each.
  static boost::asio::awaitable<void> appendOnlineFriends(std::shared_ptr<ConnectionManager> self,
                                                          const std::string& userID,
                                                          FriendList friends);

  // Registrations whose lookups failed, by user; a user who leaves or registers again is
  // forgotten. Guarded by `lock`.
  std::unordered_map<std::string, FailedLookup> failedLookups_;
  std::size_t failedLookupRoom_ = kMaxFailedLookups;
  bool retrying_ = false;    // a walk of failedLookups_ is under way
  bool retryAgain_ = false;  // the backend came back again during that walk
  bool roomLogged_ = false;  // the bound was met since failedLookups_ was last emptied

  // Cluster mode: the IDs that lists hold but that are registered on other relays, with their
  // holder sets (the rest of the reverse index; empty on a single relay). Node-based, since the
  // lists point at the sets.
  std::unordered_map<std::string, Holders> peerHeld_;
  std::shared_ptr<ClusterHooks> cluster_;
  DeliveryOptions delivery_;
  // Several devices per user: the older connections of a user, oldest first; the newest is the
  // one in `connections`. Empty unless devicesPerUser allows more than one.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>> olderDevices_;
  boost::asio::any_io_executor ex_;
};

std::shared_ptr<ConnectionManager> NewConnectionManager(boost::asio::any_io_executor ex,
                                                        FriendLookup getUserFriends,
                                                        MessageStore storeMessage);

}  // namespace realtime
