// The connection manager as it was before the presence steps were indexed (commit 0e4f9d5),
// unchanged but for its namespace and without the delivery of chat messages, which is not
// measured here, so that one benchmark binary runs both side by side.
// Every registration walks all registered users; every unregistration walks all lists.

#include "presence-scale/baseline_manager.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "support/logger.hpp"

namespace realtime::baseline {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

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

asio::awaitable<error_code> writeList(Connection& conn, std::vector<std::string>& list) {
  LentList lent(list);
  co_return co_await conn.WritePresence(lent.update());
}

}  // namespace

ConnectionManager::ConnectionManager(boost::asio::any_io_executor ex, FriendLookup getUserFriends)
    : getUserFriends(std::move(getUserFriends)), ex_(std::move(ex)) {}

std::shared_ptr<ConnectionManager> NewConnectionManager(boost::asio::any_io_executor ex,
                                                        FriendLookup getUserFriends) {
  return std::make_shared<ConnectionManager>(std::move(ex), std::move(getUserFriends));
}

asio::awaitable<void> ConnectionManager::AddConnection(std::string userID,
                                                       std::shared_ptr<Connection> conn) {
  auto guard = co_await lock.Lock();
  connections.insert_or_assign(userID, std::move(conn));
  onlineFriends.insert_or_assign(userID, std::vector<std::string>{});
  co_await announceArrival(userID);
  // Started under the lock; its first locked step comes after this registration.
  asio::co_spawn(ex_, fetchOnlineFriends(shared_from_this(), std::move(userID)), asio::detached);
}

asio::awaitable<void> ConnectionManager::RemoveConnection(std::string userID,
                                                          std::shared_ptr<Connection> conn) {
  auto guard = co_await lock.Lock();
  if (auto it = connections.find(userID); it != connections.end()) {
    // A later session of the same user holds the registration: the user is still online.
    if (it->second != conn) co_return;
    connections.erase(it);
    onlineFriends.erase(userID);
  }
  co_await announceDeparture(userID);
}

bool ConnectionManager::isFriend(const FriendIndex& friendsOfUser, std::string_view friendID) {
  return friendsOfUser.contains(friendID);
}

asio::awaitable<void> ConnectionManager::announceArrival(const std::string& userID) {
  // The user's own key is never checked, so alone there is nothing to ask the backend.
  if (onlineFriends.size() < 2) co_return;
  // The question is the same for every key (who are the new user's friends), so it is asked
  // once per registration, not once per registered user.
  const FriendList friends = (co_await getUserFriends(userID)).friends;
  if (friends.empty()) co_return;
  const FriendIndex index(friends.begin(), friends.end());

  for (auto& [ownerID, list] : onlineFriends) {
    if (ownerID == userID || !isFriend(index, ownerID)) continue;
    list.push_back(userID);
    auto conn = connections.find(ownerID);
    if (conn == connections.end()) continue;
    // One broken connection must not keep the other friends from hearing of the user.
    if (auto ec = co_await writeList(*conn->second, list)) {
      support::Logf("Error notifiying %s about %s : %v", ownerID, userID, ec.message());
    }
  }
}

asio::awaitable<void> ConnectionManager::announceDeparture(const std::string& userID) {
  for (auto& [ownerID, list] : onlineFriends) {
    auto pos = std::find(list.begin(), list.end(), userID);
    if (pos == list.end()) continue;
    list.erase(pos);
    auto conn = connections.find(ownerID);
    if (conn == connections.end()) continue;
    if (auto ec = co_await writeList(*conn->second, list)) {
      support::Logf("Error notifiying %s about %s : %v", ownerID, userID, ec.message());
    }
  }
}

asio::awaitable<void> ConnectionManager::fetchOnlineFriends(std::shared_ptr<ConnectionManager> self,
                                                            std::string userID) {
  // co_spawn starts a task inline; the task first lets the registration that started it end,
  // so that its lookup is made once that registration has released the lock.
  co_await asio::post(self->ex_, asio::use_awaitable);
  // The list is awaited without the lock, so the backend call holds nobody up.
  const FriendList friends = (co_await self->getUserFriends(userID)).friends;
  for (const auto& friendID : friends) {
    auto guard = co_await self->lock.Lock();
    // Each step sees the tables as they are now: a user who has left gets nothing (and no
    // entry), a user who has come back gets the step on the new registration.
    auto own = self->onlineFriends.find(userID);
    if (own == self->onlineFriends.end()) continue;
    if (!self->connections.contains(friendID)) continue;
    auto conn = self->connections.find(userID);
    if (conn == self->connections.end()) continue;
    own->second.push_back(friendID);
    if (auto werr = co_await writeList(*conn->second, own->second)) {
      support::Logf("Error notifiying %s about %s : %v", userID, friendID, werr.message());
      co_return;
    }
  }
}

}  // namespace realtime::baseline
