/*
 * Checks the text that Exposition renders from a Registry and a set of Gauges, the count of open
 * descriptors, and the listener that serves both over HTTP. The rendering tests fill a local
 * registry and search the text for whole lines, so they depend on neither line order nor global
 * state. The descriptor test changes a limit of the whole process and puts it back. The listener
 * test runs the server on a thread of its own while blocking sockets act as clients.
 */
#include "metrics/metrics.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics_server.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Metrics, HistogramBucketsAreCumulativeWithSumAndCount) {
  metrics::Registry r;
  r.lockHeld.Observe(5us);    // first bucket
  r.lockHeld.Observe(300us);  // le 0.0005
  r.lockHeld.Observe(20s);    // only +Inf
  const std::string text = metrics::Exposition(r, {.connectionsOpen = 7});
  // Each bucket counts every observation at or below its bound: 5us is in all of them, 300us is
  // above 0.00025 but within 0.0005 (1 becomes 2), and 20s passes the 10 bound, so only +Inf
  // reaches 3. Series with no observations are still expected, at 0.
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
  // In seconds, 0.000005 + 0.0003 + 20 = 20.000305; a sum printed with few digits would lose the
  // small observations.
  EXPECT_NE(text.find("relay_manager_lock_held_seconds_sum 20.000305"), std::string::npos);
}

TEST(Metrics, ReceiptsByOutcomeAndConnectionsBesideTheNewest) {
  metrics::Registry r;
  // Three different values, so that outcomes rendered in the wrong order would show.
  r.receipts = {3, 2, 1};
  r.olderDevices = 4;
  const std::string text = metrics::Exposition(r, {});
  for (const char* line : {
           "# TYPE relay_receipts_total counter\n",
           "relay_receipts_total{outcome=\"delivered\"} 3\n",
           "relay_receipts_total{outcome=\"stored\"} 2\n",
           "relay_receipts_total{outcome=\"failed\"} 1\n",
           "# TYPE relay_user_connections_beyond_newest gauge\n",
           "relay_user_connections_beyond_newest 4\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// The descriptor figure is exact however many are open, and still exact with none left, when
// a walk of /proc/self/fd could not even open the directory.
TEST(Metrics, OpenDescriptorsCountsEveryOneUpToTheLimit) {
  const std::size_t before = metrics::OpenDescriptors();
  ASSERT_GT(before, 2u);
  std::vector<int> opened;
  for (int i = 0; i < 300; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // A failed open would have put -1 in the list and made this comparison fail.
  EXPECT_EQ(metrics::OpenDescriptors(), before + opened.size());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Restores the limit from a destructor because a failing ASSERT returns from the test early, and
  // later tests in this process need the old limit.
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  rlimit low = saved;
  // Only the soft limit is lowered; the hard one stays, so raising it again needs no privilege.
  // With 10 open before, the limit would be 10 + 300 + 50 = 360.
  low.rlim_cur = before + opened.size() + 50;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) opened.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  const std::size_t atLimit = metrics::OpenDescriptors();
  // open takes the lowest free number below the soft limit, so once it fails with EMFILE each
  // number is in use and the count equals the limit.
  EXPECT_EQ(atLimit, low.rlim_cur);
  EXPECT_NE(
      metrics::Exposition({}, {}).find("\nprocess_open_fds " + std::to_string(atLimit) + "\n"),
      std::string::npos);
  for (int fd : opened) ::close(fd);
  EXPECT_EQ(metrics::OpenDescriptors(), before);
}

// Scrapes that come faster than the listener builds expositions wait their turn; each still gets
// its answer, in order, on the connection that asked.
TEST(Metrics, PipelinedRequestsAreAllAnsweredInOrder) {
  namespace asio = boost::asio;
  asio::io_context io;
  metrics::MetricsServer server(io.get_executor(), [] { return metrics::Gauges{3}; });
  // Port 0 lets the system choose a free port, which is why the endpoint is read only after
  // Listen.
  ASSERT_FALSE(server.Listen({asio::ip::make_address("127.0.0.1"), 0}));
  const auto where = server.LocalEndpoint();
  // Spawned before the thread starts: run() returns at once when the context has no work.
  asio::co_spawn(io, server.Serve(), asio::detached);
  std::thread loop([&] { io.run(); });

  asio::io_context clientIo;
  std::vector<asio::ip::tcp::socket> clients;
  std::string requests;
  for (int i = 0; i < 5; ++i) requests += "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  requests += "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(clientIo).connect(where);
    const timeval bound{5, 0};  // a listener that never closes fails the read, not the run
    ::setsockopt(clients.back().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // All clients send their whole batch before any answer is read, so requests from three
    // connections are pending together.
    asio::write(clients.back(), asio::buffer(requests));
  }
  for (auto& c : clients) {
    std::string in;
    char buf[16384];
    // Until the listener closes after the last answer, or the bound passes.
    for (ssize_t n; (n = ::recv(c.native_handle(), buf, sizeof buf, 0)) > 0;) {
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t expositions = 0;
    for (std::size_t at = 0;
         (at = in.find("\nrelay_connections_open 3\n", at)) != std::string::npos; ++at) {
      ++expositions;
    }
    EXPECT_EQ(expositions, 5u);
    EXPECT_TRUE(in.ends_with("\r\n\r\nok\n")) << "the health answer comes last";
  }
  // stop() makes run() return even if Serve is still waiting. The join must come before the locals
  // go, since the loop uses io and destroying a joinable thread ends the process.
  io.stop();
  loop.join();
}

TEST(Metrics, TheClusterStateIsShownOnlyInClusterMode) {
  metrics::Registry r;
  // Default gauges are not clustered, so no line may carry the prefix, not even with a zero.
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

}  // namespace
