/*
 * Feeds raw CLUSTER_REDIS and LISTEN_ADDR values to ParseClusterSettings and checks what comes
 * back. The values are passed directly as C strings, with null for an unset variable, so the tests
 * need not touch the environment. One table holds values that must parse, compared field by field
 * with an empty error; the other holds bad ones, compared by their exact error text. A change of
 * wording in the parser therefore needs the same change here.
 */
#include "cluster/settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Names the row in a failure message. Null has to be replaced, since a std::string can't be built
// from it, and "(unset)" also tells it apart from an empty value: label(nullptr, "8001") gives
// "(unset) / 8001".
std::string label(const char* clusterRedis, const char* listenAddr) {
  return std::string(clusterRedis ? clusterRedis : "(unset)") + " / " +
         (listenAddr ? listenAddr : "(unset)");
}

TEST(ClusterSettings, GoodValues) {
  struct Case {
    const char* clusterRedis;  // null: unset
    const char* listenAddr;
    // nullopt means that no Redis is configured.
    std::optional<cluster::HostPort> redis;
    std::string listen;
  };
  // The rows touch both ends of the Redis port range, 1 and 65535. LISTEN_ADDR also takes port 0,
  // which a Redis address may not have. The brackets around an IPv6 host belong to the notation
  // only: "[::1]:65535" gives the host "::1".
  const std::vector<Case> cases = {
      // Off by default, and an empty value is the default too.
      {nullptr, nullptr, std::nullopt, "0.0.0.0:8001"},
      {"", "", std::nullopt, "0.0.0.0:8001"},
      {"127.0.0.1:6379", nullptr, cluster::HostPort{"127.0.0.1", 6379}, "0.0.0.0:8001"},
      {"redis.internal:1", "127.0.0.2:8001", cluster::HostPort{"redis.internal", 1},
       "127.0.0.2:8001"},
      {"[::1]:65535", "127.0.0.3:0", cluster::HostPort{"::1", 65535}, "127.0.0.3:0"},
  };
  for (const auto& c : cases) {
    auto outcome = cluster::ParseClusterSettings(c.clusterRedis, c.listenAddr);
    EXPECT_EQ(outcome.error, "") << label(c.clusterRedis, c.listenAddr);
    EXPECT_EQ(outcome.settings.redis, c.redis) << label(c.clusterRedis, c.listenAddr);
    const auto& ep = outcome.settings.listen;
    // The endpoint is turned back into text, so that a row can state address and port as one
    // string.
    EXPECT_EQ(ep.address().to_string() + ":" + std::to_string(ep.port()), c.listen)
        << label(c.clusterRedis, c.listenAddr);
  }
}

// Each row has one bad value, and the message must name the variable it came from.
TEST(ClusterSettings, BadValuesAreClearErrors) {
  struct Case {
    const char* clusterRedis;
    const char* listenAddr;
    const char* error;
  };
  // Apart from the row that may hold a password, the message quotes the value as given, blanks
  // included, so a stray one can be seen. "127.1" is refused although some address parsers accept
  // such short forms: LISTEN_ADDR needs all four numbers.
  const std::vector<Case> cases = {
      {"localhost", nullptr, "bad CLUSTER_REDIS \"localhost\": expected host:port"},
      {"localhost:", nullptr, "bad CLUSTER_REDIS \"localhost:\": no port after ':'"},
      {":6379", nullptr, "bad CLUSTER_REDIS \":6379\": no host before ':'"},
      {"localhost:0", nullptr, "bad CLUSTER_REDIS \"localhost:0\": port out of range"},
      {"localhost:65536", nullptr, "bad CLUSTER_REDIS \"localhost:65536\": port out of range"},
      {"localhost:+80", nullptr, "bad CLUSTER_REDIS \"localhost:+80\": port is not a number"},
      // Blanks are not trimmed: a stray one in a deployment file is a typo, not an address.
      {" localhost:6379", nullptr,
       "bad CLUSTER_REDIS \" localhost:6379\": not a host name or address"},
      {"localhost:6379 ", nullptr, "bad CLUSTER_REDIS \"localhost:6379 \": port is not a number"},
      {"::1:6379", nullptr, "bad CLUSTER_REDIS \"::1:6379\": an IPv6 address goes in brackets"},
      {"[::1:6379", nullptr, "bad CLUSTER_REDIS \"[::1:6379\": no ']' after the IPv6 address"},
      {"[nope]:6379", nullptr,
       "bad CLUSTER_REDIS \"[nope]:6379\": not an IPv6 address in brackets"},
      {"redis://h:6379", nullptr,
       "bad CLUSTER_REDIS \"redis://h:6379\": expected host:port, without scheme, user or "
       "password"},
      // The user part of a URL may hold a password: the value is not repeated.
      {"redis://:hunter2@h:6379", nullptr,
       "bad CLUSTER_REDIS (value not shown, it may hold a password): expected host:port, "
       "without scheme, user or password"},
      {nullptr, "8001", "bad LISTEN_ADDR \"8001\": expected address:port"},
      {nullptr, "localhost:8001", "bad LISTEN_ADDR \"localhost:8001\": not an IPv4 address"},
      {nullptr, "127.1:8001", "bad LISTEN_ADDR \"127.1:8001\": not an IPv4 address"},
      {nullptr, "[::1]:8001", "bad LISTEN_ADDR \"[::1]:8001\": not an IPv4 address"},
      {nullptr, "127.0.0.1:99999", "bad LISTEN_ADDR \"127.0.0.1:99999\": port out of range"},
      {nullptr, "127.0.0.1:", "bad LISTEN_ADDR \"127.0.0.1:\": no port after ':'"},
      // A good CLUSTER_REDIS does not hide a bad LISTEN_ADDR.
      {"127.0.0.1:6379", "0.0.0.0:http", "bad LISTEN_ADDR \"0.0.0.0:http\": port is not a number"},
  };
  for (const auto& c : cases) {
    auto outcome = cluster::ParseClusterSettings(c.clusterRedis, c.listenAddr);
    // Only the error is compared; what `settings` holds after a failure is not laid down here.
    EXPECT_EQ(outcome.error, c.error) << label(c.clusterRedis, c.listenAddr);
  }
}

}  // namespace
