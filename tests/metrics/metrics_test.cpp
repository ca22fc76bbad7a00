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

}  // namespace
