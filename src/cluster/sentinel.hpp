#pragma once

// Redis Sentinel: which server is the master of a name, asked of the sentinels in turn, and a
// watch on their +switch-master events, so that the relay follows a failover. Internal to
// src/cluster. Only used from the io_context's one thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "cluster/redis_link.hpp"

namespace cluster {

// Asks `options.sentinels`, from index `first` on and round, for the master of
// `options.masterName`; `done` gets the first answer and the index of the sentinel that gave it,
// or the last reason none did.
using MasterFn =
    std::function<void(boost::system::error_code, const HostPort& master, std::size_t answered)>;
void AskMaster(boost::asio::any_io_executor ex, const RedisOptions& options, std::size_t first,
               MasterFn done);

// A +switch-master message: "<name> <old-ip> <old-port> <new-ip> <new-port>". The new master
// if the message is one for `name`.
std::optional<HostPort> SwitchedMaster(std::string_view payload, std::string_view name);

// Stays subscribed to +switch-master on one sentinel at a time, moving on to the next one when
// it is lost, and reports the master of `options.masterName` each time it may have changed:
// once the subscription stands (asked then, so that no switch falls between) and on every
// switch. Reports come posted, never from inside hiredis.
class SentinelWatch : public std::enable_shared_from_this<SentinelWatch> {
 public:
  using MasterSeenFn = std::function<void(const HostPort& master)>;

  SentinelWatch(boost::asio::any_io_executor ex, RedisOptions options, MasterSeenFn onMaster);

  void Start();
  void Close();

 private:
  void watch();
  void next();
  void seen(const HostPort& master);

  boost::asio::any_io_executor ex_;
  RedisOptions options_;
  MasterSeenFn on_master_;
  boost::asio::steady_timer retry_;
  std::shared_ptr<RedisLink> link_;
  std::size_t turn_ = 0;
  bool closed_ = false;
};

}  // namespace cluster
