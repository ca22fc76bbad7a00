// The node's membership: joining under a fresh node ID, the lease and its heartbeat, the sweep
// of dead nodes, and the re-join after Redis was lost.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <random>
#include <string>
#include <utility>

#include "cluster/node.hpp"
#include "cluster/script_call.hpp"
#include "node_message.pb.h"
#include "support/log_texts.hpp"
#include "support/logger.hpp"

namespace cluster {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using detail::args;
using detail::script;
using detail::serialize;

// Users per `rejoin` call, and friend lookups at a time while announcing them again.
constexpr std::size_t kRejoinBatch = 500;
constexpr int kLookupsAtOnce = 8;

std::string newNodeId() {
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 4; ++i) {
    auto word = random();
    for (int j = 0; j < 8; ++j) {
      id += kHex[word & 0xf];
      word >>= 4;
    }
  }
  return id;
}

}  // namespace

asio::awaitable<error_code> ClusterNode::syncClock() {
  auto time = co_await commands_.Command(args("TIME"));
  const auto after = Clock::now();
  if (time.error) co_return time.error;
  if (time.reply.elements.size() != 2) co_return make_error_code(RedisErrc::kErrorReply);
  std::int64_t redisMs = 0;
  try {
    redisMs = std::stoll(time.reply.elements[0].str) * 1000 +
              std::stoll(time.reply.elements[1].str) / 1000;
  } catch (const std::exception&) {
    co_return make_error_code(RedisErrc::kErrorReply);
  }
  // Redis read its clock before `after`; taking `after` puts every deadline early, not late.
  const auto ours =
      std::chrono::duration_cast<std::chrono::milliseconds>(after.time_since_epoch()).count();
  clock_offset_ms_ = redisMs - ours;
  co_return error_code{};
}

asio::awaitable<error_code> ClusterNode::join() {
  if (auto ec = co_await syncClock()) co_return ec;
  id_ = newNodeId();
  if (subscriber_) subscriber_->Close();
  std::weak_ptr<ClusterNode> weak = weak_from_this();
  // The generation is taken before the subscriber exists; the inbox learns of it just below.
  const std::uint64_t generation = inbox_.generation() + 1;
  subscriber_ = std::make_unique<RedisSubscriber>(
      ex_, options_, std::vector<std::string>{channel()},
      [weak, generation](std::string_view, std::string_view payload) {
        if (auto self = weak.lock()) self->inbox_.Push(generation, payload);
      });
  inbox_.NewGeneration(subscriber_.get());
  subscriber_->OnStateChange([weak, generation](bool up, error_code why) {
    auto self = weak.lock();
    if (self && !up && self->inbox_.generation() == generation) self->lose(why.message());
  });
  // Subscribed before the lease is set: whoever sees this node alive may publish to it.
  if (auto ec = co_await subscriber_->Connect()) co_return ec;
  const std::string lease = std::to_string(timings_.lease.count());
  auto set = co_await commands_.Command(args("SET", "relay:node:" + id_, advertised_, "PX", lease));
  if (set.error) co_return set.error;
  auto added = co_await commands_.Command(args("SADD", "relay:nodes", id_));
  co_return added.error;
}

void ClusterNode::lose(const std::string& why) {
  if (!joined_) return;
  joined_ = false;
  peers_dropped_ = false;
  lost_at_ = Clock::now();
  support::Logf(support::texts::kLostRedis, why);
  inbox_.DropFences();
}

void ClusterNode::masterSeen(const HostPort& master) {
  // Not up: the next attempt asks the sentinels anyway.
  if (!commands_.up() || commands_.server() == master) return;
  support::Logf("cluster: Redis master moved to %s, re-joining there",
                master.host + ":" + std::to_string(master.port));
  // Reported as lost, so the node re-joins once the new connection stands; the subscriber is
  // made anew by the re-join.
  commands_.Reconnect();
}

asio::awaitable<void> ClusterNode::supervise() {
  auto self = shared_from_this();
  asio::steady_timer timer(ex_);
  for (;;) {
    if (joined_) {
      co_await heartbeat();
      timer.expires_after(timings_.heartbeat);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Alone for a lease: the others count this node dead by now and have dropped its users,
    // so its users drop theirs.
    if (!peers_dropped_ && Clock::now() - lost_at_ >= timings_.lease) {
      if (auto mgr = manager_.lock()) {
        auto turn = co_await mgr->TakeTurn(realtime::ConnectionManager::Place::kInLine);
        co_await turn.DropPeerUsers();
      }
      peers_dropped_ = true;
    }
    if (commands_.up()) co_await rejoin();
    if (!joined_) {
      timer.expires_after(timings_.retry);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

asio::awaitable<void> ClusterNode::heartbeat() {
  const std::string lease = std::to_string(timings_.lease.count());
  auto set = co_await call(args("SET", "relay:node:" + id_, advertised_, "PX", lease, "XX"));
  if (set.error || !joined_) co_return;
  if (set.reply.kind == RedisReply::Kind::kNil) {
    // The others count this node dead already (Redis restarted, or it was cut off too long).
    lose("lease lost");
    co_return;
  }
  const std::uint64_t fence = inbox_.NewFence();
  const std::string grace = std::to_string(2 * timings_.lease.count());
  auto swept =
      co_await call(fenced(scripts::kSweep, args(channel(), fencePayload(fence), id_, grace)));
  if (swept.error || swept.reply.kind != RedisReply::Kind::kArray) {
    inbox_.Settle(fence, nullptr);
    co_return;
  }
  std::vector<std::string> dead;
  for (const auto& e : swept.reply.elements) dead.push_back(e.str);
  std::weak_ptr<ClusterNode> weak = weak_from_this();
  inbox_.Settle(fence, [weak, dead = std::move(dead)]() -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->sweepDead(std::move(dead));
  });
  if (!refused_.empty()) co_await registerAgain();
}

asio::awaitable<void> ClusterNode::registerAgain() {
  auto mgr = manager_.lock();
  if (!mgr) co_return;
  // Under the lock, as a registration: an unregistration of the same user waits behind it.
  auto turn = co_await mgr->TakeTurn(realtime::ConnectionManager::Place::kInLine);
  std::vector<std::string> users;
  for (const auto& entry : refused_) users.push_back(entry.first);
  for (const auto& user : users) {
    auto it = refused_.find(user);
    if (it == refused_.end()) continue;
    if (!joined_) co_return;
    if (!turn.IsRegistered(user)) {
      refused_.erase(it);
      continue;
    }
    const realtime::FriendList friends = it->second;
    if (devices_per_user_ > 0) {
      std::vector<const realtime::Connection*> close;
      const bool held = co_await attach(user, friends, close);
      for (const auto* conn : close) turn.ReplaceDevice(user, conn);
      if (!held) co_return;  // still refused: next heartbeat
      continue;
    }
    if (!co_await record(user, friends)) co_return;  // still refused: next heartbeat
  }
}

asio::awaitable<void> ClusterNode::sweepDead(std::vector<std::string> dead) {
  auto mgr = manager_.lock();
  if (!mgr) co_return;
  for (const auto& node : dead) {
    if (unreadable_.contains(node)) continue;
    if (!dead_handled_.contains(node)) {
      std::vector<std::string> orphans;
      std::string cursor = "0";
      bool read = true;
      do {
        auto page = co_await commands_.Command(script(scripts::kOrphans, args(node, cursor)));
        if (page.error == RedisErrc::kErrorReply || (!page.error && page.reply.elements.empty())) {
          // A bad entry (its users key of another type, say) must not stop the sweep of the
          // nodes after it; it is told once, not every second.
          support::Logf("cluster: cannot sweep node %s: %v", node, page.reply.str);
          unreadable_.insert(node);
          read = false;
          break;
        }
        if (page.error) {
          lose(page.error.message());
          co_return;
        }
        cursor = page.reply.elements[0].str;
        for (std::size_t i = 1; i < page.reply.elements.size(); ++i) {
          orphans.push_back(page.reply.elements[i].str);
        }
      } while (cursor != "0");
      if (!read) continue;
      {
        auto turn = co_await mgr->TakeTurn(realtime::ConnectionManager::Place::kPeer);
        for (const auto& user : orphans) co_await turn.PeerUnregistered(user);
      }
      dead_handled_.insert(node);
    }
    co_await call(fenced(scripts::kReap, args(node)));
  }
  // Nodes reaped since are no longer listed; forget them.
  for (auto* known : {&dead_handled_, &unreadable_}) {
    for (auto it = known->begin(); it != known->end();) {
      if (std::find(dead.begin(), dead.end(), *it) == dead.end()) {
        it = known->erase(it);
      } else {
        ++it;
      }
    }
  }
}

std::vector<ClusterNode::Device> ClusterNode::withStamps(
    const std::vector<const realtime::Connection*>& conns, const std::string& stamps) {
  // The stamps come in the order of the connections, oldest first.
  std::vector<Device> out;
  std::size_t at = 0;
  for (std::size_t p = 0; p < stamps.size() && at < conns.size();) {
    std::size_t end = stamps.find(' ', p);
    if (end == std::string::npos) end = stamps.size();
    out.push_back(Device{conns[at++], std::stoull(stamps.substr(p, end - p))});
    p = end + 1;
  }
  return out;
}

std::vector<std::string> ClusterNode::rejoinBatch(const realtime::ConnectionManager& mgr,
                                                  const std::string& oldId,
                                                  std::span<const std::string> users) const {
  const bool counted = devices_per_user_ > 0;
  std::vector<std::string> batch = args(oldId, id_, counted ? "devices" : "single");
  for (const auto& user : users) {
    batch.push_back(user);
    if (counted) {
      batch.push_back(std::to_string(mgr.DevicesOf(user).size()));
      continue;
    }
    auto old = stamps_.find(user);
    batch.push_back(std::to_string(old == stamps_.end() ? 0 : old->second));
  }
  return batch;
}

asio::awaitable<void> ClusterNode::rejoin() {
  auto mgr = manager_.lock();
  if (!mgr || rejoining_) co_return;
  rejoining_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{rejoining_};

  // The lists are rebuilt from what the cluster says now, not added to what they held.
  if (!peers_dropped_) {
    auto turn = co_await mgr->TakeTurn(realtime::ConnectionManager::Place::kInLine);
    co_await turn.DropPeerUsers();
    peers_dropped_ = true;
  }
  const std::string oldId = registered_as_;
  if (auto ec = co_await join()) co_return;  // tried again after the next pause
  support::Logf("cluster: Redis is back, re-joining as %s", id_);

  std::vector<std::pair<std::string, std::uint64_t>> rejoined;
  {
    auto turn = co_await mgr->TakeTurn(realtime::ConnectionManager::Place::kInLine);
    // The old ID's lease goes at once: the others sweep it, and what it still names are the
    // users who left while this node was alone.
    auto del = co_await commands_.Command(args("DEL", "relay:node:" + oldId));
    if (del.error) co_return;
    const std::vector<std::string> users = turn.RegisteredUsers();
    decltype(stamps_) stamps;
    // Several devices per user: every connection here moves, each with a new stamp.
    const bool counted = devices_per_user_ > 0;
    decltype(devices_) devices;
    for (std::size_t from = 0; from < users.size(); from += kRejoinBatch) {
      const std::size_t to = std::min(users.size(), from + kRejoinBatch);
      auto r = co_await commands_.Command(
          fenced(scripts::kRejoin, rejoinBatch(*mgr, oldId, {users.data() + from, to - from})));
      if (r.error || r.reply.elements.size() != to - from) co_return;
      for (std::size_t i = from; i < to; ++i) {
        const auto& e = r.reply.elements[i - from];
        if (counted) {
          auto& mine = devices[users[i]];
          mine = withStamps(mgr->DevicesOf(users[i]), e.str);
          if (mine.empty()) continue;
          stamps[users[i]] = mine.front().stamp;
          rejoined.emplace_back(users[i], mine.front().stamp);
        } else if (e.kind == RedisReply::Kind::kInteger) {
          stamps[users[i]] = static_cast<std::uint64_t>(e.integer);
          rejoined.emplace_back(users[i], static_cast<std::uint64_t>(e.integer));
        } else {
          // Registered on another node meanwhile: as if its `replaced` had come.
          turn.DropReplaced(users[i]);
        }
      }
    }
    stamps_ = std::move(stamps);
    if (counted) devices_ = std::move(devices);
    refused_.clear();  // registered by the re-join, and announced below
    registered_as_ = id_;
    joined_ = true;
  }
  if (!rejoined.empty()) {
    asio::co_spawn(ex_, announceAgain(std::move(rejoined)), asio::detached);
  }
}

asio::awaitable<void> ClusterNode::announceAgain(
    std::vector<std::pair<std::string, std::uint64_t>> users) {
  auto queue = std::make_shared<std::deque<std::pair<std::string, std::uint64_t>>>(users.begin(),
                                                                                   users.end());
  for (int i = 0; i < kLookupsAtOnce; ++i) {
    asio::co_spawn(ex_, announceFrom(shared_from_this(), queue, inbox_.generation()),
                   asio::detached);
  }
  co_return;
}

asio::awaitable<void> ClusterNode::announceFrom(
    std::shared_ptr<ClusterNode> self,
    std::shared_ptr<std::deque<std::pair<std::string, std::uint64_t>>> queue,
    std::uint64_t generation) {
  while (!queue->empty() && self->inbox_.generation() == generation) {
    auto [user, stamp] = std::move(queue->front());
    queue->pop_front();
    realtime::FriendList friends = co_await self->lookUp(user);
    auto mgr = self->manager_.lock();
    if (!mgr) co_return;
    {
      auto turn = co_await mgr->TakeTurn(realtime::ConnectionManager::Place::kInLine);
      // Left, or registered again (which announced itself), since the re-join.
      auto it = self->stamps_.find(user);
      if (!self->joined_ || it == self->stamps_.end() || it->second != stamp) continue;
      auto r =
          co_await self->call(self->fenced(scripts::kAnnounce, self->announced(user, friends)));
      if (r.error) co_return;
    }
    co_await self->Fetch(user, std::move(friends));
  }
}

}  // namespace cluster
