#include "cluster/settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Case {
  const char* clusterRedis;  // null: unset
  const char* listenAddr;
  std::optional<cluster::HostPort> redis;  // expected when `error` is empty
  std::string listen;
  std::string error;
};

TEST(ClusterSettings, ParseTable) {
  const std::vector<Case> cases = {
      // Off by default, and an empty value is the default too.
      {nullptr, nullptr, std::nullopt, "0.0.0.0:8001", ""},
      {"", "", std::nullopt, "0.0.0.0:8001", ""},
      // Good values.
      {"127.0.0.1:6379", nullptr, cluster::HostPort{"127.0.0.1", 6379}, "0.0.0.0:8001", ""},
      {"redis.internal:1", "127.0.0.2:8001", cluster::HostPort{"redis.internal", 1},
       "127.0.0.2:8001", ""},
      {"[::1]:65535", "127.0.0.3:0", cluster::HostPort{"::1", 65535}, "127.0.0.3:0", ""},
      // Bad CLUSTER_REDIS values.
      {"localhost", nullptr, {}, "", "bad CLUSTER_REDIS \"localhost\": expected host:port"},
      {"localhost:", nullptr, {}, "", "bad CLUSTER_REDIS \"localhost:\": no port after ':'"},
      {":6379", nullptr, {}, "", "bad CLUSTER_REDIS \":6379\": no host before ':'"},
      {"localhost:0", nullptr, {}, "", "bad CLUSTER_REDIS \"localhost:0\": port out of range"},
      {"localhost:65536",
       nullptr,
       {},
       "",
       "bad CLUSTER_REDIS \"localhost:65536\": port out of range"},
      {"localhost:+80",
       nullptr,
       {},
       "",
       "bad CLUSTER_REDIS \"localhost:+80\": port is not a number"},
      {" localhost:6379",
       nullptr,
       {},
       "",
       "bad CLUSTER_REDIS \" localhost:6379\": not a host name or address"},
      {"localhost:6379 ",
       nullptr,
       {},
       "",
       "bad CLUSTER_REDIS \"localhost:6379 \": port is not a number"},
      {"user:secret@host:6379",
       nullptr,
       {},
       "",
       "bad CLUSTER_REDIS \"user:secret@host:6379\": an IPv6 address goes in brackets"},
      {"::1:6379",
       nullptr,
       {},
       "",
       "bad CLUSTER_REDIS \"::1:6379\": an IPv6 address goes in brackets"},
      {"[::1:6379",
       nullptr,
       {},
       "",
       "bad CLUSTER_REDIS \"[::1:6379\": no ']' after the IPv6 address"},
      {"[nope]:6379",
       nullptr,
       {},
       "",
       "bad CLUSTER_REDIS \"[nope]:6379\": not an IPv6 address in brackets"},
      {"redis://h:6379",
       nullptr,
       {},
       "",
       "bad CLUSTER_REDIS \"redis://h:6379\": an IPv6 address goes in brackets"},
      // Bad LISTEN_ADDR values.
      {nullptr, "8001", {}, "", "bad LISTEN_ADDR \"8001\": expected address:port"},
      {nullptr,
       "localhost:8001",
       {},
       "",
       "bad LISTEN_ADDR \"localhost:8001\": not an IPv4 address"},
      {nullptr, "127.1:8001", {}, "", "bad LISTEN_ADDR \"127.1:8001\": not an IPv4 address"},
      {nullptr, "[::1]:8001", {}, "", "bad LISTEN_ADDR \"[::1]:8001\": not an IPv4 address"},
      {nullptr,
       "127.0.0.1:99999",
       {},
       "",
       "bad LISTEN_ADDR \"127.0.0.1:99999\": port out of range"},
      {nullptr, "127.0.0.1:", {}, "", "bad LISTEN_ADDR \"127.0.0.1:\": no port after ':'"},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.clusterRedis ? c.clusterRedis : "(unset)") + " / " +
                              (c.listenAddr ? c.listenAddr : "(unset)");
    auto outcome = cluster::ParseClusterSettings(c.clusterRedis, c.listenAddr);
    EXPECT_EQ(outcome.error, c.error) << label;
    if (!c.error.empty()) continue;
    EXPECT_EQ(outcome.settings.redis, c.redis) << label;
    const auto& ep = outcome.settings.listen;
    EXPECT_EQ(ep.address().to_string() + ":" + std::to_string(ep.port()), c.listen) << label;
  }
}

}  // namespace
