#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "metrics/metrics_server.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Metrics, HistogramBucketsAreCumulativeWithSumAndCount) {
  metrics::Registry r;
  r.lockHeld.Observe(5us);    // first bucket
  r.lockHeld.Observe(300us);  // le 0.0005
  r.lockHeld.Observe(20s);    // only +Inf
  const std::string text = metrics::Exposition(r, {.connectionsOpen = 7});
  for (const char* line : {
           "relay_connections_open 7\n",
           "relay_manager_lock_held_seconds_bucket{le=\"1e-05\"} 1\n",
           "relay_manager_lock_held_seconds_bucket{le=\"0.00025\"} 1\n",
           "relay_manager_lock_held_seconds_bucket{le=\"0.0005\"} 2\n",
           "relay_manager_lock_held_seconds_bucket{le=\"10\"} 2\n",
           "relay_manager_lock_held_seconds_bucket{le=\"+Inf\"} 3\n",
           "relay_manager_lock_held_seconds_count 3\n",
           "relay_manager_lock_wait_seconds_count 0\n",
           "relay_backend_call_duration_seconds_count{method=\"SendMessage\"} 0\n",
           "# TYPE relay_message_stores_total counter\n",
           "relay_message_stores_total{result=\"failed\"} 0\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_NE(text.find("relay_manager_lock_held_seconds_sum 20.000305"), std::string::npos);
}

TEST(Metrics, TheClusterStateIsShownOnlyInClusterMode) {
  metrics::Registry r;
  EXPECT_EQ(metrics::Exposition(r, {}).find("relay_cluster_"), std::string::npos);
  struct Case {
    metrics::Gauges gauges;
    const char* joined;
    const char* backlog;
  } cases[] = {
      {{.clustered = true, .clusterJoined = true, .inboxBacklog = 12},
       "relay_cluster_joined 1\n",
       "relay_cluster_inbox_backlog 12\n"},
      {{.clustered = true, .clusterJoined = false},
       "relay_cluster_joined 0\n",
       "relay_cluster_inbox_backlog 0\n"},
  };
  for (const auto& c : cases) {
    const std::string text = metrics::Exposition(r, c.gauges);
    EXPECT_NE(text.find(c.joined), std::string::npos) << text;
    EXPECT_NE(text.find(c.backlog), std::string::npos) << text;
  }
}

TEST(Metrics, ListenAddress) {
  std::string error;
  auto v4 = metrics::ParseListenAddress("127.0.0.1:9464", error);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->address().to_string(), "127.0.0.1");
  EXPECT_EQ(v4->port(), 9464);
  EXPECT_EQ(error, "");
  auto v6 = metrics::ParseListenAddress("[::1]:9464", error);
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->address().is_v6());
  for (const char* bad : {"nonsense", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                          "127.0.0.1:94a", "::1:9464", "localhost:9464", ":9464", "1.2.3:80"}) {
    EXPECT_FALSE(metrics::ParseListenAddress(bad, error)) << bad;
    EXPECT_EQ(error, "METRICS_ADDR: \"" + std::string(bad) +
                         "\" is not an IP address and port such as 127.0.0.1:9464");
  }
}

}  // namespace
