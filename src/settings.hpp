#pragma once

// Every environment setting of the relay, read once at start and nowhere else: the layers
// below are given the values. Each setting is off (or its default) when unset or empty, so
// that with none given the relay behaves as it always has. A bad value is one error text,
// logged before the relay exits with status 1.
//
// Adding a setting: a field in Settings with its default, one Read... function in settings.cpp
// called from ReadSettings, its cases in tests/relay/settings_test.cpp, a row in the README's
// settings table, a commented line in deploy/chat-relay.env and a line in --help
// (command_line.cpp): tests/deploy holds the three against each other. Refuse a bad value with
// Bad(name, value, reason), the one wording of them.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/host_port.hpp"

namespace relay {

struct Settings {
  // LISTEN_ADDR: where the chat port listens, an IPv4 address and a port (0: any free port).
  boost::asio::ip::tcp::endpoint listen;
  // CLUSTER_REDIS: the Redis server that turns the cluster mode on, as given and parsed:
  // `host:port`, or sentinel://host:port,.../master-name (then `cluster_redis` stays empty and
  // the sentinels and the master's name are set).
  std::string cluster_redis_text;
  std::optional<support::HostPort> cluster_redis;
  std::vector<support::HostPort> cluster_sentinels;
  std::string cluster_master;
  // METRICS_ADDR: the operator's listener (counters, health), off when unset.
  std::optional<boost::asio::ip::tcp::endpoint> metrics;
  // AUTH_HS256_SECRET or AUTH_HS256_SECRET_FILE: signed identities, off when unset.
  std::optional<std::string> auth_secret;
  // TRUSTED_ORIGINS: the origins the CORS layer gives credentials, none by default.
  std::vector<std::string> trusted_origins;
  // CLIENT_MEMORY_LIMIT: what all clients together may make the relay hold, in bytes.
  std::size_t client_memory_limit = 0;
  // DEVICES_PER_USER: connections registered at once per user; 0 (unset) is one, as always.
  std::size_t devices_per_user = 0;
  // RECEIPTS and STORE_UNDELIVERED, `on` or `off`.
  bool receipts = false;
  bool store_undelivered = false;
  // MAX_PENDING_REGISTRATIONS: registrations waiting at once past which upgrades get 503; 0: none.
  std::size_t max_pending_registrations = 0;
};

inline constexpr std::string_view kDefaultListenAddr = "0.0.0.0:8001";

// One environment variable's value, null when unset.
using Environment = std::function<const char*(const char*)>;

// The settings, or the text that says which value is bad and why (never a secret).
boost::system::result<Settings, std::string> ReadSettings(const Environment& env = &std::getenv);

// The wording of every bad value: bad NAME "value": reason.
std::string Bad(std::string_view name, std::string_view value, std::string_view reason);

}  // namespace relay
