#pragma once

// What the connection manager asks of the other relays when several run as one (cluster
// mode). The manager calls these with its lock held, except Fetch; with no hooks set, or while
// Joined() is false, every step stays on this relay, exactly as a single relay does it.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "realtime/connection.hpp"
#include "realtime/friends.hpp"
#include "realtime/records.hpp"

namespace realtime {

class ClusterHooks {
 public:
  virtual ~ClusterHooks() = default;

  // False while the relay runs alone (its Redis lost, or not re-joined yet).
  virtual bool Joined() const = 0;

  // `user` registers here: recorded in the cluster's registry at once, before its friend list
  // is known, so that an older registration elsewhere counts as replaced from now on.
  virtual boost::asio::awaitable<void> Claim(const std::string& user) = 0;

  // `user`, claimed here, with its friend list: the user's friends on other relays hear of it.
  virtual boost::asio::awaitable<void> Registered(const std::string& user,
                                                  const FriendList& friends) = 0;

  // The same, with the registration's connection, which the cluster keeps apart from the user's
  // other connections when several devices per user are registered.
  virtual boost::asio::awaitable<void> Registered(const std::string& user,
                                                  const FriendList& friends,
                                                  const Connection* /*conn*/) {
    co_await Registered(user, friends);
  }

  // Several devices per user: `conn` of `user` registered here beside the user's connections
  // here. Returns the connection here that the cluster-wide limit replaces (null: none), or
  // nothing when the cluster did not decide (the relay runs alone): then the local limit does.
  virtual boost::asio::awaitable<std::optional<const Connection*>> DeviceAdded(
      const std::string& /*user*/, const Connection* /*conn*/) {
    co_return std::nullopt;
  }
  // `conn` of `user` ended or was replaced here while the user stays registered here.
  virtual boost::asio::awaitable<void> DeviceRemoved(const std::string& /*user*/,
                                                     const Connection* /*conn*/) {
    co_return;
  }
  // `msg`, sent by one device of its sender, goes to the sender's devices on other relays.
  virtual boost::asio::awaitable<void> Echo(const Message& /*msg*/) { co_return; }

  // `user`, registered here already, announced again with its friend list (the lookup of its
  // registration had failed): its friends on other relays hear of it. The registration itself
  // stays as it is, so that none made since on another relay is taken for an older one.
  virtual boost::asio::awaitable<void> Announce(const std::string& user,
                                                const FriendList& friends) = 0;

  // `user`'s registration here ended. True when a newer registration of the user lives on
  // another relay: then the user stays in every list. Otherwise the other relays have been
  // told that the user left.
  virtual boost::asio::awaitable<bool> Unregistered(const std::string& user) = 0;

  // `msg` for a receiver not registered here: true when it was sent on to the relay the
  // receiver is registered on, or may have been (its call went unanswered); then it is stored.
  virtual boost::asio::awaitable<bool> Forward(const Message& msg) = 0;

  // The fetch task's step for `user`, with the lock free: true when the cluster builds the
  // list from `friends` (in list order, later, under the lock); false to do it locally.
  virtual boost::asio::awaitable<bool> Fetch(const std::string& user, FriendList friends) = 0;
};

}  // namespace realtime
