#pragma once

// This relay as one node of a cluster (docs/cluster.md): the steps the connection manager asks
// of the cluster and the steps other nodes ask of the manager (node.cpp), its membership: node
// ID, lease kept by a heartbeat, sweep of dead nodes, re-join (membership.cpp), and its inbox
// channel (inbox.hpp). While Redis is lost the relay serves alone and joins again, under a new
// node ID, once Redis answers. Only used from the io_context's one thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cluster/inbox.hpp"
#include "cluster/redis_client.hpp"
#include "cluster/redis_subscriber.hpp"
#include "cluster/sentinel.hpp"
#include "realtime/cluster_hooks.hpp"
#include "realtime/manager.hpp"

namespace cluster {
namespace wire {
class NodeMessage;
}

struct NodeTimings {
  std::chrono::milliseconds lease{5000};
  std::chrono::milliseconds heartbeat{1000};
  std::chrono::milliseconds retry{500};  // between attempts to join again
};

class ClusterNode : public realtime::ClusterHooks,
                    public std::enable_shared_from_this<ClusterNode> {
 public:
  // `advertised` is stored with the lease, for operators (the relay's LISTEN_ADDR).
  ClusterNode(boost::asio::any_io_executor ex, RedisOptions options, std::string advertised,
              NodeTimings timings = {});
  ~ClusterNode() override;

  // Joins the cluster for the first time; its error is the one to end the start-up with. On
  // success the node keeps itself joined from then on. `manager` is the relay's one manager.
  boost::asio::awaitable<boost::system::error_code> Start(
      std::shared_ptr<realtime::ConnectionManager> manager);

  // DEVICES_PER_USER, set once before Start: 0 keeps one registration per user (a string in
  // Redis); N counts every connection of a user across the cluster, at most N.
  void SetDevicesPerUser(std::size_t n) { devices_per_user_ = n; }

  // The relay drains: this node's registrations leave Redis in a few calls, each batch's
  // departures told to the friends' relays; done when the last call has returned. A session's
  // end from then on is only this relay's work, so that thousands of ends do not each wait
  // for a call under the lock. With several devices per user every connection's end still
  // makes its own call.
  boost::asio::awaitable<void> Leave();

  const std::string& id() const { return id_; }
  std::size_t InboxBacklog() const { return inbox_.backlog(); }

  bool Joined() const override { return joined_; }
  boost::asio::awaitable<void> Claim(const std::string& user) override;
  boost::asio::awaitable<void> Registered(const std::string& user,
                                          const realtime::FriendList& friends) override;
  boost::asio::awaitable<void> Registered(const std::string& user,
                                          const realtime::FriendList& friends,
                                          const realtime::Connection* conn) override;
  boost::asio::awaitable<std::optional<const realtime::Connection*>> DeviceAdded(
      const std::string& user, const realtime::Connection* conn) override;
  boost::asio::awaitable<void> DeviceRemoved(const std::string& user,
                                             const realtime::Connection* conn) override;
  boost::asio::awaitable<void> Echo(const realtime::Message& msg) override;
  boost::asio::awaitable<void> Announce(const std::string& user,
                                        const realtime::FriendList& friends) override;
  boost::asio::awaitable<bool> Unregistered(const std::string& user) override;
  boost::asio::awaitable<bool> Forward(const realtime::Message& msg) override;
  boost::asio::awaitable<bool> Fetch(const std::string& user,
                                     realtime::FriendList friends) override;

 private:
  // Membership (membership.cpp).
  boost::asio::awaitable<boost::system::error_code> join();
  boost::asio::awaitable<void> rejoin();
  boost::asio::awaitable<void> supervise();
  boost::asio::awaitable<void> heartbeat();
  boost::asio::awaitable<void> sweepDead(std::vector<std::string> dead);
  boost::asio::awaitable<void> registerAgain();
  // The register script for `user`; true once Redis holds the registration.
  boost::asio::awaitable<bool> record(const std::string& user, const realtime::FriendList& friends);
  // Several devices per user: the attach script for each of `user`'s connections here that
  // Redis does not hold yet. False when Redis did not take one; `close` gets the connections
  // here that the limit replaced.
  boost::asio::awaitable<bool> attach(const std::string& user, const realtime::FriendList& friends,
                                      std::vector<const realtime::Connection*>& close);
  boost::asio::awaitable<void> announceAgain(
      std::vector<std::pair<std::string, std::uint64_t>> users);
  // One of the workers of announceAgain: a lookup at a time, until the queue is empty.
  static boost::asio::awaitable<void> announceFrom(
      std::shared_ptr<ClusterNode> self,
      std::shared_ptr<std::deque<std::pair<std::string, std::uint64_t>>> queue,
      std::uint64_t generation);
  boost::asio::awaitable<realtime::FriendList> lookUp(const std::string& user);
  // The announce script: `user`'s presence-add with `friends` to the other live nodes.
  boost::asio::awaitable<void> announce(const std::string& user,
                                        const realtime::FriendList& friends);
  void lose(const std::string& why);
  // The sentinels name `master`: a command connection elsewhere is dropped, and the node
  // re-joins on the new master as after a lost Redis.
  void masterSeen(const HostPort& master);

  // What other nodes publish to this one, in order (node.cpp).
  boost::asio::awaitable<void> consume();
  boost::asio::awaitable<void> handle(const wire::NodeMessage& m);

  // A command on the command connection; a failure that is not Redis' own answer counts as
  // losing Redis.
  boost::asio::awaitable<CommandResult> call(std::vector<std::string> args);
  CommandResult checked(CommandResult result);
  // The deliver script with `rest` (fenced) as its arguments, by its cached name.
  boost::asio::awaitable<CommandResult> deliver(std::vector<std::string> rest);
  // A registry script with its fence: the deadline, on Redis' clock, past which it does nothing.
  std::vector<std::string> fenced(std::string_view body, std::vector<std::string> rest) const;
  // `rest` with the fence in front.
  std::vector<std::string> fence(std::vector<std::string> rest) const;
  // Learns how far Redis' clock is ahead of ours, erring early (membership.cpp).
  boost::asio::awaitable<boost::system::error_code> syncClock();
  std::string fencePayload(std::uint64_t id) const;
  // The announce script's arguments for `user`: its presence-add, and the friends whose nodes
  // hear of it.
  std::vector<std::string> announced(const std::string& user,
                                     const realtime::FriendList& friends) const;
  std::string channel() const { return "relay:inbox:" + id_; }

  boost::asio::any_io_executor ex_;
  RedisOptions options_;
  std::string advertised_;
  NodeTimings timings_;
  std::weak_ptr<realtime::ConnectionManager> manager_;
  RedisClient commands_;
  std::string deliver_sha_;  // EVALSHA's name for the deliver script
  std::unique_ptr<RedisSubscriber> subscriber_;
  std::shared_ptr<SentinelWatch> sentinels_;  // with sentinels only

  std::string id_;
  std::string registered_as_;  // the node ID under which `stamps_` are in Redis
  bool joined_ = false;
  bool peers_dropped_ = false;  // the lists hold no user of another node since Redis was lost
  bool rejoining_ = false;
  std::chrono::steady_clock::time_point lost_at_;
  // Redis' TIME minus our steady clock, in ms, as a lower bound: the fences' deadlines are ours
  // moved onto Redis' clock.
  std::int64_t clock_offset_ms_ = 0;

  // This node's registrations as Redis knows them: user -> stamp (with several devices per
  // user: the stamp of the first of them that Redis took). Open-addressed: one entry per local
  // user, and a node per entry would cost a third more.
  boost::unordered_flat_map<std::string, std::uint64_t> stamps_;
  std::size_t devices_per_user_ = 0;
  // Several devices per user: the user's connections here, oldest first, each with its stamp in
  // Redis (0: not taken yet).
  struct Device {
    const realtime::Connection* conn = nullptr;
    std::uint64_t stamp = 0;
  };
  std::unordered_map<std::string, std::vector<Device>> devices_;
  // The re-join script's arguments for `users` (a batch of the users registered here), moving
  // from `oldId`: each with its stamp, or with several devices its number of connections here.
  std::vector<std::string> rejoinBatch(const realtime::ConnectionManager& mgr,
                                       const std::string& oldId,
                                       std::span<const std::string> users) const;
  // The re-join's answer for one user's connections here (oldest first): their new stamps,
  // blank-separated, one for each.
  static std::vector<Device> withStamps(const std::vector<const realtime::Connection*>& conns,
                                        const std::string& stamps);
  // Registrations that Redis refused (out of memory, say), with their friend lists: tried
  // again at every heartbeat until they hold, so that presence does not stay one-sided.
  std::unordered_map<std::string, realtime::FriendList> refused_;
  // Set by Leave: the registrations (user -> stamp) that its calls take out of Redis, whose end
  // here then needs no call of its own.
  bool leaving_ = false;
  boost::unordered_flat_map<std::string, std::uint64_t> leaving_stamps_;

  Inbox inbox_;
  std::set<std::string> dead_handled_;
  std::set<std::string> unreadable_;  // dead nodes whose entry Redis refused to read; told once
};

}  // namespace cluster
