#include "cluster/node.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <utility>

#include "metrics/metrics.hpp"
#include "node_message.pb.h"
#include "support/logger.hpp"

namespace cluster {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Past this many waiting messages the subscriber stops reading, so that Redis holds the rest;
// it reads again once the backlog is down to half.
constexpr std::size_t kPauseAt = 10000;
constexpr std::size_t kResumeAt = kPauseAt / 2;
// Users per `rejoin` call, and friend lookups at a time while announcing them again.
constexpr std::size_t kRejoinBatch = 500;
constexpr int kLookupsAtOnce = 8;

// Helpers every script starts with. A registration is "<node>:<stamp>" under relay:user:<id>;
// it counts while the node's lease relay:node:<node> lives.
constexpr const char* kPrelude = R"lua(
local function alive(node) return redis.call('EXISTS', 'relay:node:' .. node) == 1 end
local function nodeOf(entry)
  local at = string.find(entry, ':', 1, true)
  if not at then return entry end
  return string.sub(entry, 1, at - 1)
end
local function toOthers(self, payload)
  for _, n in ipairs(redis.call('SMEMBERS', 'relay:nodes')) do
    if n ~= self and alive(n) then redis.call('PUBLISH', 'relay:inbox:' .. n, payload) end
  end
end
)lua";

// ARGV: user, node, presence-add, replaced message without its stamp. The stamp is appended
// as one more `replaced` field holding only `stamp` (field 2): a protobuf parser merges the two
// occurrences into one message, so the script needs no encoder beyond a varint.
constexpr const char* kRegister = R"lua(
local function stampField(n)
  local v = ''
  while n >= 128 do
    v = v .. string.char(n % 128 + 128)
    n = math.floor(n / 128)
  end
  v = v .. string.char(n)
  return string.char(42, #v + 1, 16) .. v
end
local user, node = ARGV[1], ARGV[2]
local stamp = redis.call('INCR', 'relay:stamp')
local key = 'relay:user:' .. user
local old = redis.call('GET', key)
redis.call('SET', key, node .. ':' .. stamp)
redis.call('SADD', 'relay:node:' .. node .. ':users', user)
if old then
  local was = nodeOf(old)
  if was ~= node then
    redis.call('SREM', 'relay:node:' .. was .. ':users', user)
    if alive(was) then redis.call('PUBLISH', 'relay:inbox:' .. was, ARGV[4] .. stampField(stamp)) end
  end
end
toOthers(node, ARGV[3])
return stamp
)lua";

// ARGV: user, node, stamp, presence-remove.
constexpr const char* kUnregister = R"lua(
local user, node = ARGV[1], ARGV[2]
local key = 'relay:user:' .. user
local cur = redis.call('GET', key)
if cur == node .. ':' .. ARGV[3] then
  redis.call('DEL', key)
  redis.call('SREM', 'relay:node:' .. node .. ':users', user)
  toOthers(node, ARGV[4])
  return 'removed'
end
if cur then
  local at = nodeOf(cur)
  if at ~= node and alive(at) then return 'held' end
end
toOthers(node, ARGV[4])
return 'absent'
)lua";

// ARGV: receiver, node, delivery. Returns the receiver's node, or nil.
constexpr const char* kDeliver = R"lua(
local cur = redis.call('GET', 'relay:user:' .. ARGV[1])
if not cur then return false end
local at = nodeOf(cur)
if at == ARGV[2] or not alive(at) then return false end
redis.call('PUBLISH', 'relay:inbox:' .. at, ARGV[3])
return at
)lua";

// ARGV: own channel, fence, node, user IDs... Returns, per ID, the other live node it is on
// or nil.
constexpr const char* kLocate = R"lua(
redis.call('PUBLISH', ARGV[1], ARGV[2])
local out = {}
for i = 4, #ARGV do
  local cur = redis.call('GET', 'relay:user:' .. ARGV[i])
  local found = false
  if cur then
    local at = nodeOf(cur)
    if at ~= ARGV[3] and alive(at) then found = at end
  end
  out[i - 3] = found
end
return out
)lua";

// ARGV: own channel, fence, node, grace (ms). Returns the nodes whose lease is gone; the first
// sweep to see one starts its grace, after which it may be reaped.
constexpr const char* kSweep = R"lua(
redis.call('PUBLISH', ARGV[1], ARGV[2])
local dead = {}
for _, n in ipairs(redis.call('SMEMBERS', 'relay:nodes')) do
  if n ~= ARGV[3] and not alive(n) then
    if redis.call('SET', 'relay:node:' .. n .. ':dead', '1', 'NX') then
      redis.call('SET', 'relay:node:' .. n .. ':grace', '1', 'PX', ARGV[4])
    end
    dead[#dead + 1] = n
  end
end
return dead
)lua";

// ARGV: dead node, cursor. Returns the next cursor, then those of the node's users whose
// registration is still the dead node's.
constexpr const char* kOrphans = R"lua(
local page = redis.call('SSCAN', 'relay:node:' .. ARGV[1] .. ':users', ARGV[2], 'COUNT', 500)
local out = {page[1]}
for _, user in ipairs(page[2]) do
  local cur = redis.call('GET', 'relay:user:' .. user)
  if not cur or nodeOf(cur) == ARGV[1] then out[#out + 1] = user end
end
return out
)lua";

// ARGV: dead node. Once its grace is over (every live node has swept it by then), its
// registrations and its entry go.
constexpr const char* kReap = R"lua(
local n = ARGV[1]
if alive(n) or redis.call('EXISTS', 'relay:node:' .. n .. ':grace') == 1 then return 0 end
if redis.call('SISMEMBER', 'relay:nodes', n) == 0 then return 0 end
local set = 'relay:node:' .. n .. ':users'
for _, user in ipairs(redis.call('SMEMBERS', set)) do
  local key = 'relay:user:' .. user
  local cur = redis.call('GET', key)
  if cur and nodeOf(cur) == n then redis.call('DEL', key) end
end
redis.call('SREM', 'relay:nodes', n)
redis.call('DEL', set, 'relay:node:' .. n .. ':dead')
return 1
)lua";

// ARGV: old node, new node, then (user, stamp) pairs. Per user: the new stamp, or nil when a
// registration on another live node has taken the user meanwhile.
constexpr const char* kRejoin = R"lua(
local old, new = ARGV[1], ARGV[2]
local out = {}
for i = 3, #ARGV, 2 do
  local user = ARGV[i]
  local key = 'relay:user:' .. user
  local cur = redis.call('GET', key)
  local mine = true
  if cur and cur ~= old .. ':' .. ARGV[i + 1] then
    local at = nodeOf(cur)
    if at ~= old and alive(at) then mine = false end
  end
  if mine then
    local stamp = redis.call('INCR', 'relay:stamp')
    redis.call('SET', key, new .. ':' .. stamp)
    redis.call('SADD', 'relay:node:' .. new .. ':users', user)
    redis.call('SREM', 'relay:node:' .. old .. ':users', user)
    out[#out + 1] = stamp
  else
    out[#out + 1] = false
  end
end
return out
)lua";

// ARGV: node, presence-add.
constexpr const char* kAnnounce = R"lua(
toOthers(ARGV[1], ARGV[2])
return 1
)lua";

// A command's arguments. Built by a call rather than a braced list: GCC 12 cannot keep a
// braced list's array alive across co_await in a coroutine.
template <class... A>
std::vector<std::string> args(A&&... a) {
  std::vector<std::string> out;
  out.reserve(sizeof...(a));
  (out.emplace_back(std::forward<A>(a)), ...);
  return out;
}

std::vector<std::string> script(const char* body, std::vector<std::string> rest) {
  std::vector<std::string> out{"EVAL", std::string(kPrelude) + body, "0"};
  out.reserve(out.size() + rest.size());
  for (auto& a : rest) out.push_back(std::move(a));
  return out;
}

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

std::string serialize(const wire::NodeMessage& m) {
  std::string out;
  m.SerializeToString(&out);
  return out;
}

}  // namespace

ClusterNode::ClusterNode(asio::any_io_executor ex, RedisOptions options, std::string advertised,
                         NodeTimings timings)
    : ex_(ex),
      options_(options),
      advertised_(std::move(advertised)),
      timings_(timings),
      commands_(ex, options),
      inboxReady_(ex),
      settled_(ex) {}

ClusterNode::~ClusterNode() {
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
  registeredAs_ = id_;
  support::Logf("cluster: joined as %s", id_);
  asio::co_spawn(ex_, consume(), asio::detached);
  asio::co_spawn(ex_, supervise(), asio::detached);
  co_return error_code{};
}

asio::awaitable<error_code> ClusterNode::join() {
  id_ = newNodeId();
  const std::uint64_t generation = ++generation_;
  if (subscriber_) subscriber_->Close();
  paused_ = false;
  std::weak_ptr<ClusterNode> weak = weak_from_this();
  subscriber_ = std::make_unique<RedisSubscriber>(
      ex_, options_, std::vector<std::string>{inbox()},
      [weak, generation](std::string_view, std::string_view payload) {
        auto self = weak.lock();
        if (!self) return;
        self->inbox_.push_back(Inbound{generation, std::string(payload)});
        if (!self->paused_ && self->inbox_.size() >= kPauseAt) {
          self->paused_ = true;
          self->subscriber_->PauseReading();
        }
        self->inboxReady_.cancel();
      });
  subscriber_->OnStateChange([weak, generation](bool up, error_code why) {
    auto self = weak.lock();
    if (self && !up && self->generation_ == generation) self->lose(why.message());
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
  peersDropped_ = false;
  lostAt_ = Clock::now();
  support::Logf("cluster: lost Redis: %v", why);
  // Fences still waiting for a reply will get none; the inbox passes them by.
  for (auto& [id, pending] : pending_) {
    pending->settled = true;
    pending->step = nullptr;
  }
  pending_.clear();
  settled_.cancel();
}

asio::awaitable<CommandResult> ClusterNode::call(std::vector<std::string> args) {
  auto result = co_await commands_.Command(std::move(args));
  if (result.error == RedisErrc::error_reply) {
    support::Logf("cluster: Redis refused a call: %v", result.reply.str);
  } else if (result.error) {
    lose(result.error.message());
  }
  co_return result;
}

std::uint64_t ClusterNode::newFence(Pending*& pending) {
  const std::uint64_t id = ++nextFence_;
  auto entry = std::make_shared<Pending>();
  pending = entry.get();
  pending_.emplace(id, std::move(entry));
  return id;
}

std::string ClusterNode::fencePayload(std::uint64_t id) const {
  wire::NodeMessage m;
  m.set_from_node(id_);
  m.mutable_fence()->set_id(id);
  return serialize(m);
}

void ClusterNode::wake() { settled_.cancel(); }

asio::awaitable<void> ClusterNode::Registered(const std::string& user,
                                              const realtime::FriendList& friends) {
  if (!joined_) co_return;
  wire::NodeMessage add;
  add.set_from_node(id_);
  add.mutable_presence_add()->set_user(user);
  for (const auto& f : friends) add.mutable_presence_add()->add_friends(f);
  wire::NodeMessage replaced;
  replaced.set_from_node(id_);
  replaced.mutable_replaced()->set_user(user);
  auto r = co_await call(script(kRegister, args(user, id_, serialize(add), serialize(replaced))));
  if (!r.error && r.reply.kind == RedisReply::Kind::Integer) {
    stamps_[user] = static_cast<std::uint64_t>(r.reply.integer);
  }
}

asio::awaitable<void> ClusterNode::Announce(const std::string& user,
                                            const realtime::FriendList& friends) {
  // Only a registration the cluster holds as this node's: one replaced since is not ours to
  // announce, and the re-join announces its users itself.
  if (!joined_ || !stamps_.contains(user)) co_return;
  wire::NodeMessage add;
  add.set_from_node(id_);
  add.mutable_presence_add()->set_user(user);
  for (const auto& f : friends) add.mutable_presence_add()->add_friends(f);
  co_await call(script(kAnnounce, args(id_, serialize(add))));
}

asio::awaitable<bool> ClusterNode::Unregistered(const std::string& user) {
  std::string stamp = "0";
  if (auto it = stamps_.find(user); it != stamps_.end()) {
    stamp = std::to_string(it->second);
    stamps_.erase(it);
  }
  if (!joined_) co_return false;
  wire::NodeMessage remove;
  remove.set_from_node(id_);
  remove.mutable_presence_remove()->set_user(user);
  auto r = co_await call(script(kUnregister, args(user, id_, stamp, serialize(remove))));
  co_return !r.error && r.reply.str == "held";
}

asio::awaitable<bool> ClusterNode::Forward(const realtime::Message& msg) {
  if (!joined_) co_return false;
  wire::NodeMessage m;
  m.set_from_node(id_);
  auto* d = m.mutable_delivery();
  d->set_sender(msg.Sender);
  d->set_recever(msg.Recever);
  d->set_content(msg.Content);
  auto r = co_await call(script(kDeliver, args(msg.Recever, id_, serialize(m))));
  co_return !r.error && r.reply.kind == RedisReply::Kind::String;
}

asio::awaitable<bool> ClusterNode::Fetch(const std::string& user, realtime::FriendList friends) {
  if (!joined_) co_return false;
  Pending* pending = nullptr;
  const std::uint64_t id = newFence(pending);
  auto keep = pending_.at(id);
  std::vector<std::string> located = args(inbox(), fencePayload(id), id_);
  located.insert(located.end(), friends.begin(), friends.end());
  auto r = co_await call(script(kLocate, std::move(located)));
  keep->settled = true;
  wake();
  if (r.error || r.reply.kind != RedisReply::Kind::Array || !joined_) {
    keep->step = nullptr;
    co_return false;
  }
  std::vector<bool> elsewhere;
  elsewhere.reserve(r.reply.elements.size());
  for (const auto& e : r.reply.elements) elsewhere.push_back(e.kind == RedisReply::Kind::String);
  std::weak_ptr<realtime::ConnectionManager> weak = manager_;
  keep->step = [weak, user, friends = std::move(friends),
                elsewhere = std::move(elsewhere)]() -> asio::awaitable<void> {
    auto m = weak.lock();
    if (!m) co_return;
    auto guard = co_await metrics::LockTimed(m->lock);
    co_await m->AppendFound(user, friends, elsewhere);
  };
  co_return true;
}

asio::awaitable<void> ClusterNode::consume() {
  auto self = shared_from_this();
  for (;;) {
    while (inbox_.empty()) {
      inboxReady_.expires_at(Clock::time_point::max());
      co_await inboxReady_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    Inbound in = std::move(inbox_.front());
    inbox_.pop_front();
    if (paused_ && inbox_.size() <= kResumeAt) {
      paused_ = false;
      if (subscriber_) subscriber_->ResumeReading();
    }
    wire::NodeMessage m;
    if (!m.ParseFromString(in.payload)) {
      support::Logf("cluster: bad message from Redis: %v", "not a node message");
      continue;
    }
    // What an earlier join's channel still brought: its deliveries are still good to hand
    // over; its presence changes and fences belong to lists rebuilt since.
    if (in.generation != generation_ && !m.has_delivery()) continue;
    auto mgr = manager_.lock();
    if (!mgr) co_return;
    if (m.has_fence()) {
      co_await reachFence(m.fence().id());
      continue;
    }
    co_await handle(*mgr, m);
  }
}

asio::awaitable<void> ClusterNode::handle(realtime::ConnectionManager& mgr,
                                          const wire::NodeMessage& m) {
  auto guard = co_await metrics::LockTimed(mgr.lock);
  if (m.has_delivery()) {
    const auto& d = m.delivery();
    const realtime::Message msg{d.sender(), d.recever(), d.content()};
    co_await mgr.DeliverFromPeer(msg);
  } else if (m.has_presence_add()) {
    const auto& add = m.presence_add();
    const realtime::FriendList friends(add.friends().begin(), add.friends().end());
    co_await mgr.PeerRegistered(add.user(), friends);
  } else if (m.has_presence_remove()) {
    co_await mgr.PeerUnregistered(m.presence_remove().user());
  } else if (m.has_replaced()) {
    // Only an older registration here gives way: the user may have come back here since.
    const auto& rep = m.replaced();
    auto it = stamps_.find(rep.user());
    if (it != stamps_.end() && it->second < rep.stamp()) {
      stamps_.erase(it);
      mgr.DropReplaced(rep.user());
    }
  } else {
    support::Logf("cluster: bad message from Redis: %v", "no body");
  }
}

asio::awaitable<void> ClusterNode::reachFence(std::uint64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) co_return;
  auto pending = it->second;
  // The reply is on its way on the command connection, bounded by the command time-out.
  const auto until = Clock::now() + options_.commandTimeout + std::chrono::milliseconds(500);
  while (!pending->settled && Clock::now() < until) {
    settled_.expires_at(until);
    co_await settled_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  pending_.erase(id);
  if (pending->step) co_await pending->step();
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
    if (!peersDropped_ && Clock::now() - lostAt_ >= timings_.lease) {
      if (auto mgr = manager_.lock()) {
        auto guard = co_await metrics::LockTimed(mgr->lock);
        co_await mgr->DropPeerUsers();
      }
      peersDropped_ = true;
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
  if (set.reply.kind == RedisReply::Kind::Nil) {
    // The others count this node dead already (Redis restarted, or it was cut off too long).
    lose("lease lost");
    co_return;
  }
  Pending* pending = nullptr;
  const std::uint64_t id = newFence(pending);
  auto keep = pending_.at(id);
  const std::string grace = std::to_string(2 * timings_.lease.count());
  auto swept = co_await call(script(kSweep, args(inbox(), fencePayload(id), id_, grace)));
  keep->settled = true;
  wake();
  if (swept.error || swept.reply.kind != RedisReply::Kind::Array) co_return;
  std::vector<std::string> dead;
  for (const auto& e : swept.reply.elements) dead.push_back(e.str);
  std::weak_ptr<ClusterNode> weak = weak_from_this();
  keep->step = [weak, dead = std::move(dead)]() -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->sweepDead(std::move(dead));
  };
}

asio::awaitable<void> ClusterNode::sweepDead(std::vector<std::string> dead) {
  auto mgr = manager_.lock();
  if (!mgr) co_return;
  for (const auto& node : dead) {
    if (!deadHandled_.contains(node)) {
      std::vector<std::string> orphans;
      std::string cursor = "0";
      do {
        auto page = co_await call(script(kOrphans, args(node, cursor)));
        if (page.error || page.reply.elements.empty()) co_return;
        cursor = page.reply.elements[0].str;
        for (std::size_t i = 1; i < page.reply.elements.size(); ++i) {
          orphans.push_back(page.reply.elements[i].str);
        }
      } while (cursor != "0");
      {
        auto guard = co_await metrics::LockTimed(mgr->lock);
        for (const auto& user : orphans) co_await mgr->PeerUnregistered(user);
      }
      deadHandled_.insert(node);
    }
    co_await call(script(kReap, args(node)));
  }
  // Nodes reaped since are no longer listed; forget them.
  for (auto it = deadHandled_.begin(); it != deadHandled_.end();) {
    if (std::find(dead.begin(), dead.end(), *it) == dead.end()) {
      it = deadHandled_.erase(it);
    } else {
      ++it;
    }
  }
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
  if (!peersDropped_) {
    auto guard = co_await metrics::LockTimed(mgr->lock);
    co_await mgr->DropPeerUsers();
    peersDropped_ = true;
  }
  const std::string oldId = registeredAs_;
  if (auto ec = co_await join()) co_return;  // tried again after the next pause
  support::Logf("cluster: Redis is back, re-joining as %s", id_);

  std::vector<std::pair<std::string, std::uint64_t>> rejoined;
  {
    auto guard = co_await metrics::LockTimed(mgr->lock);
    // The old ID's lease goes at once: the others sweep it, and what it still names are the
    // users who left while this node was alone.
    auto del = co_await commands_.Command(args("DEL", "relay:node:" + oldId));
    if (del.error) co_return;
    std::vector<std::string> users;
    users.reserve(mgr->connections.size());
    for (const auto& entry : mgr->connections) users.push_back(entry.first);
    std::unordered_map<std::string, std::uint64_t> stamps;
    for (std::size_t from = 0; from < users.size(); from += kRejoinBatch) {
      std::vector<std::string> batch = args(oldId, id_);
      const std::size_t to = std::min(users.size(), from + kRejoinBatch);
      for (std::size_t i = from; i < to; ++i) {
        batch.push_back(users[i]);
        auto old = stamps_.find(users[i]);
        batch.push_back(std::to_string(old == stamps_.end() ? 0 : old->second));
      }
      auto r = co_await commands_.Command(script(kRejoin, std::move(batch)));
      if (r.error || r.reply.elements.size() != to - from) co_return;
      for (std::size_t i = from; i < to; ++i) {
        const auto& e = r.reply.elements[i - from];
        if (e.kind == RedisReply::Kind::Integer) {
          stamps[users[i]] = static_cast<std::uint64_t>(e.integer);
          rejoined.emplace_back(users[i], static_cast<std::uint64_t>(e.integer));
        } else {
          // Registered on another node meanwhile: as if its `replaced` had come.
          mgr->DropReplaced(users[i]);
        }
      }
    }
    stamps_ = std::move(stamps);
    registeredAs_ = id_;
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
    asio::co_spawn(ex_, announceFrom(shared_from_this(), queue, generation_), asio::detached);
  }
  co_return;
}

asio::awaitable<void> ClusterNode::announceFrom(
    std::shared_ptr<ClusterNode> self,
    std::shared_ptr<std::deque<std::pair<std::string, std::uint64_t>>> queue,
    std::uint64_t generation) {
  while (!queue->empty() && self->generation_ == generation) {
    auto [user, stamp] = std::move(queue->front());
    queue->pop_front();
    realtime::FriendList friends = co_await self->lookUp(user);
    auto mgr = self->manager_.lock();
    if (!mgr) co_return;
    {
      auto guard = co_await metrics::LockTimed(mgr->lock);
      // Left, or registered again (which announced itself), since the re-join.
      auto it = self->stamps_.find(user);
      if (!self->joined_ || it == self->stamps_.end() || it->second != stamp) continue;
      wire::NodeMessage add;
      add.set_from_node(self->id_);
      add.mutable_presence_add()->set_user(user);
      for (const auto& f : friends) add.mutable_presence_add()->add_friends(f);
      auto r = co_await self->call(script(kAnnounce, args(self->id_, serialize(add))));
      if (r.error) co_return;
    }
    co_await self->Fetch(user, std::move(friends));
  }
}

asio::awaitable<realtime::FriendList> ClusterNode::lookUp(const std::string& user) {
  auto mgr = manager_.lock();
  if (!mgr) co_return realtime::FriendList{};
  auto channel = mgr->getUserFriends(user);
  mgr.reset();
  auto [ec, friends] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return realtime::FriendList{};
  co_return std::move(friends);
}

}  // namespace cluster
