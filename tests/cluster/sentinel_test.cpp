// Finding the master through sentinels: the answer of the first sentinel that gives one, a
// replica refused, a dropped connection made anew to the master named by then, and the watch
// on +switch-master. The sentinels here are small fakes, so that each answer is the test's
// choice; the masters and replicas are real redis-servers.

#include "cluster/sentinel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bounded_run.hpp"
#include "cluster/redis_client.hpp"
#include "ports.hpp"
#include "redis_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using boost::system::error_code;
using cluster::HostPort;
using cluster::RedisErrc;
using cluster_test::args;
using cluster_test::eventually;
using cluster_test::runBounded;
using cluster_test::sleepFor;

// With this token a failed operation comes back as an error code in the tuple instead of a throw,
// so a closed socket is an ordinary way out of the loops below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

HostPort local(int port) { return {"127.0.0.1", static_cast<std::uint16_t>(port)}; }

// The size counts the bytes of `s` without the closing CRLF: bulk("relay") gives
// "$5\r\nrelay\r\n".
std::string bulk(const std::string& s) {
  return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

// Speaks just enough of a sentinel: get-master-addr-by-name answers `master` (nil when unset),
// SUBSCRIBE is confirmed and gets what Publish sends. Lives on the test's io_context.
class FakeSentinel {
 public:
  // Port 0 lets the system pick a free port, so several fakes can run side by side. The acceptor
  // listens as soon as it is constructed, so a client may connect before accept() has had its
  // first turn on `io`.
  explicit FakeSentinel(asio::io_context& io)
      : acceptor_(io, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io, accept(), asio::detached);
  }
  // accept() and serve() run detached and use this object's members. Closing their sockets makes
  // the pending waits fail, and after a failed wait they return without touching a member.
  ~FakeSentinel() { Stop(); }

  // Ask for it before Stop(): a closed acceptor has no local endpoint, and the call throws.
  HostPort address() const { return local(acceptor_.local_endpoint().port()); }

  // Read anew for each query, so a test can change the answer while clients are connected.
  std::optional<HostPort> master;
  // Counts the queries answered, the nil answers included, not the connections.
  int asked = 0;

  // Reaches only the connections subscribed at this moment; nothing is kept for a later
  // subscriber. The writes are merely started here and go out when the io_context runs.
  void Publish(const std::string& payload) {
    const std::string frame = "*3\r\n" + bulk("message") + bulk("+switch-master") + bulk(payload);
    for (auto& s : subscribed_) {
      asio::co_spawn(acceptor_.get_executor(), write(s, frame), asio::detached);
    }
  }

  // Gone, with every connection: as a sentinel that died.
  void Stop() {
    // The overloads taking an error code don't throw, which matters because Stop() may run twice:
    // once from a test and again from the destructor.
    error_code ignored;
    acceptor_.close(ignored);
    // Closing makes the pending read in serve() fail and ends that coroutine, which holds its own
    // share of the socket until then.
    for (auto& s : open_) s->close(ignored);
    open_.clear();
    subscribed_.clear();
  }

 private:
  // Both parameters are taken by value: the coroutine's frame then owns the socket and the bytes
  // until the write is done, though Publish has long returned. A failed write is ignored.
  static asio::awaitable<void> write(std::shared_ptr<tcp::socket> s, std::string frame) {
    co_await asio::async_write(*s, asio::buffer(frame), kTuple);
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      auto s = std::make_shared<tcp::socket>(std::move(socket));
      // Kept so that Stop() can close it. An entry stays here after its client has gone, until
      // Stop().
      open_.push_back(s);
      asio::co_spawn(acceptor_.get_executor(), serve(s), asio::detached);
    }
  }

  // One command at a time: *N then N bulk strings.
  asio::awaitable<std::optional<std::vector<std::string>>> command(tcp::socket& s,
                                                                   asio::streambuf& buf) {
    // async_read_until may read past the delimiter, so only the `n` bytes up to and including CRLF
    // are consumed and the rest stays for the next read. For "$4\r\nPING\r\n", `n` is 4 and the
    // text is "$4".
    auto line = [&]() -> asio::awaitable<std::optional<std::string>> {
      auto [ec, n] = co_await asio::async_read_until(s, buf, "\r\n", kTuple);
      if (ec) co_return std::nullopt;
      std::string text(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n - 2);
      buf.consume(n);
      co_return text;
    };
    auto head = co_await line();
    if (!head || head->empty() || (*head)[0] != '*') co_return std::nullopt;
    std::vector<std::string> args;
    // "*3" means three rounds, each a size line and then its payload. "*0" gives an empty list, on
    // which serve() ends the connection.
    for (int i = std::stoi(head->substr(1)); i > 0; --i) {
      auto size = co_await line();
      if (!size || size->empty() || (*size)[0] != '$') co_return std::nullopt;
      const std::size_t len = std::stoul(size->substr(1));
      // Part or all of the payload may already be in the buffer, so only the missing bytes are
      // read. With a length of 4 and 2 bytes buffered, 4 + 2 - 2 = 4 more are needed; asking for
      // all 6 would wait for bytes that belong to the next command.
      if (buf.size() < len + 2) {
        auto [ec, n] =
            co_await asio::async_read(s, buf, asio::transfer_exactly(len + 2 - buf.size()), kTuple);
        if (ec) co_return std::nullopt;
      }
      args.emplace_back(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + len);
      buf.consume(len + 2);
    }
    co_return args;
  }

  // The buffer outlives each command, so bytes of a following command that came along early are
  // not lost. The loop goes on after SUBSCRIBE too, so a subscribed connection still gets its PING
  // answered.
  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> s) {
    asio::streambuf buf;
    for (;;) {
      auto args = co_await command(*s, buf);
      if (!args || args->empty()) co_return;
      std::string reply = "-ERR unknown command\r\n";
      // Any three-word SENTINEL command matches; neither the subcommand nor the master's name is
      // compared.
      if ((*args)[0] == "SENTINEL" && args->size() == 3) {
        ++asked;
        reply = master ? "*2\r\n" + bulk(master->host) + bulk(std::to_string(master->port))
                       : std::string("*-1\r\n");
      } else if ((*args)[0] == "SUBSCRIBE" && args->size() == 2) {
        // The socket is now in both lists: Publish writes to this one, and Stop() closes it
        // through `open_`.
        subscribed_.push_back(s);
        reply = "*3\r\n" + bulk("subscribe") + bulk((*args)[1]) + ":1\r\n";
      } else if ((*args)[0] == "PING") {
        reply = "+PONG\r\n";
      }
      auto [ec, n] = co_await asio::async_write(*s, asio::buffer(reply), kTuple);
      if (ec) co_return;
    }
  }

  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<tcp::socket>> open_, subscribed_;
};

// The order of the list matters, since the cases below rely on which sentinel is tried first. The
// timeouts are far shorter than the 5 s the tests wait, and "relay" is the name the switch
// messages must carry.
cluster::RedisOptions throughSentinels(std::vector<HostPort> sentinels) {
  cluster::RedisOptions o;
  o.sentinels = std::move(sentinels);
  o.masterName = "relay";
  o.connectTimeout = 500ms;
  o.commandTimeout = 300ms;
  o.reconnectDelay = 50ms;
  return o;
}

// Until `replica` has its master's data (a bounded while).
bool replicating(int replica) {
  // 500 tries with 10 ms between them make about 5 s, plus the time the commands take.
  for (int i = 0; i < 500; ++i) {
    const std::string cmd = "redis-cli -p " + std::to_string(replica) +
                            " INFO replication | grep -c 'master_link_status:up'";
    // The shell returns the status of grep, the last command of the pipe, and grep -c fails on a
    // count of 0. A replica that doesn't answer yet therefore counts as not ready and is tried
    // again.
    if (std::system((cmd + " >/dev/null").c_str()) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SentinelLookup, TheFirstSentinelThatNamesAMasterIsUsedAndAReplicaIsNot) {
  cluster_test::RedisServer master;
  cluster_test::RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(master.port())});
  ASSERT_TRUE(master.running() && replica.running());
  ASSERT_TRUE(replicating(replica.port()));

  // kUnknown is a running fake whose `master` stays unset, so it answers nil. kDead is a port with
  // no fake behind it, where connecting is refused.
  enum Answer { kMaster, kReplica, kUnknown, kDead };
  struct Case {
    const char* what;
    std::vector<Answer> sentinels;
    // A predicate, because the rows compare with different kinds of values: a RedisErrc, a
    // portable errc condition, or no error at all.
    std::function<bool(error_code)> expected;  // the outcome of Connect
  };
  const auto ok = [](error_code ec) { return !ec; };
  const std::vector<Case> cases = {
      {"one sentinel naming the master", {kMaster}, ok},
      {"the first sentinel down, the next one answers", {kDead, kMaster}, ok},
      {"the first knows no such master, the next one does", {kUnknown, kMaster}, ok},
      {"no sentinel knows the master",
       {kUnknown, kUnknown},
       [](error_code ec) { return ec == RedisErrc::kNoMaster; }},
      {"the sentinel names a replica",
       {kReplica},
       [](error_code ec) { return ec == RedisErrc::kNotMaster; }},
      {"no sentinel answers",
       {kDead, kDead},
       [](error_code ec) { return ec == boost::system::errc::connection_refused; }},
  };
  for (const auto& c : cases) {
    runBounded([&](asio::io_context& io) -> asio::awaitable<void> {
      // Held by pointer because a fake's coroutines keep its address, which must not change when
      // the vector grows. Declared before the client, so that the client is destroyed first.
      std::vector<std::unique_ptr<FakeSentinel>> fakes;
      std::vector<HostPort> addresses;
      for (Answer a : c.sentinels) {
        if (a == kDead) {
          addresses.push_back(local(testing_support::UnusedPort()));
          continue;
        }
        auto& f = fakes.emplace_back(std::make_unique<FakeSentinel>(io));
        if (a != kUnknown) f->master = local(a == kMaster ? master.port() : replica.port());
        addresses.push_back(f->address());
      }
      cluster::RedisClient client(io.get_executor(), throughSentinels(addresses));
      const error_code ec = co_await client.Connect();
      EXPECT_TRUE(c.expected(ec)) << c.what << ": " << ec.message();
      if (!ec) {
        EXPECT_EQ(client.server(), local(master.port())) << c.what;
        // Writable: it is the master indeed.
        auto r = co_await client.Command(args("SET", "k", c.what));
        EXPECT_FALSE(r.error) << c.what << ": " << r.reply.str;
      }
      // Each sentinel in turn, and no further than the first answer.
      int asked = 0;
      for (auto& f : fakes) asked += f->asked;
      // Left out are the failures and the rows where a nil answer sends the client on. For
      // {kUnknown, kMaster} the sum is 2; for {kDead, kMaster} it is 1, as the dead one has no
      // fake to count.
      const bool stopsAtFirst = !ec && c.sentinels.front() != kUnknown;
      if (stopsAtFirst) {
        EXPECT_EQ(asked, 1) << c.what;
      }
    });
  }
}

TEST(SentinelLookup, ADroppedConnectionIsMadeAnewToTheMasterNamedThen) {
  cluster_test::RedisServer first, second;
  ASSERT_TRUE(first.running() && second.running());
  runBounded([&](asio::io_context& io) -> asio::awaitable<void> {
    FakeSentinel sentinel(io);
    sentinel.master = local(first.port());
    cluster::RedisClient client(io.get_executor(), throughSentinels({sentinel.address()}));
    std::vector<std::pair<bool, error_code>> changes;
    // Set before Connect, yet the list expected below has no entry for the first connection: only
    // the loss and the return are reported.
    client.OnStateChange([&](bool up, error_code why) { changes.emplace_back(up, why); });
    EXPECT_FALSE(co_await client.Connect());
    EXPECT_EQ(client.server(), local(first.port()));

    // Changed before Reconnect(), so that the new lookup finds the second server.
    sentinel.master = local(second.port());
    client.Reconnect();
    // The port is checked as well, since up() alone could still speak of the old connection.
    EXPECT_TRUE(co_await eventually(
        [&] { return client.up() && client.server().port == second.port(); }, 5s));
    // Reported as a lost connection (what waited on it may have run), then up again.
    EXPECT_EQ(changes, (std::vector<std::pair<bool, error_code>>{
                           {false, RedisErrc::kConnectionLost}, {true, error_code()}}));
    auto r = co_await client.Command(args("SET", "moved", "yes"));
    EXPECT_FALSE(r.error);
  });
}

TEST(SentinelWatch, ReportsTheMasterOnSubscribingAndOnEachSwitchAndMovesOnWhenASentinelGoes) {
  runBounded([&](asio::io_context& io) -> asio::awaitable<void> {
    FakeSentinel one(io), two(io);
    // No server is started in this test; the ports are mere labels that tell in `seen` where each
    // report came from.
    one.master = two.master = local(1111);
    std::vector<std::uint16_t> seen;
    auto watch = std::make_shared<cluster::SentinelWatch>(
        io.get_executor(), throughSentinels({one.address(), two.address()}),
        [&](const HostPort& m) { seen.push_back(m.port); });
    watch->Start();
    EXPECT_TRUE(co_await eventually([&] { return seen.size() == 1; }, 5s));

    // The fields are name, old host, old port, new host, new port. Were this one reported, 9999
    // would show up in `seen` and fail the final comparison.
    one.Publish("other 127.0.0.1 1 127.0.0.1 9999");  // another master's switch
    one.Publish("relay 127.0.0.1 1111 127.0.0.1 2222");
    EXPECT_TRUE(co_await eventually([&] { return seen.size() == 2; }, 5s));

    // The sentinel dies: the next one is watched, and asked at once.
    two.master = local(3333);
    // `two` now names 3333, a port no message has carried, so the third report can only come from
    // asking it.
    one.Stop();
    EXPECT_TRUE(co_await eventually([&] { return seen.size() == 3; }, 5s));
    two.Publish("relay 127.0.0.1 3333 127.0.0.1 4444");
    EXPECT_TRUE(co_await eventually([&] { return seen.size() == 4; }, 5s));
    EXPECT_EQ(seen, (std::vector<std::uint16_t>{1111, 2222, 3333, 4444}));
    // Closed while `seen` still exists, because the callback holds a reference to it.
    watch->Close();
  });
}

TEST(SentinelWatch, ASwitchMessageNamesTheNewMasterOfItsNameOnly) {
  struct Case {
    const char* payload;
    std::optional<HostPort> master;
  };
  // The name is matched whole, so "relayx" is not "relay". There must be exactly five fields, and
  // the port must be a plain number from 1 to 65535. The "::2" row shows that colons within a host
  // don't split it.
  const std::vector<Case> cases = {
      {"relay 10.0.0.1 6379 10.0.0.2 6380", HostPort{"10.0.0.2", 6380}},
      {"relay ::1 6379 ::2 6380", HostPort{"::2", 6380}},
      {"other 10.0.0.1 6379 10.0.0.2 6380", std::nullopt},
      {"relayx 10.0.0.1 6379 10.0.0.2 6380", std::nullopt},
      {"relay 10.0.0.1 6379 10.0.0.2", std::nullopt},
      {"relay 10.0.0.1 6379 10.0.0.2 6380 extra", std::nullopt},
      {"relay 10.0.0.1 6379 10.0.0.2 0", std::nullopt},
      {"relay 10.0.0.1 6379 10.0.0.2 65536", std::nullopt},
      {"relay 10.0.0.1 6379 10.0.0.2 80x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cluster::SwitchedMaster(c.payload, "relay"), c.master) << c.payload;
  }
}

}  // namespace
