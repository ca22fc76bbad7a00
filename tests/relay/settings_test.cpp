/*
 * Gives relay::ReadSettings a made-up environment and checks the settings or the error text it
 * returns. Each test fills a map of variable names and values, From turns the map into the lookup
 * function the reader takes, and ReadCluster wraps both steps for the two variables the cluster
 * tables vary. The tables compare error texts word for word, so rewording a message in the reader
 * means changing these rows too. The tests set no real environment variables and share no state,
 * so their order does not matter.
 */
#include "settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Env = std::map<std::string, std::string>;

// The lookup keeps a reference to `env` and hands out pointers into its strings, so the map must
// outlive each use. A temporary map, as in From({{...}}), lasts to the end of the full expression
// and so covers the ReadSettings call around it. A missing name gives null, while a name set to ""
// gives an empty string.
relay::Environment From(const Env& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

std::string label(const char* clusterRedis, const char* listenAddr) {
  return std::string(clusterRedis ? clusterRedis : "(unset)") + " / " +
         (listenAddr ? listenAddr : "(unset)");
}

// CLUSTER_REDIS and LISTEN_ADDR as given (null: unset).
boost::system::result<relay::Settings, std::string> ReadCluster(const char* clusterRedis,
                                                                const char* listenAddr) {
  Env env;
  // A null leaves the key out instead of storing "", so the tables can test an unset variable and
  // an empty one separately.
  if (clusterRedis) env["CLUSTER_REDIS"] = clusterRedis;
  if (listenAddr) env["LISTEN_ADDR"] = listenAddr;
  return relay::ReadSettings(From(env));
}

TEST(ClusterSettings, GoodValues) {
  struct Case {
    const char* clusterRedis;  // null: unset
    const char* listenAddr;
    // nullopt means that no Redis address is expected, which is still a successful read.
    std::optional<support::HostPort> redis;
    std::string listen;
  };
  // The rows reach both ends of the port range: 1 and 65535 for Redis, and 0 for the listen
  // address, where it is accepted. Brackets are dropped from an IPv6 host, so "[::1]:65535" gives
  // host "::1" and port 65535.
  const std::vector<Case> cases = {
      // Off by default, and an empty value is the default too.
      {nullptr, nullptr, std::nullopt, "0.0.0.0:8001"},
      {"", "", std::nullopt, "0.0.0.0:8001"},
      {"127.0.0.1:6379", nullptr, support::HostPort{"127.0.0.1", 6379}, "0.0.0.0:8001"},
      {"redis.internal:1", "127.0.0.2:8001", support::HostPort{"redis.internal", 1},
       "127.0.0.2:8001"},
      {"[::1]:65535", "127.0.0.3:0", support::HostPort{"::1", 65535}, "127.0.0.3:0"},
  };
  for (const auto& c : cases) {
    auto outcome = ReadCluster(c.clusterRedis, c.listenAddr);
    // Must be an ASSERT: the lines below read the settings through `->`, which needs a value to be
    // there.
    ASSERT_TRUE(outcome.has_value())
        << label(c.clusterRedis, c.listenAddr) << ": " << outcome.error();
    EXPECT_EQ(outcome->cluster_redis, c.redis) << label(c.clusterRedis, c.listenAddr);
    const auto& ep = outcome->listen;
    // The endpoint is put back into address:port text, so a row can state it the way the variable
    // is written.
    EXPECT_EQ(ep.address().to_string() + ":" + std::to_string(ep.port()), c.listen)
        << label(c.clusterRedis, c.listenAddr);
  }
}

TEST(ClusterSettings, BadValuesAreClearErrors) {
  struct Case {
    const char* clusterRedis;
    const char* listenAddr;
    const char* error;
  };
  // One variable is bad in each row, so the expected text also shows which of the two was blamed.
  // Port 0 is refused for CLUSTER_REDIS, unlike for LISTEN_ADDR above.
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
    auto outcome = ReadCluster(c.clusterRedis, c.listenAddr);
    ASSERT_FALSE(outcome.has_value()) << label(c.clusterRedis, c.listenAddr);
    EXPECT_EQ(outcome.error(), c.error) << label(c.clusterRedis, c.listenAddr);
  }
}

TEST(ClusterSettings, SentinelsAndAMasterName) {
  using support::HostPort;
  struct Good {
    const char* value;
    std::vector<HostPort> sentinels;
    std::string master;
  };
  // Sentinels are expected in the order written, and the master name may hold '-' and '.'.
  const std::vector<Good> good = {
      {"sentinel://127.0.0.1:26379/relay", {{"127.0.0.1", 26379}}, "relay"},
      {"sentinel://s1:26379,s2.internal:26380,[::1]:1/my-master.1",
       {{"s1", 26379}, {"s2.internal", 26380}, {"::1", 1}},
       "my-master.1"},
  };
  for (const auto& c : good) {
    auto outcome = ReadCluster(c.value, nullptr);
    ASSERT_TRUE(outcome.has_value()) << c.value << ": " << outcome.error();
    EXPECT_EQ(outcome->cluster_sentinels, c.sentinels) << c.value;
    EXPECT_EQ(outcome->cluster_master, c.master) << c.value;
    // The sentinel form leaves the single address unset, but the text setting still keeps the
    // value exactly as given.
    EXPECT_EQ(outcome->cluster_redis, std::nullopt) << c.value;
    EXPECT_EQ(outcome->cluster_redis_text, c.value);
  }
  // A plain address names no sentinels.
  auto plain = ReadCluster("127.0.0.1:6379", nullptr);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->cluster_sentinels.empty());
  EXPECT_TRUE(plain->cluster_master.empty());

  struct Bad {
    const char* value;
    const char* reason;
  };
  const std::vector<Bad> bad = {
      {"sentinel://127.0.0.1:26379", "expected sentinel://host:port,host:port/master-name"},
      {"sentinel://127.0.0.1:26379/", "no master name after the last '/'"},
      {"sentinel:///relay", "an empty sentinel address"},
      {"sentinel://a:1,,b:2/relay", "an empty sentinel address"},
      {"sentinel://a:1,/relay", "an empty sentinel address"},
      {"sentinel://a/relay", "sentinel \"a\": expected host:port"},
      {"sentinel://a:0/relay", "sentinel \"a:0\": port out of range"},
      {"sentinel://a:1/b:2/relay",
       "sentinel \"a:1/b:2\": expected host:port, without scheme, user or password"},
      {"sentinel://a:1/my master", "the master name must be visible ASCII characters"},
  };
  for (const auto& c : bad) {
    auto outcome = ReadCluster(c.value, nullptr);
    ASSERT_FALSE(outcome.has_value()) << c.value;
    EXPECT_EQ(outcome.error(), "bad CLUSTER_REDIS \"" + std::string(c.value) + "\": " + c.reason);
  }
  // A password would be in the user part: not repeated.
  auto secret = ReadCluster("sentinel://:hunter2@a:1/relay", nullptr);
  ASSERT_FALSE(secret.has_value());
  // Searches the whole message, since a correct beginning alone would not rule out the password
  // turning up further on.
  EXPECT_EQ(secret.error().find("hunter2"), std::string::npos) << secret.error();
  EXPECT_TRUE(secret.error().starts_with("bad CLUSTER_REDIS (value not shown")) << secret.error();
}

TEST(MetricsSettings, ListenAddress) {
  auto v4 = relay::ReadSettings(From({{"METRICS_ADDR", "127.0.0.1:9464"}}));
  // Two things are checked: the read succeeded, and the optional metrics endpoint is set. Both
  // must hold before the address is read.
  ASSERT_TRUE(v4.has_value() && v4->metrics);
  EXPECT_EQ(v4->metrics->address().to_string(), "127.0.0.1");
  EXPECT_EQ(v4->metrics->port(), 9464);
  auto v6 = relay::ReadSettings(From({{"METRICS_ADDR", "[::1]:9464"}}));
  ASSERT_TRUE(v6.has_value() && v6->metrics);
  EXPECT_TRUE(v6->metrics->address().is_v6());
  // An IPv4 address in brackets has always been taken here.
  auto bracketed = relay::ReadSettings(From({{"METRICS_ADDR", "[127.0.0.1]:9464"}}));
  ASSERT_TRUE(bracketed.has_value() && bracketed->metrics);
  EXPECT_EQ(bracketed->metrics->address().to_string(), "127.0.0.1");
  // An empty value turns metrics off and is not an error.
  auto off = relay::ReadSettings(From({{"METRICS_ADDR", ""}}));
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->metrics);
  // Port 0 is refused here, and so are host names and an IPv6 address without brackets.
  for (const char* bad : {"nonsense", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                          "127.0.0.1:94a", "::1:9464", "localhost:9464", ":9464", "1.2.3:80"}) {
    auto outcome = relay::ReadSettings(From({{"METRICS_ADDR", bad}}));
    ASSERT_FALSE(outcome.has_value()) << bad;
    EXPECT_EQ(outcome.error(), "METRICS_ADDR: \"" + std::string(bad) +
                                   "\" is not an IP address and port such as 127.0.0.1:9464");
  }
}

// Each reader has its own value, and a bad one is reported in the order the relay always
// checked them.
TEST(Settings, EverySettingReadOnceFirstBadValueReported) {
  // The origins value has blanks around it and a comma at the end; one trimmed entry is expected,
  // with no empty one after it.
  const Env all = {{"LISTEN_ADDR", "127.0.0.5:0"},
                   {"CLUSTER_REDIS", "redis:6379"},
                   {"METRICS_ADDR", "127.0.0.1:9464"},
                   {"AUTH_HS256_SECRET", std::string(32, 's')},
                   {"TRUSTED_ORIGINS", " https://a.example ,"}};
  auto good = relay::ReadSettings(From(all));
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->listen.address().to_string(), "127.0.0.5");
  EXPECT_EQ(good->cluster_redis_text, "redis:6379");
  EXPECT_EQ(good->auth_secret, std::string(32, 's'));
  EXPECT_EQ(good->trusted_origins, std::vector<std::string>{"https://a.example"});

  // Starts from the good values and spoils three of them, so that several errors compete to be
  // reported.
  Env bad = all;
  bad["AUTH_HS256_SECRET"] = "short";
  bad["METRICS_ADDR"] = "x";
  bad["LISTEN_ADDR"] = "x";
  // The names stand in the order the errors must appear. Each round expects the current name to be
  // blamed, then repairs it so that the next round reaches the next one.
  for (const char* fixed : {"AUTH_HS256_SECRET", "METRICS_ADDR", "LISTEN_ADDR"}) {
    auto outcome = relay::ReadSettings(From(bad));
    ASSERT_FALSE(outcome.has_value());
    // Messages come in two shapes: with "bad " in front the name starts at position 4, as in bad
    // LISTEN_ADDR "x", and otherwise at 0, as in METRICS_ADDR: "x".
    EXPECT_EQ(outcome.error().find(fixed), outcome.error().starts_with("bad ") ? 4u : 0u)
        << outcome.error();
    bad[fixed] = all.at(fixed);
  }
  // By now all three are repaired, so `bad` equals `all` again and must be accepted.
  EXPECT_TRUE(relay::ReadSettings(From(bad)).has_value());
}

// Whole numbers from 1 only: a typo must not become a smaller or a missing bound.
TEST(Settings, MaxPendingRegistrations) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::size_t> want;  // nullopt: refused
  };
  // Unset and empty both give 0, yet a written "0" is refused. The upper limit lies between
  // 999999999, accepted, and 1000000000, refused.
  const Case cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {"1", 1},
      {"2000", 2000},
      {"999999999", 999999999u},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"10k", std::nullopt},
      {"1000000000", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    Env env;
    if (c.value) env["MAX_PENDING_REGISTRATIONS"] = *c.value;
    auto got = relay::ReadSettings(From(env));
    const std::string label = c.value ? "\"" + *c.value + "\"" : "(unset)";
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << label << ": " << got.error();
      EXPECT_EQ(got->max_pending_registrations, *c.want) << label;
    } else {
      ASSERT_FALSE(got.has_value()) << label;
      // Reading `*c.value` here relies on the unset row having a wanted number, so a refused row
      // must carry a value.
      EXPECT_EQ(got.error(), "bad MAX_PENDING_REGISTRATIONS \"" + *c.value +
                                 "\": must be a whole number from 1 to 999999999");
    }
  }
}

}  // namespace
