#include "realtime/manager.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "metrics/metrics.hpp"
#include "servegrpc/client_grpc.hpp"
#include "support/log_texts.hpp"
#include "support/logger.hpp"

namespace realtime {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The most entries an online-friends list is given room for before it has them.
constexpr std::size_t kListRoom = 64;
// The longest list that a departure fetches into the cache whole (two entries a cache line).
constexpr std::size_t kPrefetchedEntries = 16;

using HeldID = PresenceIndex::Held;

// The IDs of the last notice's list, whose strings the next notice overwrites: a notice then
// allocates nothing once as long a list has been written (IDs are short enough to live inside
// their strings).
thread_local std::vector<std::string> spareIDs;

// The update that carries an online-friends list, built in `spareIDs` and given back to it
// afterwards. A notice written while another waits finds nothing to borrow and builds its own.
class ListUpdate {
 public:
  explicit ListUpdate(const std::vector<HeldID*>& list) : update_{std::move(spareIDs)} {
    auto& ids = update_.onlineFriends;
    ids.resize(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) ids[i] = list[i]->id();
  }
  ListUpdate(const ListUpdate&) = delete;
  ListUpdate& operator=(const ListUpdate&) = delete;
  ~ListUpdate() { spareIDs = std::move(update_.onlineFriends); }

  const PresenceUpdate& update() const { return update_; }

 private:
  PresenceUpdate update_;
};

// Writes `list` to the connection of its owner; false when the write failed, which is logged
// with the owner and the user the notice was about.
asio::awaitable<bool> notify(Connection& conn, const std::vector<HeldID*>& list,
                             std::string_view owner, std::string_view about) {
  error_code ec;
  {
    ListUpdate record(list);
    ec = co_await conn.WritePresence(record.update());
  }
  metrics::PresenceWritten(!ec);
  if (!ec) co_return true;
  support::Logf(support::texts::kErrorNotifying, owner, about, ec.message());
  co_return false;
}

}  // namespace

ConnectionManager::ConnectionManager(boost::asio::any_io_executor ex, FriendLookup getUserFriends,
                                     MessageStore storeMessage)
    : get_user_friends_(std::move(getUserFriends)),
      store_message_(std::move(storeMessage)),
      ex_(std::move(ex)) {}

std::shared_ptr<ConnectionManager> NewConnectionManager(boost::asio::any_io_executor ex,
                                                        FriendLookup getUserFriends,
                                                        MessageStore storeMessage) {
  return std::make_shared<ConnectionManager>(std::move(ex), std::move(getUserFriends),
                                             std::move(storeMessage));
}

asio::awaitable<void> ConnectionManager::AddConnection(std::string userID,
                                                       std::shared_ptr<Connection> conn) {
  auto locked = co_await hold();
  metrics::Registered();
  if (delivery_.devicesPerUser > 0 && registered(userID)) {
    co_await addDevice(userID, std::move(conn));
    co_return;
  }
  // This registration makes its own lookups.
  if (!failed_lookups_.empty()) failed_lookups_.erase(userID);
  // A second registration keeps the entry (the index points at it) and empties its list.
  co_await announceArrival(presence_.Register(userID, std::move(conn)), userID);
  // Started under the lock; its first locked step comes after this registration.
  asio::co_spawn(ex_, fetchOnlineFriends(shared_from_this(), std::move(userID)), asio::detached);
}

asio::awaitable<void> ConnectionManager::RemoveConnection(std::string userID,
                                                          std::shared_ptr<Connection> conn) {
  auto locked = co_await hold();
  ListEntry* own = registered(userID);
  // Lists hold registered users only, so a user who has left is in none.
  if (!own) co_return;
  // A later session of the same user holds the registration: the user is still online.
  bool removed = false;
  if (removeDevice(userID, conn, removed)) {
    if (removed && cluster_) co_await cluster_->DeviceRemoved(userID, conn.get());
    co_return;
  }
  if (own->conn != conn) co_return;
  own->conn = nullptr;
  if (!failed_lookups_.empty()) failed_lookups_.erase(userID);
  if (cluster_ && cluster_->Joined()) {
    const bool elsewhere = co_await cluster_->Unregistered(userID);
    own = presence_.find(userID);
    if (elsewhere) {
      // Registered again on another relay meanwhile: the user is still online there.
      presence_.Detach(own);
      co_return;
    }
  }
  co_await announceDeparture(*own);
}

asio::awaitable<void> ConnectionManager::SendToReceiver(Message msg) {
  co_await Deliver(std::move(msg));
}

asio::awaitable<Delivery> ConnectionManager::Deliver(Message msg, const Connection* from) {
  auto locked = co_await hold();
  const bool here = registered(msg.Recever) != nullptr;
  Delivery outcome;
  if (here) outcome = co_await writeHere(msg);
  // Each device of the sender shows the whole conversation; a message to oneself reached them
  // all as the receiver's already.
  const bool copy = from && delivery_.devicesPerUser > 0 && msg.Sender != msg.Recever;
  if (copy) co_await copyToSender(msg, from);
  // What is left touches no table: the steps other relays ask for may run meanwhile, while the
  // next operation of this relay still waits for the store, as always.
  locked.tables.reset();
  if (!here) {
    outcome = co_await forward(msg);
  } else if (delivery_.devicesPerUser > 0 && cluster_ && cluster_->Joined() &&
             co_await cluster_->Forward(msg)) {
    // Devices of the receiver on other relays get it from theirs.
    outcome.delivered = true;
  }
  // And the sender's own devices there.
  if (copy && cluster_ && cluster_->Joined()) co_await cluster_->Echo(msg);
  if (!outcome.delivered && !outcome.error.empty()) co_return outcome;
  co_await store(std::move(msg), outcome);
  co_return outcome;
}

asio::awaitable<Delivery> ConnectionManager::writeHere(const Message& msg) {
  Delivery outcome;
  if (auto ec = co_await registered(msg.Recever)->conn->WriteMessage(msg)) {
    support::Logf(support::texts::kErrorSending, msg.Recever, ec.message());
  } else {
    metrics::MessageDelivered();
    outcome.delivered = true;
  }
  if (!older_devices_.empty() && co_await writeToOlderDevices(msg.Recever, msg, nullptr)) {
    outcome.delivered = true;
  }
  co_return outcome;
}

asio::awaitable<Delivery> ConnectionManager::forward(const Message& msg) {
  Delivery outcome;
  if (cluster_ && cluster_->Joined() && co_await cluster_->Forward(msg)) {
    outcome.delivered = true;
    co_return outcome;
  }
  metrics::ReceiverNotFound();
  support::Logf(support::texts::kReceiverNotFound, msg.Recever);
  if (!delivery_.storeUndelivered) outcome.error = "receiver not found";
  co_return outcome;
}

asio::awaitable<void> ConnectionManager::copyToSender(const Message& msg, const Connection* from) {
  ListEntry* own = registered(msg.Sender);
  if (!own) co_return;
  if (own->conn.get() != from) {
    if (auto ec = co_await own->conn->WriteMessage(msg)) {
      support::Logf(support::texts::kErrorSending, msg.Sender, ec.message());
    }
  }
  if (!older_devices_.empty()) co_await writeToOlderDevices(msg.Sender, msg, from);
}

asio::awaitable<void> ConnectionManager::store(Message msg, Delivery& outcome) {
  auto status = co_await store_message_(std::move(msg.Sender), msg.Recever, std::move(msg.Content));
  metrics::Stored(status.ok());
  outcome.stored = status.ok();
  if (status.ok()) co_return;
  // One refused message must not take every other user's session down with it.
  support::Logf(support::texts::kErrorSaving, msg.Recever, servegrpc::FormatRpcError(status));
  const auto code = status.error_code();
  const bool unanswered = code == servegrpc::StatusCode::DEADLINE_EXCEEDED ||
                          code == servegrpc::StatusCode::UNAVAILABLE;
  outcome.error = unanswered ? "backend not answering" : "store failed";
}

asio::awaitable<void> ConnectionManager::announceArrival(ListEntry& arrived,
                                                         const std::string& userID) {
  const bool clustered = cluster_ && cluster_->Joined();
  // The user's own key is never checked, so alone there is nothing to ask the backend (unless
  // the other relays need the list).
  if (presence_.size() < 2 && !clustered) co_return;
  // Asked once per registration; the walk then visits only the users it names, so it costs
  // the length of the friend list rather than the number of users online.
  const LookedUp taken = co_await claimAndLookUp(userID, clustered);
  const FriendList& friends = taken.friends;
  // Reads as no friends for now; made again once the backend answers.
  if (taken.failed) rememberFailed(userID, {arrived.conn.get(), true, false});
  // The list gets its room at once: grown entry by entry, it leaves a trail of freed blocks per
  // user, which a million registrations turn into milliseconds of allocator work later. It
  // holds friends who are online, so no more than the friend list names when friendships go
  // both ways; bounded, so that a long friend list with few friends online costs little.
  const std::size_t room = std::min<std::size_t>(friends.size(), kListRoom);
  arrived.list.reserve(room);
  if (clustered) co_await cluster_->Registered(userID, friends, arrived.conn.get());
  co_await addToFriendsLists(userID, friends, &arrived);
}

asio::awaitable<LookedUp> ConnectionManager::claimAndLookUp(const std::string& userID,
                                                            bool clustered) {
  if (!clustered) co_return co_await get_user_friends_(userID);
  // Claimed in the cluster before the lookup, which may take long: an older connection of the
  // user on another relay that ends meanwhile then finds the user registered here, and its
  // friends do not see the user leave. The claim goes out first; its round trip overlaps the
  // lookup, and both have ended before the list is used.
  using namespace boost::asio::experimental::awaitable_operators;
  co_return co_await (cluster_->Claim(userID) && lookUp(userID));
}

asio::awaitable<LookedUp> ConnectionManager::lookUp(std::string userID) {
  // A coroutine of its own, so that the lookup is made only once it is started.
  co_return co_await get_user_friends_(userID);
}

asio::awaitable<void> ConnectionManager::addToFriendsLists(const std::string& userID,
                                                           const FriendList& friends,
                                                           ListEntry* arrived) {
  // The owners are looked up a batch at a time before any is changed: with a million users
  // online each lookup is a cache miss or two, and lookups with nothing between them overlap.
  // Nothing changes the table meanwhile: the caller holds `lock`.
  constexpr std::size_t kBatch = 16;
  std::array<ListEntry*, kBatch> owners;
  for (std::size_t from = 0; from < friends.size(); from += kBatch) {
    const std::size_t n = std::min(kBatch, friends.size() - from);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& ownerID = friends[from + i];
      owners[i] = ownerID == userID ? nullptr : presence_.find(ownerID);
    }
    for (std::size_t i = 0; i < n; ++i) {
      ListEntry* owner = owners[i];
      if (!owner) continue;
      // A friend named twice, or a list that holds the user from an earlier session, changes
      // nothing and hears nothing.
      const bool added =
          arrived ? presence_.Add(*owner, *arrived) : presence_.AddAny(*owner, userID);
      if (!added) continue;
      Connection* conn = owner->conn.get();
      if (!conn) continue;
      // One broken connection must not keep the other friends from hearing of the user.
      co_await notifyDevices(*owner, *conn, userID);
    }
  }
}

asio::awaitable<void> ConnectionManager::announceDeparture(ListEntry& own) {
  presence_.Clear(own);
  Holders holding = std::move(own.holders);
  // The entry goes after the notices: it is what the lists are searched for.
  co_await removeFromLists(own.id(), std::move(holding), own);
  presence_.Erase(own);
}

asio::awaitable<void> ConnectionManager::removeFromLists(std::string_view userID, Holders holding,
                                                         const HeldID& held) {
  // The lists are fetched into the cache all at once, so that their misses overlap rather than
  // come one per notice (a short list whole, since taking an entry out moves the rest).
  for (ListEntry* owner : holding) {
    const auto& list = owner->list;
    const std::size_t lines = list.size() <= kPrefetchedEntries ? list.size() : 1;
    for (std::size_t i = 0; i < lines; i += 8) __builtin_prefetch(list.data() + i);
  }
  for (ListEntry* owner : holding) {
    if (!presence_.Remove(*owner, held)) continue;
    Connection* conn = owner->conn.get();
    if (!conn) continue;
    co_await notifyDevices(*owner, *conn, userID);
  }
}

asio::awaitable<void> ConnectionManager::fetchOnlineFriends(std::shared_ptr<ConnectionManager> self,
                                                            std::string userID) {
  // co_spawn starts a task inline; the task first lets the registration that started it end,
  // so that its lookup is made once that registration has released the lock.
  co_await asio::post(self->ex_, asio::use_awaitable);
  // The list is awaited without the lock, so the backend call holds nobody up.
  LookedUp taken = co_await self->get_user_friends_(userID);
  if (taken.failed) {
    co_await self->fetchFailed(userID);
    co_return;
  }
  co_await appendOnlineFriends(self, userID, std::move(taken.friends));
}

asio::awaitable<void> ConnectionManager::appendOnlineFriends(
    std::shared_ptr<ConnectionManager> self, const std::string& userID, FriendList friends) {
  if (self->cluster_ && self->cluster_->Joined() &&
      co_await self->cluster_->Fetch(userID, friends)) {
    co_return;
  }
  for (const auto& friendID : friends) {
    auto locked = co_await self->hold();
    // Each step sees the tables as they are now: a user who has left gets nothing (and no
    // entry), a user who has come back gets the step on the new registration.
    ListEntry* own = self->presence_.find(userID);
    if (!own) continue;
    ListEntry* held = self->presence_.find(friendID);
    if (!held) continue;
    Connection* conn = own->conn.get();
    if (!conn) continue;
    // Also a friend whose own registration has added it already: no change, no notice.
    if (!self->presence_.Add(*own, *held)) continue;
    if (!co_await self->notifyDevices(*own, *conn, friendID)) co_return;
  }
}

// Lookups made again: a registration made while the backend failed its lookups would otherwise
// keep its empty lists until the user connects again.

void ConnectionManager::rememberFailed(const std::string& userID, FailedLookup failed) {
  ListEntry* own = presence_.find(userID);
  // Left, or registered again (which makes its own lookups), since.
  if (!own || !failed.conn || own->conn.get() != failed.conn) return;
  auto [it, added] = failed_lookups_.try_emplace(userID, failed);
  if (!added) {
    it->second.arrival = it->second.arrival || failed.arrival;
    it->second.fetch = it->second.fetch || failed.fetch;
    return;
  }
  if (failed_lookups_.size() <= failed_lookup_room_) return;
  failed_lookups_.erase(it);
  if (!room_logged_) {
    room_logged_ = true;
    support::Logf(
        "presence: %s registrations wait for their friend lookups already; later ones keep what "
        "they have until they connect again",
        std::to_string(failed_lookup_room_));
  }
}

asio::awaitable<void> ConnectionManager::fetchFailed(const std::string& userID) {
  auto locked = co_await hold();
  ListEntry* own = presence_.find(userID);
  if (!own) co_return;
  rememberFailed(userID, {own->conn.get(), false, true});
}

void ConnectionManager::RetryFailedLookups() {
  if (retrying_) {
    retry_again_ = true;
    return;
  }
  retrying_ = true;
  asio::co_spawn(ex_, retryFailedLookups(shared_from_this()), asio::detached);
}

asio::awaitable<void> ConnectionManager::retryFailedLookups(
    std::shared_ptr<ConnectionManager> self) {
  std::size_t made = 0;
  do {
    self->retry_again_ = false;
    std::unordered_map<std::string, FailedLookup> waiting;
    {
      auto locked = co_await self->hold();
      waiting.swap(self->failed_lookups_);
      self->room_logged_ = false;
    }
    // One registration at a time: a backend just back is not met by every one of them at once.
    // Each is tried once per recovery, and one that fails again waits for the next: a lookup
    // that fails for its user alone (an ID the backend refuses) must not hold up the others.
    for (const auto& [userID, failed] : waiting) {
      if (co_await self->retryLookups(userID, failed) == Retried::kMade) ++made;
    }
  } while (self->retry_again_);
  self->retrying_ = false;
  if (made > 0) {
    support::Logf("presence: friend lookups made again for %s registrations", std::to_string(made));
  }
}

asio::awaitable<ConnectionManager::Retried> ConnectionManager::retryLookups(
    const std::string& userID, FailedLookup failed) {
  // One lookup, made without the lock, serves both steps.
  LookedUp taken = co_await get_user_friends_(userID);
  {
    auto locked = co_await hold();
    ListEntry* own = presence_.find(userID);
    if (!own || own->conn.get() != failed.conn) co_return Retried::kEnded;
    if (taken.failed) {
      rememberFailed(userID, failed);
      co_return Retried::kFailed;
    }
    // As the registration would have: its friends here and on other relays hear of the user,
    // those who have it already hear nothing.
    if (failed.arrival) {
      if (cluster_ && cluster_->Joined()) co_await cluster_->Announce(userID, taken.friends);
      co_await addToFriendsLists(userID, taken.friends, own);
    }
  }
  if (failed.fetch)
    co_await appendOnlineFriends(shared_from_this(), userID, std::move(taken.friends));
  co_return Retried::kMade;
}

// Several devices per user. Presence knows only the newest connection of a user (the entry's
// `conn`); the older ones are kept beside it and get every write the newest gets.

asio::awaitable<void> ConnectionManager::addDevice(const std::string& userID,
                                                   std::shared_ptr<Connection> conn) {
  ListEntry* own = registered(userID);
  auto& older = older_devices_[userID];
  older.push_back(std::move(own->conn));
  metrics::OlderDevices(+1);
  own->conn = std::move(conn);
  Connection& newest = *own->conn;
  // In cluster mode the limit counts the user's connections on every relay: the registry names
  // the one to replace, here or elsewhere. Alone, it counts this relay's.
  std::optional<const Connection*> decided;
  if (cluster_) decided = co_await cluster_->DeviceAdded(userID, &newest);
  if (decided) {
    if (*decided) {
      auto& devices = older_devices_[userID];
      auto at = std::find_if(devices.begin(), devices.end(),
                             [&](const auto& d) { return d.get() == *decided; });
      if (at != devices.end()) {
        std::shared_ptr<Connection> replaced = std::move(*at);
        devices.erase(at);
        metrics::OlderDevices(-1);
        replaced->Replaced();
      }
    }
  } else if (older.size() + 1 > delivery_.devicesPerUser) {
    std::shared_ptr<Connection> oldest = std::move(older.front());
    older.erase(older.begin());
    metrics::OlderDevices(-1);
    oldest->Replaced();
    if (cluster_) co_await cluster_->DeviceRemoved(userID, oldest.get());
  }
  if (auto left = older_devices_.find(userID);
      left != older_devices_.end() && left->second.empty()) {
    older_devices_.erase(left);
  }
  // The list as the user's other devices have it; nothing while it is empty, as for a first one.
  if (own->list.empty()) co_return;
  co_await notify(newest, own->list, userID, own->list.back()->id());
}

bool ConnectionManager::removeDevice(const std::string& userID,
                                     const std::shared_ptr<Connection>& conn, bool& removed) {
  auto older = older_devices_.find(userID);
  if (older == older_devices_.end()) return false;
  removed = true;
  auto& devices = older->second;
  ListEntry* own = registered(userID);
  if (own->conn == conn) {
    own->conn = std::move(devices.back());
    devices.pop_back();
    metrics::OlderDevices(-1);
  } else {
    // Gone already when a newer one replaced it.
    if (std::erase(devices, conn) > 0) {
      metrics::OlderDevices(-1);
    } else {
      removed = false;
    }
  }
  if (devices.empty()) older_devices_.erase(older);
  return true;
}

asio::awaitable<bool> ConnectionManager::notifyDevices(ListEntry& owner, Connection& conn,
                                                       std::string_view about) {
  const bool written = co_await notify(conn, owner.list, owner.id(), about);
  if (older_devices_.empty()) co_return written;
  auto older = older_devices_.find(std::string(owner.id()));
  if (older == older_devices_.end()) co_return written;
  for (const auto& device : older->second) co_await notify(*device, owner.list, owner.id(), about);
  co_return written;
}

asio::awaitable<bool> ConnectionManager::writeToOlderDevices(const std::string& user,
                                                             const Message& msg,
                                                             const Connection* skip) {
  auto older = older_devices_.find(user);
  if (older == older_devices_.end()) co_return false;
  bool written = false;
  for (const auto& device : older->second) {
    if (device.get() == skip) continue;
    if (auto ec = co_await device->WriteMessage(msg)) {
      support::Logf(support::texts::kErrorSending, user, ec.message());
    } else {
      written = true;
    }
  }
  co_return written;
}

// Cluster mode: the steps other relays ask for, each taken through a Turn.

asio::awaitable<ConnectionManager::Turn> ConnectionManager::TakeTurn(Place place) {
  if (place == Place::kInLine) {
    auto held = co_await hold();
    co_return Turn(this, std::move(held));
  }
  // Not in the line at all: only the tables, ahead of the line's holder if it waits for them
  // too. A local operation gives them up only while it forwards or stores, which touch none.
  auto tables = co_await metrics::LockTimed(tables_, true);
  co_return Turn(this, std::move(tables));
}

asio::awaitable<ConnectionManager::Held> ConnectionManager::hold() {
  auto line = co_await metrics::LockTimed(lock_);
  // Each wait in a statement of its own: GCC 12 mishandles a co_await inside braces.
  auto tables = co_await tables_.Lock();
  co_return Held{std::move(line), std::move(tables)};
}

asio::awaitable<void> ConnectionManager::DeliverFromPeer(const Message& msg, bool echo) {
  // An echo is the sender's own message, for its devices here.
  const std::string& to = echo ? msg.Sender : msg.Recever;
  ListEntry* own = registered(to);
  if (!own) {
    // Stored by the sender's relay already; only the live delivery is lost.
    if (!echo) support::Logf("cluster: receiver %s left before delivery", msg.Recever);
    co_return;
  }
  if (auto ec = co_await own->conn->WriteMessage(msg)) {
    support::Logf(support::texts::kErrorSending, to, ec.message());
  } else if (!echo) {
    metrics::MessageDelivered();
  }
  if (!older_devices_.empty()) co_await writeToOlderDevices(to, msg, nullptr);
}

std::vector<const Connection*> ConnectionManager::DevicesOf(const std::string& user) const {
  std::vector<const Connection*> out;
  ListEntry* own = registered(user);
  if (!own) return out;
  if (auto older = older_devices_.find(user); older != older_devices_.end()) {
    for (const auto& d : older->second) out.push_back(d.get());
  }
  out.push_back(own->conn.get());
  return out;
}

void ConnectionManager::ReplaceDevice(const std::string& user, const Connection* conn) {
  ListEntry* own = registered(user);
  if (!own) return;
  std::shared_ptr<Connection> replaced;
  auto older = older_devices_.find(user);
  if (own->conn.get() == conn) {
    replaced = std::move(own->conn);
    if (older == older_devices_.end()) {
      // The user's last connection here: registered on another relay still, so the lists here
      // keep it as one of that relay's.
      if (!failed_lookups_.empty()) failed_lookups_.erase(user);
      presence_.Detach(own);
      replaced->Replaced();
      return;
    }
    own->conn = std::move(older->second.back());
    older->second.pop_back();
    metrics::OlderDevices(-1);
  } else if (older != older_devices_.end()) {
    auto& devices = older->second;
    auto at = std::find_if(devices.begin(), devices.end(),
                           [&](const auto& d) { return d.get() == conn; });
    if (at == devices.end()) return;
    replaced = std::move(*at);
    devices.erase(at);
    metrics::OlderDevices(-1);
  } else {
    return;
  }
  if (older->second.empty()) older_devices_.erase(older);
  replaced->Replaced();
}

asio::awaitable<void> ConnectionManager::PeerRegistered(const std::string& user,
                                                        const FriendList& friends) {
  co_await addToFriendsLists(user, friends, nullptr);
}

asio::awaitable<void> ConnectionManager::PeerUnregistered(const std::string& user) {
  // A user registered here is this relay's to decide on.
  if (presence_.contains(user)) co_return;
  HeldID* held = presence_.PeerHeld(user);
  if (!held) co_return;
  Holders holding = std::move(held->holders);
  co_await removeFromLists(user, std::move(holding), *held);
  presence_.ErasePeer(user);
}

void ConnectionManager::DropReplaced(const std::string& user) {
  ListEntry* own = registered(user);
  if (!own) return;
  if (!failed_lookups_.empty()) failed_lookups_.erase(user);
  presence_.Detach(own);
}

asio::awaitable<void> ConnectionManager::AppendFound(const std::string& user,
                                                     const FriendList& friends,
                                                     const std::vector<bool>& elsewhere) {
  for (std::size_t i = 0; i < friends.size() && i < elsewhere.size(); ++i) {
    ListEntry* own = registered(user);
    if (!own) co_return;
    if (!elsewhere[i] && !presence_.contains(friends[i])) continue;
    if (!presence_.AddAny(*own, friends[i])) continue;
    if (!co_await notifyDevices(*own, *own->conn, friends[i])) co_return;
  }
}

asio::awaitable<void> ConnectionManager::DropPeerUsers() {
  for (const auto& id : presence_.PeerIDs()) co_await PeerUnregistered(id);
}

std::shared_ptr<Connection> ConnectionManager::ConnectionOf(const std::string& user) const {
  ListEntry* own = registered(user);
  return own ? own->conn : nullptr;
}

std::vector<std::string> ConnectionManager::RegisteredUsers() const {
  std::vector<std::string> users;
  users.reserve(presence_.size());
  presence_.ForEach([&](const ListEntry& entry) {
    if (entry.conn) users.emplace_back(entry.id());
  });
  return users;
}

std::vector<std::string> ConnectionManager::ListOwners() const {
  std::vector<std::string> owners;
  owners.reserve(presence_.size());
  presence_.ForEach([&](const ListEntry& entry) { owners.emplace_back(entry.id()); });
  return owners;
}

std::vector<std::string> ConnectionManager::OnlineFriendsOf(const std::string& user) const {
  std::vector<std::string> ids;
  if (const ListEntry* own = presence_.find(user)) {
    for (const HeldID* held : own->list) ids.emplace_back(held->id());
  }
  return ids;
}

asio::awaitable<FriendList> ConnectionManager::LookUpFriends(const std::string& user) {
  LookedUp taken = co_await get_user_friends_(user);
  co_return std::move(taken.friends);
}

bool ConnectionManager::ListsAreConsistent() const { return presence_.Consistent(); }

}  // namespace realtime
