#pragma once

// The one registry shared by all chat sessions: who is connected through which connection,
// every connected user's online-friends list (the presence index), and delivery of chat
// messages. The tables and the lock are the manager's own: every operation takes the lock
// itself. AddConnection, RemoveConnection and SendToReceiver each hold it for their whole run,
// across their writes and backend calls; a registration's fetch task holds it per step only;
// the cluster node's steps hold it through a Turn.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metrics/metrics.hpp"
#include "realtime/cluster_hooks.hpp"
#include "realtime/connection.hpp"
#include "realtime/friends.hpp"
#include "realtime/presence_index.hpp"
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
  void SetFailedLookupRoom(std::size_t room) { failed_lookup_room_ = room; }

  // True when the reverse index matches the online-friends lists exactly and no list holds an
  // ID twice or an ID that is registered nowhere (here, or on another relay in cluster mode),
  // and each list's connection is the one registered for its user. Walks everything; for
  // tests, with the lock free.
  bool ListsAreConsistent() const;

  // Cluster mode: set once before serving. Without it nothing leaves this relay.
  void SetCluster(std::shared_ptr<ClusterHooks> cluster) { cluster_ = std::move(cluster); }

  // What is registered now, read at once (the one thread needs no lock for a look).
  // The registered connection of `user`, or null.
  std::shared_ptr<Connection> ConnectionOf(const std::string& user) const;
  bool IsRegistered(const std::string& user) const { return registered(user) != nullptr; }
  std::vector<std::string> RegisteredUsers() const;
  // The users with an online-friends list, and one user's list (empty without one).
  std::vector<std::string> ListOwners() const;
  std::vector<std::string> OnlineFriendsOf(const std::string& user) const;
  // The connections of `user` registered here, oldest first.
  std::vector<const Connection*> DevicesOf(const std::string& user) const;
  // True while an operation holds the lock.
  bool Busy() const { return lock_.locked() || tables_.locked(); }

  // The friend lookup the manager was made with: `user`'s friend list, empty when the lookup
  // failed. Made without the lock.
  boost::asio::awaitable<FriendList> LookUpFriends(const std::string& user);

  // The lock, held for one step of the cluster node (see Turn): `kInLine` waits behind the
  // local sessions' operations, as one of them; `kPeer` is for the steps other relays ask for,
  // which need no store and no backend call and so must not queue behind local stores.
  enum class Place { kInLine, kPeer };
  class Turn;
  boost::asio::awaitable<Turn> TakeTurn(Place place);

 private:
  using ListEntry = PresenceIndex::Entry;
  using HeldID = PresenceIndex::Held;
  using Holders = PresenceIndex::Holders;

  // The entry of `user` while it is registered (its connection set), or null.
  ListEntry* registered(std::string_view user) const {
    ListEntry* own = presence_.find(user);
    return own && own->conn ? own : nullptr;
  }

  // The steps other relays ask for in cluster mode, each with the lock held (see Turn).
  boost::asio::awaitable<void> DeliverFromPeer(const Message& msg, bool echo);
  void ReplaceDevice(const std::string& user, const Connection* conn);
  boost::asio::awaitable<void> PeerRegistered(const std::string& user, const FriendList& friends);
  boost::asio::awaitable<void> PeerUnregistered(const std::string& user);
  void DropReplaced(const std::string& user);
  boost::asio::awaitable<void> AppendFound(const std::string& user, const FriendList& friends,
                                           const std::vector<bool>& elsewhere);
  boost::asio::awaitable<void> DropPeerUsers();

  // The lock as this relay's operations hold it: their turn in the line, and the tables. A
  // delivery gives the tables up for its forward and its store, which touch none of them.
  struct Held {
    metrics::TimedGuard line;
    std::optional<support::AsyncMutex::Guard> tables;
  };
  boost::asio::awaitable<Held> hold();

  // Delivery's steps: the message to the receiver's connections here, or on to its relay (not
  // `delivered`, with an error: found nowhere); a copy to the sender's other devices; the store.
  boost::asio::awaitable<Delivery> writeHere(const Message& msg);
  boost::asio::awaitable<Delivery> forward(const Message& msg);
  boost::asio::awaitable<void> copyToSender(const Message& msg, const Connection* from);
  boost::asio::awaitable<void> store(Message msg, Delivery& outcome);

  // Adds `userID` to the lists of the users registered here whom `friends` names, and notifies
  // the owners of the lists it changed. `arrived` is the user's entry here, or null for a user
  // registered on another relay.
  boost::asio::awaitable<void> addToFriendsLists(const std::string& userID,
                                                 const FriendList& friends, ListEntry* arrived);
  // Takes `userID` out of each list of `holding` and notifies its owner. `held` is the record
  // that the lists point at for `userID` (its holders taken already, but still in place).
  boost::asio::awaitable<void> removeFromLists(std::string_view userID, Holders holding,
                                               const HeldID& held);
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
                                             std::string_view about);
  // Writes `msg` to the older devices of `user`, except `skip`; true when one write succeeded.
  boost::asio::awaitable<bool> writeToOlderDevices(const std::string& user, const Message& msg,
                                                   const Connection* skip);

  // `userID` is the arrived user's, as the registration has it.
  boost::asio::awaitable<void> announceArrival(ListEntry& arrived, const std::string& userID);
  // The registration's friend lookup; in cluster mode with the claim of `userID` beside it.
  boost::asio::awaitable<LookedUp> claimAndLookUp(const std::string& userID, bool clustered);
  boost::asio::awaitable<LookedUp> lookUp(std::string userID);
  boost::asio::awaitable<void> announceDeparture(ListEntry& own);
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
  std::unordered_map<std::string, FailedLookup> failed_lookups_;
  std::size_t failed_lookup_room_ = kMaxFailedLookups;
  bool retrying_ = false;     // a walk of failed_lookups_ is under way
  bool retry_again_ = false;  // the backend came back again during that walk
  bool room_logged_ = false;  // the bound was met since failed_lookups_ was last emptied

  // Every registered user's entry, with its connection (shared with its session) and its
  // online-friends list. An online-friends list holds registered IDs only, each at most once, in
  // order of addition.
  PresenceIndex presence_;
  const FriendLookup get_user_friends_;
  const MessageStore store_message_;
  // The lock is two: `lock_`, the line in which this relay's operations take their turns, held
  // for a whole operation (a delivery's store included), and `tables_`, held by whoever reads or
  // changes the tables: the line's holder, or a step another relay asked for, which waits for
  // no place in the line. One sender's messages keep their order either way: a session hands
  // over one at a time, and the inbox handles one at a time.
  support::AsyncMutex lock_;
  support::AsyncMutex tables_;

  std::shared_ptr<ClusterHooks> cluster_;
  DeliveryOptions delivery_;
  // Several devices per user: the older connections of a user, oldest first; the newest is the
  // one in its entry. Empty unless devicesPerUser allows more than one.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>> older_devices_;
  boost::asio::any_io_executor ex_;
};

// The manager's lock held for the cluster node, with the steps a holder may take; released when
// the turn ends. Only the manager makes one.
class ConnectionManager::Turn {
 public:
  Turn(Turn&&) = default;
  Turn& operator=(Turn&&) = delete;

  // A message for a user registered here, sent on by the sender's relay (which stores it),
  // written to each of the user's connections here; `echo`: the user's own message, sent from
  // one of its devices on another relay.
  boost::asio::awaitable<void> DeliverFromPeer(const Message& msg, bool echo = false) {
    return m_->DeliverFromPeer(msg, echo);
  }
  // Several devices per user: `conn` of `user`, which the cluster-wide limit replaces, gets its
  // close frame and leaves; the user stays online (on another relay, if this was its last here).
  void ReplaceDevice(const std::string& user, const Connection* conn) {
    m_->ReplaceDevice(user, conn);
  }
  // `user` registered on another relay: appended to the lists of its friends registered here.
  boost::asio::awaitable<void> PeerRegistered(const std::string& user, const FriendList& friends) {
    return m_->PeerRegistered(user, friends);
  }
  // `user` left the cluster: out of every list here, unless registered here.
  boost::asio::awaitable<void> PeerUnregistered(const std::string& user) {
    return m_->PeerUnregistered(user);
  }
  // `user` registered again on another relay: its entries here go, without a word to anyone;
  // the lists holding it keep it. The replaced connection's session then finds no registration.
  void DropReplaced(const std::string& user) { m_->DropReplaced(user); }
  // The fetch task's list for `user`, in the order of `friends`: each friend that is registered
  // here now, or was found on another relay (`elsewhere`), is appended, with a notice.
  boost::asio::awaitable<void> AppendFound(const std::string& user, const FriendList& friends,
                                           const std::vector<bool>& elsewhere) {
    return m_->AppendFound(user, friends, elsewhere);
  }
  // Every ID registered on other relays leaves every list here (the relay runs alone).
  boost::asio::awaitable<void> DropPeerUsers() { return m_->DropPeerUsers(); }

  bool IsRegistered(const std::string& user) const { return m_->IsRegistered(user); }
  std::vector<std::string> RegisteredUsers() const { return m_->RegisteredUsers(); }

 private:
  friend class ConnectionManager;
  Turn(ConnectionManager* m, Held inLine) : m_(m), in_line_(std::move(inLine)) {}
  Turn(ConnectionManager* m, metrics::TimedGuard peer) : m_(m), peer_(std::move(peer)) {}

  ConnectionManager* m_;
  std::optional<Held> in_line_;
  std::optional<metrics::TimedGuard> peer_;
};

std::shared_ptr<ConnectionManager> NewConnectionManager(boost::asio::any_io_executor ex,
                                                        FriendLookup getUserFriends,
                                                        MessageStore storeMessage);

}  // namespace realtime
