#pragma once

// The two settings of the cluster mode, read once at start: CLUSTER_REDIS (the Redis server
// that turns the mode on) and LISTEN_ADDR (where the relay listens, so that several relays can
// share one host). Both are off by default: unset, the relay listens on 0.0.0.0:8001 alone.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cluster {

// A Redis server's address as given: a host name, an IPv4 address or an IPv6 address (given in
// brackets, kept here without them), and a port.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

inline constexpr std::string_view kDefaultListenAddr = "0.0.0.0:8001";

struct ClusterSettings {
  std::optional<HostPort> redis;  // empty: cluster mode off
  boost::asio::ip::tcp::endpoint listen;
};

// Either the settings or, when a value is bad, the error text to log before exiting 1
// (then `error` is not empty and `settings` is not to be used).
struct SettingsOutcome {
  ClusterSettings settings;
  std::string error;
};

// `clusterRedis` and `listenAddr` as the environment gives them (null when unset). An unset or
// empty value means the default; a value with blanks around it is an error, not trimmed.
SettingsOutcome ParseClusterSettings(const char* clusterRedis, const char* listenAddr);

// The single parsers; each returns the reason a value is bad, or an empty text.
std::string ParseRedisAddress(std::string_view value, HostPort& out);
std::string ParseListenAddress(std::string_view value, boost::asio::ip::tcp::endpoint& out);

}  // namespace cluster
