// The Redis adapter against a real redis-server: commands and replies, order, connect
// failures, bounded waits, pub/sub, and Redis going away and coming back.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bounded_run.hpp"
#include "cluster/redis_client.hpp"
#include "cluster/redis_subscriber.hpp"
#include "ports.hpp"
#include "redis_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using cluster::RedisErrc;
using cluster::RedisReply;
using cluster_test::args;
using cluster_test::eventually;
using cluster_test::runBounded;
using cluster_test::sleepFor;
using Kind = cluster::RedisReply::Kind;

// The three bounds are tied to the waits in the tests: a stalled command gives up after 300 ms,
// well inside the 2 to 5 s the tests allow, and a 50 ms retry delay leaves room for several
// attempts in a 300 ms sleep.
cluster::RedisOptions optionsFor(int port) {
  cluster::RedisOptions o;
  o.server = {"127.0.0.1", static_cast<std::uint16_t>(port)};
  // Short bounds, so that the fault cases finish quickly.
  o.connectTimeout = 500ms;
  o.commandTimeout = 300ms;
  o.reconnectDelay = 50ms;
  return o;
}

// The state reports of one client or subscriber.
struct StateLog {
  std::vector<std::pair<bool, error_code>> changes;
  // The returned callback keeps a pointer to this log, so the log must stay at the same address
  // for as long as reports can arrive.
  cluster::RedisStateFn handler() {
    return [this](bool up, error_code why) { changes.emplace_back(up, why); };
  }
  // Counts the reports with up == false, so the sequence down, up, down gives 2.
  size_t downs() const {
    size_t n = 0;
    for (auto& c : changes) n += c.first ? 0 : 1;
    return n;
  }
  // False while nothing has been reported, so waiting on it means waiting for an actual up report.
  bool lastUp() const { return !changes.empty() && changes.back().first; }
};

// The integer and elements are left at zero and empty because the tests compare whole replies, not
// only the text.
RedisReply str(std::string s) { return {Kind::kString, std::move(s), 0, {}}; }

// The cases share one server and run in table order, so later ones rely on earlier ones: GET reads
// what SET stored under k, and LRANGE lists what RPUSH pushed. A default-constructed reply stands
// for nil, both for the missing key and for the Lua false inside the EVAL array.
TEST(RedisClient, CommandsGiveTheirReplies) {
  cluster_test::RedisServer redis;
  // The explicit length is needed because construction from a plain C string would stop at the
  // first NUL. Nine bytes are written out and the literal's own terminator is the tenth.
  const std::string binary("a\0b\r\n$3\r\n", 10);  // a NUL and protocol-looking bytes

  struct Case {
    std::vector<std::string> command;
    error_code error;
    RedisReply reply;
  };
  const std::vector<Case> cases = {
      {{"SET", "k", binary}, {}, {Kind::kStatus, "OK", 0, {}}},
      {{"GET", "k"}, {}, str(binary)},
      {{"GET", "missing"}, {}, {}},
      {{"INCR", "n"}, {}, {Kind::kInteger, "", 1, {}}},
      {{"RPUSH", "l", "x", ""}, {}, {Kind::kInteger, "", 2, {}}},
      {{"LRANGE", "l", "0", "-1"}, {}, {Kind::kArray, "", 0, {str("x"), str("")}}},
      {{"EVAL", "return {1, 'two', false}", "0"},
       {},
       {Kind::kArray, "", 0, {{Kind::kInteger, "", 1, {}}, str("two"), {}}}},
  };
  runBounded([&](asio::io_context& io) -> asio::awaitable<void> {
    cluster::RedisClient client(io.get_executor(), optionsFor(redis.port()));
    // Connect yields an error_code, which is false on success, so EXPECT_FALSE here means that the
    // connection was made.
    EXPECT_FALSE(co_await client.Connect());
    for (const auto& c : cases) {
      auto result = co_await client.Command(c.command);
      EXPECT_EQ(result.error, c.error) << c.command[0];
      EXPECT_EQ(result.reply, c.reply) << c.command[0];
    }

    // k still holds the string from the first case, so a list command on it makes Redis answer
    // with an error of its own.
    auto wrong = co_await client.Command(args("LPUSH", "k", "x"));
    EXPECT_EQ(wrong.error, RedisErrc::kErrorReply);
    EXPECT_EQ(wrong.reply.kind, Kind::kError);
    EXPECT_TRUE(wrong.reply.str.starts_with("WRONGTYPE")) << wrong.reply.str;
    EXPECT_TRUE(client.up());  // an error reply is an answer, not a fault
  });
}

// INCR returns the counter's new value, so each reply carries the position at which Redis ran its
// command. Collecting 1 to 500 in exactly that order shows that no reply was lost, repeated or
// handed over out of turn.
TEST(RedisClient, CommandsIssuedTogetherAreAnsweredInOrder) {
  cluster_test::RedisServer redis;
  runBounded([&](asio::io_context& io) -> asio::awaitable<void> {
    cluster::RedisClient client(io.get_executor(), optionsFor(redis.port()));
    EXPECT_FALSE(co_await client.Connect());
    constexpr int kCommands = 500;
    std::vector<long long> seen;
    for (int i = 0; i < kCommands; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto r = co_await client.Command(args("INCR", "counter"));
            // A failed command is recorded as -1, which INCR on a fresh counter cannot return. The
            // list still reaches its full length, and the comparison below then fails instead of
            // the wait running out.
            seen.push_back(r.error ? -1 : r.reply.integer);
          },
          asio::detached);
    }
    EXPECT_TRUE(co_await eventually([&] { return seen.size() == kCommands; }, 5s));
    std::vector<long long> expected;
    for (int i = 1; i <= kCommands; ++i) expected.push_back(i);
    EXPECT_EQ(seen, expected);
  });
}

TEST(RedisClient, ConnectFailsWithAClearReason) {
  // Something that accepts connections but never answers, like a stuck server.
  asio::io_context silentIo;
  // Nothing calls accept and silentIo is never run: the kernel completes the TCP handshake for a
  // listening socket by itself. A client therefore connects but gets no bytes back. Port 0 lets
  // the system choose a free port.
  asio::ip::tcp::acceptor silent(silentIo, {asio::ip::address_v4::loopback(), 0});
  const int silentPort = silent.local_endpoint().port();

  struct Case {
    const char* what;
    cluster::HostPort server;
    std::function<bool(error_code)> expected;
  };
  // The two cases separate a refusal, which the system reports at once, from silence, which only
  // the client's own connectTimeout can end.
  const std::vector<Case> cases = {
      {"nothing listens",
       {"127.0.0.1", static_cast<std::uint16_t>(testing_support::UnusedPort())},
       [](error_code ec) { return ec == boost::system::errc::connection_refused; }},
      {"accepts but never answers",
       {"127.0.0.1", static_cast<std::uint16_t>(silentPort)},
       [](error_code ec) { return ec == RedisErrc::kTimedOut; }},
  };
  for (const auto& c : cases) {
    runBounded([&](asio::io_context& io) -> asio::awaitable<void> {
      // Port 0 is only a filler, since the next line replaces the whole server address; the call
      // is made for its short time bounds.
      auto options = optionsFor(0);
      options.server = c.server;
      cluster::RedisClient client(io.get_executor(), options);
      error_code ec = co_await client.Connect();
      EXPECT_TRUE(c.expected(ec)) << c.what << ": " << ec.message();
      EXPECT_FALSE(client.up()) << c.what;
      auto r = co_await client.Command(args("PING"));
      EXPECT_EQ(r.error, RedisErrc::kNotConnected) << c.what;
      // A failed start is final: the owner stops (the relay exits 1), nothing retries.
      EXPECT_EQ(co_await client.Connect(), RedisErrc::kClosed) << c.what;
    });
  }
}

// Pausing stops the process but leaves its sockets open, so the client sees no disconnect and has
// only its own timer to notice the fault by. The test then follows the whole cycle: timeout, one
// down report, immediate failures while down, and an up report after the server resumes.
TEST(RedisClient, AStalledServerTimesCommandsOutAndIsRejoinedWhenItAnswers) {
  cluster_test::RedisServer redis;
  runBounded([&](asio::io_context& io) -> asio::awaitable<void> {
    cluster::RedisClient client(io.get_executor(), optionsFor(redis.port()));
    StateLog states;
    client.OnStateChange(states.handler());
    // Before the first Connect a command is refused at once and not queued. The later check for a
    // single down report also shows that this refusal is not reported as a state change.
    EXPECT_EQ((co_await client.Command(args("PING"))).error, RedisErrc::kNotConnected);
    EXPECT_FALSE(co_await client.Connect());

    redis.Pause();
    auto start = std::chrono::steady_clock::now();
    auto first = co_await client.Command(args("SET", "a", "1"));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(first.error, RedisErrc::kTimedOut);
    EXPECT_LT(waited, 3s);  // the bound holds (300 ms here), not Redis' silence
    // One command's timeout takes the whole connection down, and the report gives that timeout as
    // its reason.
    EXPECT_TRUE(co_await eventually([&] { return states.downs() == 1; }, 2s));
    if (!states.changes.empty()) {
      EXPECT_EQ(states.changes[0].second, RedisErrc::kTimedOut);
    }
    // While it is away a command fails at once instead of waiting.
    EXPECT_EQ((co_await client.Command(args("GET", "a"))).error, RedisErrc::kNotConnected);

    redis.Resume();
    EXPECT_TRUE(co_await eventually([&] { return states.lastUp(); }, 5s));
    // Only the error is checked, not the value: a SET that timed out may still have been carried
    // out by Redis, so either answer would be right.
    auto after = co_await client.Command(args("GET", "a"));
    EXPECT_FALSE(after.error);
    EXPECT_EQ(states.downs(), 1u);  // reported once however many retries it took
  });
}

TEST(RedisClient, CommandsWaitingWhenRedisDiesFailWithoutWaitingForTheirBound) {
  cluster_test::RedisServer redis;
  runBounded([&](asio::io_context& io) -> asio::awaitable<void> {
    auto options = optionsFor(redis.port());
    // Far above the 3 s allowed below, so the commands can finish in time only if the lost
    // connection ends them, not their own timeout.
    options.commandTimeout = 10s;
    cluster::RedisClient client(io.get_executor(), options);
    EXPECT_FALSE(co_await client.Connect());
    redis.Pause();  // so that the commands are still waiting when it dies
    std::vector<error_code> results;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            results.push_back((co_await client.Command(args("INCR", "n"))).error);
          },
          asio::detached);
    }
    // Gives the three coroutines time to issue their commands, so that they are pending and not
    // refused when the server is killed.
    co_await sleepFor(50ms);
    // SIGKILL ends even a stopped process, so no Resume is needed first.
    redis.Kill();
    EXPECT_TRUE(co_await eventually([&] { return results.size() == 3; }, 3s));
    // All three must give kConnectionLost. kNotConnected would mean that a command was issued too
    // late, and kTimedOut that it waited for its bound.
    EXPECT_EQ(results, std::vector<error_code>(3, RedisErrc::kConnectionLost));
  });
}

// Publishing alternates between two channels, even numbers to inbox:a and odd ones to inbox:b, so
// the comparison covers order across channels as well as within each.
TEST(RedisSubscriber, MessagesArriveInOrderWithTheirBytes) {
  cluster_test::RedisServer redis;
  runBounded([&](asio::io_context& io) -> asio::awaitable<void> {
    std::vector<std::pair<std::string, std::string>> got;
    cluster::RedisSubscriber sub(io.get_executor(), optionsFor(redis.port()),
                                 {"inbox:a", "inbox:b"},
                                 [&](std::string_view channel, std::string_view payload) {
                                   got.emplace_back(channel, payload);
                                 });
    cluster::RedisClient client(io.get_executor(), optionsFor(redis.port()));
    EXPECT_FALSE(co_await sub.Connect());
    EXPECT_FALSE(co_await client.Connect());

    std::vector<std::pair<std::string, std::string>> sent;
    for (int i = 0; i < 200; ++i) {
      std::string channel = i % 2 ? "inbox:b" : "inbox:a";
      // The length argument keeps the NUL, so message 7 is the digit 7 followed by a NUL, CR and
      // LF.
      std::string payload = std::to_string(i) + std::string("\0\r\n", 3);
      sent.emplace_back(channel, payload);
      asio::co_spawn(io, client.Command(args("PUBLISH", channel, payload)), asio::detached);
    }
    // PUBLISH returns the number of subscribers reached, so 0 shows that nobody listens on
    // inbox:c. Were the message delivered all the same, the comparison of got with sent would
    // fail.
    auto other = co_await client.Command(args("PUBLISH", "inbox:c", "not ours"));
    EXPECT_EQ(other.reply.integer, 0);
    // Waiting for at least the expected number, not exactly it, lets the comparison below show any
    // surplus message instead of the wait failing without detail.
    EXPECT_TRUE(co_await eventually([&] { return got.size() >= sent.size(); }, 5s));
    EXPECT_EQ(got, sent);
  });
}

TEST(RedisSubscriber, APausedSubscriberLeavesMessagesWithRedisUntilResumed) {
  cluster_test::RedisServer redis;
  runBounded([&](asio::io_context& io) -> asio::awaitable<void> {
    std::vector<std::string> got;
    cluster::RedisSubscriber sub(
        io.get_executor(), optionsFor(redis.port()), {"inbox"},
        [&](std::string_view, std::string_view payload) { got.emplace_back(payload); });
    cluster::RedisClient client(io.get_executor(), optionsFor(redis.port()));
    EXPECT_FALSE(co_await sub.Connect());
    EXPECT_FALSE(co_await client.Connect());

    sub.PauseReading();
    std::vector<std::string> sent;
    for (int i = 0; i < 100; ++i) {
      sent.push_back("m" + std::to_string(i));
      // Redis counts the subscriber as a receiver although it is not reading, so 1 shows that the
      // subscription stays in place during the pause.
      EXPECT_EQ((co_await client.Command(args("PUBLISH", "inbox", sent.back()))).reply.integer, 1);
    }
    // Time for messages to arrive wrongly; without it the empty check could pass simply because
    // nothing had been handled yet.
    co_await sleepFor(200ms);
    EXPECT_TRUE(got.empty()) << got.size() << " messages read while paused";
    EXPECT_TRUE(sub.up());

    sub.ResumeReading();
    EXPECT_TRUE(co_await eventually([&] { return got.size() >= sent.size(); }, 3s));
    EXPECT_EQ(got, sent);
  });
}

// Runs a subscriber and a client side by side through one outage, since each has its own
// connection and must report and recover by itself. Each log should end with exactly two entries,
// one down and one up; the first Connect adds none, which is why changes[0] is the down report.
TEST(RedisAdapter, RedisStoppedAndStartedAgainIsReportedAndRecovered) {
  cluster_test::RedisServer redis;
  runBounded([&](asio::io_context& io) -> asio::awaitable<void> {
    std::vector<std::string> got;
    cluster::RedisSubscriber sub(
        io.get_executor(), optionsFor(redis.port()), {"inbox"},
        [&](std::string_view, std::string_view payload) { got.emplace_back(payload); });
    cluster::RedisClient client(io.get_executor(), optionsFor(redis.port()));
    StateLog subStates, clientStates;
    sub.OnStateChange(subStates.handler());
    client.OnStateChange(clientStates.handler());
    EXPECT_FALSE(co_await sub.Connect());
    EXPECT_FALSE(co_await client.Connect());
    EXPECT_EQ((co_await client.Command(args("PUBLISH", "inbox", "before"))).reply.integer, 1);
    EXPECT_TRUE(co_await eventually([&] { return got.size() == 1; }, 2s));

    redis.Stop();
    EXPECT_TRUE(co_await eventually(
        [&] { return subStates.downs() == 1 && clientStates.downs() == 1; }, 3s));
    // Guards the indexing below: had the wait above failed, changes could be empty.
    if (subStates.downs() == 1 && clientStates.downs() == 1) {
      EXPECT_EQ(subStates.changes[0].second, RedisErrc::kConnectionLost);
      EXPECT_EQ(clientStates.changes[0].second, RedisErrc::kConnectionLost);
    }
    EXPECT_FALSE(client.up());
    EXPECT_FALSE(sub.up());
    EXPECT_EQ((co_await client.Command(args("PING"))).error, RedisErrc::kNotConnected);
    co_await sleepFor(300ms);  // several failed retries, none of them reported
    EXPECT_EQ(subStates.changes.size(), 1u);
    EXPECT_EQ(clientStates.changes.size(), 1u);

    // Start reuses the port chosen at construction, so the options held by the client and
    // subscriber still lead to the new process.
    EXPECT_TRUE(redis.Start());
    EXPECT_TRUE(
        co_await eventually([&] { return subStates.lastUp() && clientStates.lastUp(); }, 5s));
    // Subscribed again on the new connection: a message published now arrives.
    EXPECT_EQ((co_await client.Command(args("PUBLISH", "inbox", "after"))).reply.integer, 1);
    EXPECT_TRUE(co_await eventually([&] { return got.size() == 2; }, 2s));
    // Exactly two messages: the one from before the outage is not delivered again after the
    // reconnect.
    EXPECT_EQ(got, (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(subStates.changes.size(), 2u);
    EXPECT_EQ(clientStates.changes.size(), 2u);
  });
}

}  // namespace
