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

// Lends an online-friends list to the update that carries it and gives it back afterwards,
// so that a notification does not copy the list. Only used with the lock held, which keeps
// everyone else away from the list while it is lent.
class LentList {
 public:
  explicit LentList(std::vector<std::string>& home) : home_(home), update_{std::move(home)} {}
  LentList(const LentList&) = delete;
  LentList& operator=(const LentList&) = delete;
  ~LentList() { home_ = std::move(update_.onlineFriends); }

  const PresenceUpdate& update() const { return update_; }

 private:
  std::vector<std::string>& home_;
  PresenceUpdate update_;
};

// Writes `list` to the connection of its owner; false when the write failed, which is logged
// with the owner and the user the notice was about.
asio::awaitable<bool> notify(Connection& conn, std::vector<std::string>& list,
                             const std::string& owner, const std::string& about) {
  error_code ec;
  {
    LentList lent(list);
    ec = co_await conn.WritePresence(lent.update());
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
  if (delivery_.devicesPerUser > 0 && connections_.contains(userID)) {
    co_await addDevice(userID, std::move(conn));
    co_return;
  }
  Connection* const raw = conn.get();
  connections_.insert_or_assign(userID, std::move(conn));
  // This registration makes its own lookups.
  if (!failed_lookups_.empty()) failed_lookups_.erase(userID);
  // A second registration keeps the entry (the index points at it) and empties its list.
  co_await announceArrival(presence_.Register(userID, raw));
  // Started under the lock; its first locked step comes after this registration.
  asio::co_spawn(ex_, fetchOnlineFriends(shared_from_this(), std::move(userID)), asio::detached);
}

asio::awaitable<void> ConnectionManager::RemoveConnection(std::string userID,
                                                          std::shared_ptr<Connection> conn) {
  auto locked = co_await hold();
  // Both lookups before either is used, so that their cache misses overlap.
  auto it = connections_.find(userID);
  auto own = presence_.find(userID);
  // Lists hold registered users only, so a user who has left is in none.
  if (it == connections_.end()) co_return;
  // A later session of the same user holds the registration: the user is still online.
  bool removed = false;
  if (removeDevice(userID, conn, removed)) {
    if (removed && cluster_) co_await cluster_->DeviceRemoved(userID, conn.get());
    co_return;
  }
  if (it->second != conn) co_return;
  connections_.erase(it);
  own->second.conn = nullptr;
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
  co_await announceDeparture(userID, own);
}

asio::awaitable<void> ConnectionManager::SendToReceiver(Message msg) {
  co_await Deliver(std::move(msg));
}

asio::awaitable<Delivery> ConnectionManager::Deliver(Message msg, const Connection* from) {
  auto locked = co_await hold();
  const bool here = connections_.contains(msg.Recever);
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
  auto it = connections_.find(msg.Recever);
  if (auto ec = co_await it->second->WriteMessage(msg)) {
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
  auto own = connections_.find(msg.Sender);
  if (own == connections_.end()) co_return;
  if (own->second.get() != from) {
    if (auto ec = co_await own->second->WriteMessage(msg)) {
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

asio::awaitable<void> ConnectionManager::announceArrival(ListEntry& arrived) {
  const std::string& userID = arrived.first;
  const bool clustered = cluster_ && cluster_->Joined();
  // The user's own key is never checked, so alone there is nothing to ask the backend (unless
  // the other relays need the list).
  if (presence_.size() < 2 && !clustered) co_return;
  // Asked once per registration; the walk then visits only the users it names, so it costs
  // the length of the friend list rather than the number of users online.
  const LookedUp taken = co_await claimAndLookUp(userID, clustered);
  const FriendList& friends = taken.friends;
  // Reads as no friends for now; made again once the backend answers.
  if (taken.failed) rememberFailed(userID, {arrived.second.conn, true, false});
  // The list gets its room at once: grown entry by entry, it leaves a trail of freed blocks per
  // user, which a million registrations turn into milliseconds of allocator work later. It
  // holds friends who are online, so no more than the friend list names when friendships go
  // both ways; bounded, so that a long friend list with few friends online costs little.
  const std::size_t room = std::min<std::size_t>(friends.size(), kListRoom);
  arrived.second.reserve(room);
  arrived.second.heldSets.reserve(room);
  if (clustered) co_await cluster_->Registered(userID, friends, arrived.second.conn);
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
      auto owner = ownerID == userID ? presence_.end() : presence_.find(ownerID);
      owners[i] = owner == presence_.end() ? nullptr : &*owner;
    }
    for (std::size_t i = 0; i < n; ++i) {
      ListEntry* owner = owners[i];
      if (!owner) continue;
      // A friend named twice, or a list that holds the user from an earlier session, changes
      // nothing and hears nothing.
      const bool added = arrived ? presence_.Add(*owner, arrived->first, arrived->second.holders)
                                 : presence_.AddAny(*owner, userID);
      if (!added) continue;
      Connection* conn = owner->second.conn;
      if (!conn) continue;
      // One broken connection must not keep the other friends from hearing of the user.
      co_await notifyDevices(*owner, *conn, userID);
    }
  }
}

asio::awaitable<void> ConnectionManager::announceDeparture(const std::string& userID,
                                                           PresenceIndex::iterator own) {
  presence_.Clear(*own);
  Holders holding = std::move(own->second.holders);
  // The entry goes after the notices: its (now empty) set is what the lists are searched for.
  co_await removeFromLists(userID, std::move(holding), own->second.holders);
  presence_.Erase(own);
}

asio::awaitable<void> ConnectionManager::removeFromLists(const std::string& userID, Holders holding,
                                                         const Holders& heldSet) {
  // The lists are fetched into the cache all at once, so that their misses overlap rather than
  // come one per notice (a short list whole, since taking an entry out moves the rest).
  for (ListEntry* owner : holding) {
    const auto& list = owner->second;
    __builtin_prefetch(list.heldSets.data());
    const std::size_t lines = list.size() <= kPrefetchedEntries ? list.size() : 1;
    for (std::size_t i = 0; i < lines; i += 2) __builtin_prefetch(list.data() + i);
  }
  for (ListEntry* owner : holding) {
    if (!presence_.Remove(*owner, heldSet)) continue;
    Connection* conn = owner->second.conn;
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
    auto own = self->presence_.find(userID);
    if (own == self->presence_.end()) continue;
    auto held = self->presence_.find(friendID);
    if (held == self->presence_.end()) continue;
    Connection* conn = own->second.conn;
    if (!conn) continue;
    // Also a friend whose own registration has added it already: no change, no notice.
    if (!self->presence_.Add(*own, held->first, held->second.holders)) continue;
    if (!co_await self->notifyDevices(*own, *conn, friendID)) co_return;
  }
}

// Lookups made again: a registration made while the backend failed its lookups would otherwise
// keep its empty lists until the user connects again.

void ConnectionManager::rememberFailed(const std::string& userID, FailedLookup failed) {
  auto own = presence_.find(userID);
  // Left, or registered again (which makes its own lookups), since.
  if (own == presence_.end() || !failed.conn || own->second.conn != failed.conn) return;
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
  auto own = presence_.find(userID);
  if (own == presence_.end()) co_return;
  rememberFailed(userID, {own->second.conn, false, true});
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
    auto own = presence_.find(userID);
    if (own == presence_.end() || own->second.conn != failed.conn) co_return Retried::kEnded;
    if (taken.failed) {
      rememberFailed(userID, failed);
      co_return Retried::kFailed;
    }
    // As the registration would have: its friends here and on other relays hear of the user,
    // those who have it already hear nothing.
    if (failed.arrival) {
      if (cluster_ && cluster_->Joined()) co_await cluster_->Announce(userID, taken.friends);
      co_await addToFriendsLists(userID, taken.friends, &*own);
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
  auto registered = connections_.find(userID);
  auto& older = older_devices_[userID];
  older.push_back(std::move(registered->second));
  metrics::OlderDevices(+1);
  registered->second = std::move(conn);
  Connection& newest = *registered->second;
  auto own = presence_.find(userID);
  own->second.conn = &newest;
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
  if (own->second.empty()) co_return;
  co_await notify(newest, own->second, userID, own->second.back());
}

bool ConnectionManager::removeDevice(const std::string& userID,
                                     const std::shared_ptr<Connection>& conn, bool& removed) {
  auto older = older_devices_.find(userID);
  if (older == older_devices_.end()) return false;
  removed = true;
  auto& devices = older->second;
  auto registered = connections_.find(userID);
  if (registered->second == conn) {
    registered->second = std::move(devices.back());
    devices.pop_back();
    metrics::OlderDevices(-1);
    presence_.find(userID)->second.conn = registered->second.get();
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
                                                       const std::string& about) {
  const bool written = co_await notify(conn, owner.second, owner.first, about);
  if (older_devices_.empty()) co_return written;
  auto older = older_devices_.find(owner.first);
  if (older == older_devices_.end()) co_return written;
  for (const auto& device : older->second)
    co_await notify(*device, owner.second, owner.first, about);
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
  auto it = connections_.find(to);
  if (it == connections_.end()) {
    // Stored by the sender's relay already; only the live delivery is lost.
    if (!echo) support::Logf("cluster: receiver %s left before delivery", msg.Recever);
    co_return;
  }
  if (auto ec = co_await it->second->WriteMessage(msg)) {
    support::Logf(support::texts::kErrorSending, to, ec.message());
  } else if (!echo) {
    metrics::MessageDelivered();
  }
  if (!older_devices_.empty()) co_await writeToOlderDevices(to, msg, nullptr);
}

std::vector<const Connection*> ConnectionManager::DevicesOf(const std::string& user) const {
  std::vector<const Connection*> out;
  auto it = connections_.find(user);
  if (it == connections_.end()) return out;
  if (auto older = older_devices_.find(user); older != older_devices_.end()) {
    for (const auto& d : older->second) out.push_back(d.get());
  }
  out.push_back(it->second.get());
  return out;
}

void ConnectionManager::ReplaceDevice(const std::string& user, const Connection* conn) {
  auto registered = connections_.find(user);
  if (registered == connections_.end()) return;
  std::shared_ptr<Connection> replaced;
  auto older = older_devices_.find(user);
  if (registered->second.get() == conn) {
    replaced = std::move(registered->second);
    if (older == older_devices_.end()) {
      // The user's last connection here: registered on another relay still, so the lists here
      // keep it as one of that relay's.
      connections_.erase(registered);
      if (!failed_lookups_.empty()) failed_lookups_.erase(user);
      presence_.Detach(presence_.find(user));
      replaced->Replaced();
      return;
    }
    registered->second = std::move(older->second.back());
    older->second.pop_back();
    metrics::OlderDevices(-1);
    presence_.find(user)->second.conn = registered->second.get();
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
  Holders* heldSet = presence_.PeerHolders(user);
  if (!heldSet) co_return;
  Holders holding = std::move(*heldSet);
  co_await removeFromLists(user, std::move(holding), *heldSet);
  presence_.ErasePeer(user);
}

void ConnectionManager::DropReplaced(const std::string& user) {
  if (connections_.erase(user) == 0) return;
  if (!failed_lookups_.empty()) failed_lookups_.erase(user);
  presence_.Detach(presence_.find(user));
}

asio::awaitable<void> ConnectionManager::AppendFound(const std::string& user,
                                                     const FriendList& friends,
                                                     const std::vector<bool>& elsewhere) {
  for (std::size_t i = 0; i < friends.size() && i < elsewhere.size(); ++i) {
    auto own = presence_.find(user);
    if (own == presence_.end() || !own->second.conn) co_return;
    if (!elsewhere[i] && !presence_.contains(friends[i])) continue;
    if (!presence_.AddAny(*own, friends[i])) continue;
    if (!co_await notifyDevices(*own, *own->second.conn, friends[i])) co_return;
  }
}

asio::awaitable<void> ConnectionManager::DropPeerUsers() {
  for (const auto& id : presence_.PeerIDs()) co_await PeerUnregistered(id);
}

std::shared_ptr<Connection> ConnectionManager::ConnectionOf(const std::string& user) const {
  auto it = connections_.find(user);
  return it == connections_.end() ? nullptr : it->second;
}

std::vector<std::string> ConnectionManager::RegisteredUsers() const {
  std::vector<std::string> users;
  users.reserve(connections_.size());
  for (const auto& entry : connections_) users.push_back(entry.first);
  return users;
}

std::vector<std::string> ConnectionManager::ListOwners() const {
  std::vector<std::string> owners;
  owners.reserve(presence_.size());
  for (const auto& entry : presence_) owners.push_back(entry.first);
  return owners;
}

std::vector<std::string> ConnectionManager::OnlineFriendsOf(const std::string& user) const {
  auto it = presence_.find(user);
  if (it == presence_.end()) return {};
  return it->second;
}

asio::awaitable<FriendList> ConnectionManager::LookUpFriends(const std::string& user) {
  LookedUp taken = co_await get_user_friends_(user);
  co_return std::move(taken.friends);
}

bool ConnectionManager::ListsAreConsistent() const {
  return presence_.Consistent([this](const std::string& id) -> Connection* {
    auto conn = connections_.find(id);
    return conn == connections_.end() ? nullptr : conn->second.get();
  });
}

}  // namespace realtime
