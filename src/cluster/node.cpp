#include "cluster/node.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "cluster/script_call.hpp"
#include "node_message.pb.h"
#include "support/logger.hpp"

namespace cluster {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using detail::args;
using detail::script;
using detail::serialize;

// This node's presence-add for `user` with `friends`, its presence-remove, and its `replaced`
// for `user` (the registry's script appends the stamp).
wire::NodeMessage presenceAdd(const std::string& node, const std::string& user,
                              const realtime::FriendList& friends) {
  wire::NodeMessage add;
  add.set_from_node(node);
  add.mutable_presence_add()->set_user(user);
  for (const auto& f : friends) add.mutable_presence_add()->add_friends(f);
  return add;
}

wire::NodeMessage presenceRemove(const std::string& node, const std::string& user) {
  wire::NodeMessage remove;
  remove.set_from_node(node);
  remove.mutable_presence_remove()->set_user(user);
  return remove;
}

// This node's delivery of `msg`; `echo`: the sender's own message, for its devices elsewhere.
wire::NodeMessage delivery(const std::string& node, const realtime::Message& msg, bool echo) {
  wire::NodeMessage m;
  m.set_from_node(node);
  auto* d = m.mutable_delivery();
  d->set_sender(msg.Sender);
  d->set_recever(msg.Recever);
  d->set_content(msg.Content);
  if (echo) d->set_echo(true);
  return m;
}

// Users per call of the leave script: a drain's worth in a few calls, each short for Redis.
constexpr std::size_t kUsersPerLeave = 500;

wire::NodeMessage replacedOf(const std::string& node, const std::string& user) {
  wire::NodeMessage replaced;
  replaced.set_from_node(node);
  replaced.mutable_replaced()->set_user(user);
  return replaced;
}

}  // namespace

ClusterNode::ClusterNode(asio::any_io_executor ex, RedisOptions options, std::string advertised,
                         NodeTimings timings)
    : ex_(ex),
      options_(options),
      advertised_(std::move(advertised)),
      timings_(timings),
      commands_(ex, options),
      deliver_sha_(scripts::Sha(scripts::kDeliver)),
      inbox_(ex, options.commandTimeout + std::chrono::milliseconds(500)) {}

ClusterNode::~ClusterNode() {
  if (sentinels_) sentinels_->Close();
  if (subscriber_) subscriber_->Close();
  commands_.Close();
}

asio::awaitable<error_code> ClusterNode::Start(std::shared_ptr<realtime::ConnectionManager> m) {
  manager_ = m;
  std::weak_ptr<ClusterNode> weak = weak_from_this();
  commands_.OnStateChange([weak](bool up, error_code why) {
    if (auto self = weak.lock(); self && !up) self->lose(why.message());
  });
  if (auto ec = co_await commands_.Connect()) co_return ec;
  if (auto ec = co_await join()) co_return ec;
  joined_ = true;
  registered_as_ = id_;
  support::Logf("cluster: joined as %s", id_);
  asio::co_spawn(ex_, consume(), asio::detached);
  asio::co_spawn(ex_, supervise(), asio::detached);
  if (!options_.sentinels.empty()) {
    sentinels_ = std::make_shared<SentinelWatch>(ex_, options_, [weak](const HostPort& master) {
      if (auto self = weak.lock()) self->masterSeen(master);
    });
    sentinels_->Start();
  }
  co_return error_code{};
}

asio::awaitable<CommandResult> ClusterNode::call(std::vector<std::string> args) {
  co_return checked(co_await commands_.Command(std::move(args)));
}

asio::awaitable<CommandResult> ClusterNode::deliver(std::vector<std::string> rest) {
  // By its cached name: the prelude and body (some 7 kB) are then neither copied nor sent,
  // nor hashed again by Redis, on every message.
  std::vector<std::string> cmd{"EVALSHA", deliver_sha_, "0"};
  cmd.reserve(cmd.size() + rest.size());
  for (const auto& a : rest) cmd.push_back(a);
  auto result = co_await commands_.Command(std::move(cmd));
  if (result.error == RedisErrc::kErrorReply && result.reply.str.starts_with("NOSCRIPT")) {
    // Redis does not have it (a restart, a fail-over, a flushed cache), so it did not run:
    // sent whole, it is the same call, and Redis keeps it for the next.
    co_return co_await call(script(scripts::kDeliver, std::move(rest)));
  }
  co_return checked(std::move(result));
}

CommandResult ClusterNode::checked(CommandResult result) {
  if (result.error == RedisErrc::kErrorReply && result.reply.str.starts_with("LATE")) {
    // Redis ran it past its fence, so it did nothing: as if it had timed out.
    result.error = RedisErrc::kTimedOut;
    lose(result.error.message());
  } else if (result.error == RedisErrc::kErrorReply) {
    support::Logf("cluster: Redis refused a call: %v", result.reply.str);
  } else if (result.error) {
    lose(result.error.message());
  }
  return result;
}

std::vector<std::string> ClusterNode::fence(std::vector<std::string> rest) const {
  // Half the command time-out: a script that starts by then has the rest to answer in, and
  // one Redis runs later finds its deadline passed while its caller may still be waiting.
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count();
  const auto deadline = now + clock_offset_ms_ + options_.commandTimeout.count() / 2;
  rest.insert(rest.begin(), std::to_string(deadline));
  return rest;
}

std::vector<std::string> ClusterNode::fenced(std::string_view body,
                                             std::vector<std::string> rest) const {
  return script(body, fence(std::move(rest)));
}

std::string ClusterNode::fencePayload(std::uint64_t id) const {
  wire::NodeMessage m;
  m.set_from_node(id_);
  m.mutable_fence()->set_id(id);
  return serialize(m);
}

asio::awaitable<void> ClusterNode::Claim(const std::string& user) {
  // With several devices per user each connection is attached with its friends instead.
  if (devices_per_user_ > 0) co_return;
  refused_.erase(user);
  if (!joined_) co_return;
  // No friends yet: the presence-add it publishes changes no list; Registered's announce does.
  co_await record(user, {});
}

asio::awaitable<void> ClusterNode::Registered(const std::string& user,
                                              const realtime::FriendList& friends) {
  if (!joined_) co_return;
  // Refused by Redis: registered again at the next heartbeat, with the list known by then.
  if (auto refused = refused_.find(user); refused != refused_.end()) {
    refused->second = friends;
    co_return;
  }
  // Not held (Redis lost since the claim: the re-join announces the user), or nothing to add.
  if (!stamps_.contains(user) || friends.empty()) co_return;
  co_await announce(user, friends);
}

asio::awaitable<void> ClusterNode::Registered(const std::string& user,
                                              const realtime::FriendList& friends,
                                              const realtime::Connection* conn) {
  if (devices_per_user_ == 0) {
    co_await Registered(user, friends);
    co_return;
  }
  refused_.erase(user);
  devices_[user] = {Device{conn, 0}};  // the user's first connection here
  if (!joined_) co_return;
  // The limit never picks the newest, and this one is the only one here.
  std::vector<const realtime::Connection*> close;
  co_await attach(user, friends, close);
}

asio::awaitable<std::optional<const realtime::Connection*>> ClusterNode::DeviceAdded(
    const std::string& user, const realtime::Connection* conn) {
  if (devices_per_user_ == 0) co_return std::nullopt;
  devices_[user].push_back(Device{conn, 0});
  if (!joined_) co_return std::nullopt;
  realtime::FriendList friends;
  if (auto it = refused_.find(user); it != refused_.end()) friends = it->second;
  std::vector<const realtime::Connection*> close;
  if (!co_await attach(user, friends, close)) co_return std::nullopt;
  if (close.size() > 1) {
    // Past N already (after a re-join): the manager closes the first now, the rest once its
    // step is done, as an inbox step would.
    std::weak_ptr<realtime::ConnectionManager> weak = manager_;
    asio::co_spawn(
        ex_,
        [weak, user,
         rest = std::vector(close.begin() + 1, close.end())]() -> asio::awaitable<void> {
          auto mgr = weak.lock();
          if (!mgr) co_return;
          auto turn = co_await mgr->TakeTurn(realtime::ConnectionManager::Place::kPeer);
          for (const auto* conn : rest) turn.ReplaceDevice(user, conn);
        },
        asio::detached);
  }
  co_return close.empty() ? nullptr : close.front();
}

asio::awaitable<bool> ClusterNode::attach(const std::string& user,
                                          const realtime::FriendList& friends,
                                          std::vector<const realtime::Connection*>& close) {
  const wire::NodeMessage add = presenceAdd(id_, user, friends);
  const wire::NodeMessage replaced = replacedOf(id_, user);
  for (;;) {
    auto mine = devices_.find(user);
    if (mine == devices_.end()) co_return true;
    auto pending = std::find_if(mine->second.begin(), mine->second.end(),
                                [](const Device& d) { return d.stamp == 0; });
    if (pending == mine->second.end()) co_return true;
    const realtime::Connection* conn = pending->conn;
    std::vector<std::string> rest =
        args(user, id_, serialize(add), serialize(replaced), std::to_string(devices_per_user_));
    rest.insert(rest.end(), friends.begin(), friends.end());
    auto r = co_await call(fenced(scripts::kAttach, std::move(rest)));
    if (r.error || r.reply.kind != RedisReply::Kind::kArray || r.reply.elements.size() < 2) {
      // Lost Redis instead: the re-join registers every connection again.
      if (r.error == RedisErrc::kErrorReply) refused_.insert_or_assign(user, friends);
      co_return false;
    }
    refused_.erase(user);
    // The table may have changed while the call was out.
    mine = devices_.find(user);
    if (mine == devices_.end()) co_return true;
    auto& list = mine->second;
    const auto stamp = static_cast<std::uint64_t>(r.reply.elements[0].integer);
    for (auto& d : list) {
      if (d.conn == conn && d.stamp == 0) d.stamp = stamp;
    }
    stamps_.try_emplace(user, stamp);
    for (std::size_t i = 2; i < r.reply.elements.size(); ++i) {
      const auto gone = static_cast<std::uint64_t>(r.reply.elements[i].integer);
      auto at = std::find_if(list.begin(), list.end(),
                             [gone](const Device& d) { return d.stamp == gone; });
      if (at == list.end()) continue;
      close.push_back(at->conn);
      list.erase(at);
    }
  }
}

asio::awaitable<void> ClusterNode::DeviceRemoved(const std::string& user,
                                                 const realtime::Connection* conn) {
  auto mine = devices_.find(user);
  if (mine == devices_.end()) co_return;
  auto at = std::find_if(mine->second.begin(), mine->second.end(),
                         [conn](const Device& d) { return d.conn == conn; });
  if (at == mine->second.end()) co_return;
  const std::uint64_t stamp = at->stamp;
  mine->second.erase(at);
  if (stamp == 0 || !joined_) co_return;
  const wire::NodeMessage remove = presenceRemove(id_, user);
  // The user stays registered here through another connection: never a departure.
  co_await call(
      fenced(scripts::kDetach, args(user, id_, serialize(remove), std::to_string(stamp))));
}

asio::awaitable<void> ClusterNode::Echo(const realtime::Message& msg) {
  if (devices_per_user_ == 0 || !joined_) co_return;
  co_await deliver(fence(args(msg.Sender, id_, serialize(delivery(id_, msg, true)))));
}

asio::awaitable<bool> ClusterNode::record(const std::string& user,
                                          const realtime::FriendList& friends) {
  const wire::NodeMessage add = presenceAdd(id_, user, friends);
  const wire::NodeMessage replaced = replacedOf(id_, user);
  std::vector<std::string> rest = args(user, id_, serialize(add), serialize(replaced));
  rest.insert(rest.end(), friends.begin(), friends.end());
  auto r = co_await call(fenced(scripts::kRegister, std::move(rest)));
  if (!r.error && r.reply.kind == RedisReply::Kind::kInteger) {
    stamps_[user] = static_cast<std::uint64_t>(r.reply.integer);
    refused_.erase(user);
    co_return true;
  }
  // Lost Redis instead: the re-join registers every user again.
  if (r.error == RedisErrc::kErrorReply) refused_.insert_or_assign(user, friends);
  co_return false;
}

asio::awaitable<void> ClusterNode::Announce(const std::string& user,
                                            const realtime::FriendList& friends) {
  // Only a registration the cluster holds as this node's: one replaced since is not ours to
  // announce, and the re-join announces its users itself.
  if (!joined_ || !stamps_.contains(user)) co_return;
  co_await announce(user, friends);
}

asio::awaitable<void> ClusterNode::announce(const std::string& user,
                                            const realtime::FriendList& friends) {
  co_await call(fenced(scripts::kAnnounce, announced(user, friends)));
}

std::vector<std::string> ClusterNode::announced(const std::string& user,
                                                const realtime::FriendList& friends) const {
  const wire::NodeMessage add = presenceAdd(id_, user, friends);
  std::vector<std::string> rest = args(id_, user, serialize(add));
  rest.insert(rest.end(), friends.begin(), friends.end());
  return rest;
}

asio::awaitable<bool> ClusterNode::Unregistered(const std::string& user) {
  refused_.erase(user);
  if (devices_per_user_ > 0) {
    // The user's last connection here: the node's whole entry goes.
    devices_.erase(user);
    stamps_.erase(user);
    if (!joined_) co_return false;
    const wire::NodeMessage remove = presenceRemove(id_, user);
    auto r = co_await call(fenced(scripts::kDetach, args(user, id_, serialize(remove))));
    co_return !r.error && r.reply.str == "held";
  }
  if (leaving_) {
    auto it = stamps_.find(user);
    auto covered = leaving_stamps_.find(user);
    if (it != stamps_.end() && covered != leaving_stamps_.end() && covered->second == it->second) {
      // The leave's call removes it and tells its friends' relays. A newer registration of the
      // user on another relay whose `replaced` has not come yet is not seen here: the lists
      // here lose the user, and they are being drained too.
      stamps_.erase(it);
      leaving_stamps_.erase(covered);
      co_return false;
    }
  }
  std::string stamp = "0";
  if (auto it = stamps_.find(user); it != stamps_.end()) {
    stamp = std::to_string(it->second);
    stamps_.erase(it);
  }
  if (!joined_) co_return false;
  const wire::NodeMessage remove = presenceRemove(id_, user);
  auto r = co_await call(fenced(scripts::kUnregister, args(user, id_, stamp, serialize(remove))));
  co_return !r.error && r.reply.str == "held";
}

asio::awaitable<void> ClusterNode::Leave() {
  if (leaving_ || devices_per_user_ > 0) co_return;
  leaving_ = true;
  // Not joined: the others sweep this node's users once its lease has run out, as always.
  if (!joined_) co_return;
  auto self = shared_from_this();
  leaving_stamps_ = stamps_;
  const std::vector<std::pair<std::string, std::uint64_t>> users(stamps_.begin(), stamps_.end());
  for (std::size_t from = 0; from < users.size(); from += kUsersPerLeave) {
    const std::size_t to = std::min(users.size(), from + kUsersPerLeave);
    bool taken = false;
    if (joined_) {
      std::vector<std::string> batch = args(id_);
      for (std::size_t i = from; i < to; ++i) {
        batch.push_back(users[i].first);
        batch.push_back(std::to_string(users[i].second));
        batch.push_back(serialize(presenceRemove(id_, users[i].first)));
      }
      taken = !(co_await call(fenced(scripts::kLeave, std::move(batch)))).error;
    }
    if (!taken) {
      // This batch and the rest end one by one, as before the drain (or, with Redis lost, as
      // a relay alone does).
      for (std::size_t i = from; i < users.size(); ++i) leaving_stamps_.erase(users[i].first);
      co_return;
    }
  }
}

asio::awaitable<bool> ClusterNode::Forward(const realtime::Message& msg) {
  if (!joined_) co_return false;
  auto r = co_await deliver(fence(args(msg.Recever, id_, serialize(delivery(id_, msg, false)))));
  // Sent but unanswered (timed out, or the connection went first): it may have been delivered,
  // so it counts as found and is stored. A fenced script that Redis runs later does nothing.
  if (r.error == RedisErrc::kTimedOut || r.error == RedisErrc::kConnectionLost) co_return true;
  co_return !r.error && r.reply.kind == RedisReply::Kind::kString;
}

asio::awaitable<bool> ClusterNode::Fetch(const std::string& user, realtime::FriendList friends) {
  if (!joined_) co_return false;
  const std::uint64_t fence = inbox_.NewFence();
  std::vector<std::string> located = args(channel(), fencePayload(fence), id_);
  located.insert(located.end(), friends.begin(), friends.end());
  auto r = co_await call(fenced(scripts::kLocate, std::move(located)));
  if (r.error || r.reply.kind != RedisReply::Kind::kArray || !joined_) {
    inbox_.Settle(fence, nullptr);
    co_return false;
  }
  std::vector<bool> elsewhere;
  elsewhere.reserve(r.reply.elements.size());
  for (const auto& e : r.reply.elements) elsewhere.push_back(e.kind == RedisReply::Kind::kString);
  std::weak_ptr<realtime::ConnectionManager> weak = manager_;
  inbox_.Settle(fence,
                [weak, user, friends = std::move(friends),
                 elsewhere = std::move(elsewhere)]() -> asio::awaitable<void> {
                  auto m = weak.lock();
                  if (!m) co_return;
                  auto turn = co_await m->TakeTurn(realtime::ConnectionManager::Place::kPeer);
                  co_await turn.AppendFound(user, friends, elsewhere);
                });
  co_return true;
}

asio::awaitable<void> ClusterNode::consume() {
  auto self = shared_from_this();
  co_await inbox_.Run([this](const wire::NodeMessage& m) { return handle(m); });
}

asio::awaitable<void> ClusterNode::handle(const wire::NodeMessage& m) {
  auto mgr = manager_.lock();
  if (!mgr) co_return;
  // Ahead of the local sessions waiting for the lock: a step from another relay needs no store
  // and no backend call, and behind a queue of local stores the inbox would starve. The inbox
  // takes one message at a time, so its order (one sender's messages among them) stays.
  auto turn = co_await mgr->TakeTurn(realtime::ConnectionManager::Place::kPeer);
  if (m.has_delivery()) {
    const auto& d = m.delivery();
    const realtime::Message msg{d.sender(), d.recever(), d.content()};
    co_await turn.DeliverFromPeer(msg, d.echo());
  } else if (m.has_presence_add()) {
    const auto& add = m.presence_add();
    const realtime::FriendList friends(add.friends().begin(), add.friends().end());
    co_await turn.PeerRegistered(add.user(), friends);
  } else if (m.has_presence_remove()) {
    co_await turn.PeerUnregistered(m.presence_remove().user());
  } else if (m.has_replaced()) {
    // Only an older registration here gives way: the user may have come back here since.
    const auto& rep = m.replaced();
    if (devices_per_user_ > 0) {
      // One connection here, past the user's limit across the cluster: the one with that stamp.
      auto mine = devices_.find(rep.user());
      if (mine == devices_.end()) co_return;
      auto at = std::find_if(mine->second.begin(), mine->second.end(),
                             [&](const Device& d) { return d.stamp == rep.stamp(); });
      if (at == mine->second.end()) co_return;  // it ended meanwhile
      const realtime::Connection* conn = at->conn;
      mine->second.erase(at);
      if (mine->second.empty()) {
        devices_.erase(mine);
        stamps_.erase(rep.user());
      }
      turn.ReplaceDevice(rep.user(), conn);
      co_return;
    }
    auto it = stamps_.find(rep.user());
    if (it != stamps_.end() && it->second < rep.stamp()) {
      stamps_.erase(it);
      turn.DropReplaced(rep.user());
    }
  } else {
    support::Logf("cluster: bad message from Redis: %v", "no body");
  }
}

asio::awaitable<realtime::FriendList> ClusterNode::lookUp(const std::string& user) {
  auto mgr = manager_.lock();
  if (!mgr) co_return realtime::FriendList{};
  co_return co_await mgr->LookUpFriends(user);
}

}  // namespace cluster
