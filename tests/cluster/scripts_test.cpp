// The registry's scripts against a real redis-server: each one that changes the registry or
// publishes does nothing once its deadline has passed (it sat in a socket buffer while its
// caller gave up), and does its work before it.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/redis_client.hpp"
#include "cluster/redis_subscriber.hpp"
#include "cluster/script_call.hpp"
#include "redis_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cluster::RedisErrc;
using cluster::detail::args;
using Kind = cluster::RedisReply::Kind;

// Every key with its serialized value: equal snapshots mean nothing changed.
asio::awaitable<std::map<std::string, std::string>> snapshot(cluster::RedisClient& client) {
  std::map<std::string, std::string> out;
  auto keys = co_await client.Command(args("KEYS", "*"));
  for (const auto& k : keys.reply.elements) {
    out[k.str] = (co_await client.Command(args("DUMP", k.str))).reply.str;
  }
  co_return out;
}

TEST(RegistryScripts, ACallPastItsDeadlineTakesNoEffectAndOneBeforeItDoes) {
  cluster_test::RedisServer redis;
  struct Case {
    const char* name;
    std::string_view body;
    std::vector<std::string> rest;  // after the deadline
  };
  // Two live nodes; u is registered on n2, v on n1.
  const std::vector<Case> cases = {
      {"register", cluster::scripts::kRegister, args("u", "n1", "add", "rep")},
      {"unregister", cluster::scripts::kUnregister, args("v", "n1", "1", "remove")},
      {"deliver", cluster::scripts::kDeliver, args("u", "n1", "delivery")},
      {"locate", cluster::scripts::kLocate, args("relay:inbox:n1", "fence", "n1", "u")},
      {"sweep", cluster::scripts::kSweep, args("relay:inbox:n1", "fence", "n1", "10000")},
      {"reap", cluster::scripts::kReap, args("n3")},
      {"rejoin", cluster::scripts::kRejoin, args("n1", "n4", "single", "v", "1")},
      {"announce", cluster::scripts::kAnnounce, args("n1", "v", "add", "u")},
      {"attach", cluster::scripts::kAttach, args("v", "n1", "add", "rep", "2", "u")},
      {"detach", cluster::scripts::kDetach, args("v", "n1", "remove")},
      {"leave", cluster::scripts::kLeave, args("n1", "v", "1", "remove")},
  };
  std::exception_ptr failure;
  asio::io_context io(1);
  // Named, so that the captures outlive the coroutine (a temporary lambda would not).
  auto body = [&]() -> asio::awaitable<void> {
    cluster::RedisOptions o;
    o.server = {"127.0.0.1", static_cast<std::uint16_t>(redis.port())};
    cluster::RedisClient client(io.get_executor(), o);
    EXPECT_FALSE(co_await client.Connect());
    std::vector<std::string> heard;
    cluster::RedisSubscriber sub(
        io.get_executor(), o, {"relay:inbox:n1", "relay:inbox:n2"},
        [&](std::string_view, std::string_view payload) { heard.emplace_back(payload); });
    EXPECT_FALSE(co_await sub.Connect());
    const std::vector<std::vector<std::string>> setUps = {
        args("SET", "relay:node:n1", "a"),
        args("SET", "relay:node:n2", "b"),
        args("SADD", "relay:nodes", "n1", "n2", "n3"),
        args("SET", "relay:user:u", "n2:3"),
        args("SADD", "relay:node:n2:users", "u"),
        args("SET", "relay:user:v", "n1:1"),
        args("SADD", "relay:node:n1:users", "v"),
        args("SET", "relay:stamp", "3")};
    auto time = co_await client.Command(args("TIME"));
    const long long now = std::stoll(time.reply.elements[0].str) * 1000;
    for (const auto& c : cases) {
      for (const bool inTime : {false, true}) {
        co_await client.Command(args("FLUSHALL"));
        for (const auto& setUp : setUps) co_await client.Command(setUp);
        heard.clear();
        const auto before = co_await snapshot(client);
        std::vector<std::string> rest = c.rest;
        rest.insert(rest.begin(), std::to_string(inTime ? now + 60000 : now - 1));
        auto r = co_await client.Command(cluster::detail::script(c.body, rest));
        // Whatever the script published comes before this mark.
        co_await client.Command(args("PUBLISH", "relay:inbox:n2", "mark"));
        for (int i = 0; i < 200 && (heard.empty() || heard.back() != "mark"); ++i) {
          asio::steady_timer t(io, 10ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        EXPECT_FALSE(heard.empty()) << c.name;
        if (heard.empty()) continue;
        EXPECT_EQ(heard.back(), "mark") << c.name;
        const bool changed = co_await snapshot(client) != before || heard.size() > 1;
        if (inTime) {
          EXPECT_FALSE(r.error) << c.name << ": " << r.reply.str;
          // Reaping n3 (no lease, no grace) and locating change or send something too.
          EXPECT_TRUE(changed) << c.name << " did nothing in time";
        } else {
          EXPECT_EQ(r.error, RedisErrc::kErrorReply) << c.name;
          EXPECT_TRUE(r.reply.str.starts_with("LATE")) << c.name << ": " << r.reply.str;
          EXPECT_FALSE(changed) << c.name << " took effect past its deadline";
        }
      }
    }
    sub.Close();
    client.Close();
  };
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.run_for(30s);
  if (failure) std::rethrow_exception(failure);
}

// Presence goes to the nodes holding friends of the user, and to those whose fetch found it,
// never to the others: each step's messages, by channel, in a table.
TEST(RegistryScripts, PresenceReachesOnlyTheNodesThatMayHoldTheUser) {
  cluster_test::RedisServer redis;
  const std::string far = "99999999999999";
  struct Step {
    const char* name;
    std::string_view body;
    std::vector<std::string> rest;   // after the deadline
    std::vector<std::string> heard;  // "<node>:<payload>", sorted
  };
  // n1, n2, n3 live, n4 dead; f on n2 and h on n4 are u's friends; g on n3 is not.
  const std::vector<Step> steps = {
      {"u registers on n1",
       cluster::scripts::kRegister,
       args("u", "n1", "add-u", "rep", "f", "h", "nobody", "u"),
       {"n2:add-u"}},
      {"g's fetch on n3 finds u",
       cluster::scripts::kLocate,
       args("relay:inbox:n3", "fence", "n3", "u", "f"),
       {"n3:fence"}},
      {"u leaves n1",
       cluster::scripts::kUnregister,
       args("u", "n1", "4", "rm-u"),
       {"n2:rm-u", "n3:rm-u"}},
      {"u registers on n1 again",
       cluster::scripts::kRegister,
       args("u", "n1", "add-u", "rep", "f", "g"),
       {"n2:add-u", "n3:add-u"}},
      {"u is announced again",
       cluster::scripts::kAnnounce,
       args("n1", "u", "again-u", "f"),
       {"n2:again-u"}},
      {"u leaves n1 again",
       cluster::scripts::kUnregister,
       args("u", "n1", "5", "rm-u"),
       {"n2:rm-u", "n3:rm-u"}},
      // The holders went with the registration: nobody hears of a departure twice.
      {"u's second call", cluster::scripts::kUnregister, args("u", "n1", "0", "rm-u"), {}},
      {"u registers on n1 a third time",
       cluster::scripts::kRegister,
       args("u", "n1", "add-u", "rep", "f", "g"),
       {"n2:add-u", "n3:add-u"}},
      // f is n2's: n1's leave neither takes it nor tells anyone of it; h's node is dead, so
      // the holders of h (none) would hear of its departure.
      {"n1 leaves, with u",
       cluster::scripts::kLeave,
       args("n1", "u", "6", "rm-u", "f", "1", "rm-f", "h", "3", "rm-h"),
       {"n2:rm-u", "n3:rm-u"}},
      {"n1's leave once more", cluster::scripts::kLeave, args("n1", "u", "6", "rm-u"), {}},
  };
  std::exception_ptr failure;
  asio::io_context io(1);
  // Named, so that the captures outlive the coroutine (a temporary lambda would not).
  auto body = [&]() -> asio::awaitable<void> {
    cluster::RedisOptions o;
    o.server = {"127.0.0.1", static_cast<std::uint16_t>(redis.port())};
    cluster::RedisClient client(io.get_executor(), o);
    EXPECT_FALSE(co_await client.Connect());
    std::vector<std::string> heard;
    cluster::RedisSubscriber sub(
        io.get_executor(), o, {"relay:inbox:n1", "relay:inbox:n2", "relay:inbox:n3"},
        [&](std::string_view channel, std::string_view payload) {
          heard.push_back(std::string(channel.substr(channel.rfind(':') + 1)) + ":" +
                          std::string(payload));
        });
    EXPECT_FALSE(co_await sub.Connect());
    for (const auto& setUp : std::vector<std::vector<std::string>>{
             args("SET", "relay:node:n1", "a"), args("SET", "relay:node:n2", "b"),
             args("SET", "relay:node:n3", "c"), args("SADD", "relay:nodes", "n1", "n2", "n3", "n4"),
             args("SET", "relay:user:f", "n2:1"), args("SET", "relay:user:g", "n3:2"),
             args("SET", "relay:user:h", "n4:3"), args("SET", "relay:stamp", "3")}) {
      co_await client.Command(setUp);
    }
    for (const auto& step : steps) {
      heard.clear();
      std::vector<std::string> rest = step.rest;
      rest.insert(rest.begin(), far);
      auto r = co_await client.Command(cluster::detail::script(step.body, rest));
      EXPECT_FALSE(r.error) << step.name << ": " << r.reply.str;
      // Whatever the step published comes before this mark.
      co_await client.Command(args("PUBLISH", "relay:inbox:n1", "mark"));
      for (int i = 0; i < 200 && (heard.empty() || heard.back() != "n1:mark"); ++i) {
        asio::steady_timer t(io, 10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_FALSE(heard.empty()) << step.name;
      if (!heard.empty()) heard.pop_back();
      // One publish per node; between nodes the set's order decides.
      std::sort(heard.begin(), heard.end());
      EXPECT_EQ(heard, step.heard) << step.name;
    }
    EXPECT_EQ((co_await client.Command(args("EXISTS", "relay:holders:u"))).reply.integer, 0);
    EXPECT_EQ((co_await client.Command(args("EXISTS", "relay:user:u"))).reply.integer, 0);
    EXPECT_EQ((co_await client.Command(args("GET", "relay:user:f"))).reply.str, "n2:1");
    sub.Close();
    client.Close();
  };
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.run_for(30s);
  if (failure) std::rethrow_exception(failure);
}

// A reply as text: integers and strings as they are, arrays joined with ",", nil as "nil".
std::string Text(const cluster::RedisReply& r) {
  switch (r.kind) {
    case Kind::kInteger:
      return std::to_string(r.integer);
    case Kind::kArray: {
      std::string out;
      for (const auto& e : r.elements) out += (out.empty() ? "" : ",") + Text(e);
      return out;
    }
    case Kind::kNil:
      return "nil";
    default:
      return r.str;
  }
}

// Several devices per user (limit 2): the first connection in the cluster is told to the
// friends' nodes, later ones are not; past the limit the oldest of the cluster goes, through
// `replaced` on another node or in the answer on the caller's; the last connection's end is
// told to the holders, one ending before it to nobody.
TEST(RegistryScripts, DevicesAreCountedAcrossNodesAndTheOldestGoesPastTheLimit) {
  cluster_test::RedisServer redis;
  const std::string far = "99999999999999";
  // `replaced` payload "rep" with its stamp appended: field 5, length 2, field 2 varint.
  auto rep = [](char stamp) { return std::string("rep\x2a\x02\x10", 6) + stamp; };
  struct Step {
    const char* name;
    std::string_view body;
    std::vector<std::string> rest;  // after the deadline
    std::string reply;
    std::vector<std::string> heard;  // "<node>:<payload>", sorted
    std::string entry;               // relay:user:u afterwards, as HGETALL lists it
  };
  const std::vector<Step> steps = {
      // n3's field is a dead node's: it neither counts nor stays.
      {"first on n1",
       cluster::scripts::kAttach,
       args("u", "n1", "add", "rep", "2", "f"),
       "11,1",
       {"n2:add"},
       "n1,11"},
      {"second on n2",
       cluster::scripts::kAttach,
       args("u", "n2", "add", "rep", "2", "f"),
       "12,0",
       {},
       "n1,11,n2,12"},
      {"third on n2 replaces n1's",
       cluster::scripts::kAttach,
       args("u", "n2", "add", "rep", "2", "f"),
       "13,0",
       {"n1:" + rep(11)},
       "n2,12 13"},
      {"fourth on n2 replaces its own",
       cluster::scripts::kAttach,
       args("u", "n2", "add", "rep", "2", "f"),
       "14,0,12",
       {},
       "n2,13 14"},
      {"one of two ends",
       cluster::scripts::kDetach,
       args("u", "n2", "rm", "13"),
       "held",
       {},
       "n2,14"},
      // n2 itself was told of u's arrival (f is there); n1 kept u in its lists when replaced.
      {"the last ends", cluster::scripts::kDetach, args("u", "n2", "rm"), "removed", {"n1:rm"}, ""},
  };
  std::exception_ptr failure;
  asio::io_context io(1);
  // Named, so that the captures outlive the coroutine (a temporary lambda would not).
  auto body = [&]() -> asio::awaitable<void> {
    cluster::RedisOptions o;
    o.server = {"127.0.0.1", static_cast<std::uint16_t>(redis.port())};
    cluster::RedisClient client(io.get_executor(), o);
    EXPECT_FALSE(co_await client.Connect());
    std::vector<std::string> heard;
    cluster::RedisSubscriber sub(
        io.get_executor(), o, {"relay:inbox:n1", "relay:inbox:n2", "relay:inbox:n3"},
        [&](std::string_view channel, std::string_view payload) {
          heard.push_back(std::string(channel.substr(channel.rfind(':') + 1)) + ":" +
                          std::string(payload));
        });
    EXPECT_FALSE(co_await sub.Connect());
    for (const auto& setUp : std::vector<std::vector<std::string>>{
             args("SET", "relay:node:n1", "a"), args("SET", "relay:node:n2", "b"),
             args("SADD", "relay:nodes", "n1", "n2", "n3"), args("HSET", "relay:user:f", "n2", "1"),
             args("HSET", "relay:user:u", "n3", "5"), args("SET", "relay:stamp", "10")}) {
      co_await client.Command(setUp);
    }
    for (const auto& step : steps) {
      heard.clear();
      std::vector<std::string> rest = step.rest;
      rest.insert(rest.begin(), far);
      auto r = co_await client.Command(cluster::detail::script(step.body, rest));
      EXPECT_FALSE(r.error) << step.name << ": " << r.reply.str;
      EXPECT_EQ(Text(r.reply), step.reply) << step.name;
      // Whatever the step published comes before this mark.
      co_await client.Command(args("PUBLISH", "relay:inbox:n3", "mark"));
      for (int i = 0; i < 200 && (heard.empty() || heard.back() != "n3:mark"); ++i) {
        asio::steady_timer t(io, 10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_FALSE(heard.empty()) << step.name;
      if (!heard.empty()) heard.pop_back();
      std::sort(heard.begin(), heard.end());
      EXPECT_EQ(heard, step.heard) << step.name;
      auto entry = co_await client.Command(args("HGETALL", "relay:user:u"));
      // Fields in sorted order, so that the hash's own order does not matter.
      std::vector<std::pair<std::string, std::string>> fields;
      for (std::size_t i = 0; i + 1 < entry.reply.elements.size(); i += 2) {
        fields.emplace_back(entry.reply.elements[i].str, entry.reply.elements[i + 1].str);
      }
      std::sort(fields.begin(), fields.end());
      std::string text;
      for (const auto& [n, v] : fields) text += (text.empty() ? "" : ",") + n + "," + v;
      EXPECT_EQ(text, step.entry) << step.name;
    }
    // The node sets follow the fields.
    EXPECT_EQ(Text((co_await client.Command(args("SISMEMBER", "relay:node:n1:users", "u"))).reply),
              "0");
    EXPECT_EQ(Text((co_await client.Command(args("EXISTS", "relay:holders:u"))).reply), "0");
    sub.Close();
    client.Close();
  };
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.run_for(30s);
  if (failure) std::rethrow_exception(failure);
}

// Several devices per user and a dead node: a user with a connection on a live node is no orphan
// of it and keeps that node's field through the reap; one only on the dead node is an orphan and
// its key goes.
TEST(RegistryScripts, ADeadNodesDevicesLeaveOnlyTheUsersItAloneHeld) {
  cluster_test::RedisServer redis;
  std::exception_ptr failure;
  asio::io_context io(1);
  // Named, so that the captures outlive the coroutine (a temporary lambda would not).
  auto body = [&]() -> asio::awaitable<void> {
    cluster::RedisOptions o;
    o.server = {"127.0.0.1", static_cast<std::uint16_t>(redis.port())};
    cluster::RedisClient client(io.get_executor(), o);
    EXPECT_FALSE(co_await client.Connect());
    for (const auto& setUp : std::vector<std::vector<std::string>>{
             args("SET", "relay:node:n1", "a"), args("SADD", "relay:nodes", "n1", "n3"),
             args("HSET", "relay:user:u", "n3", "5", "n1", "6"),
             args("HSET", "relay:user:w", "n3", "7 8"), args("SADD", "relay:holders:w", "n1"),
             args("SADD", "relay:node:n3:users", "u", "w")}) {
      co_await client.Command(setUp);
    }
    auto orphans = co_await client.Command(
        cluster::detail::script(cluster::scripts::kOrphans, args("n3", "0")));
    EXPECT_EQ(Text(orphans.reply), "0,w");
    auto reaped = co_await client.Command(
        cluster::detail::script(cluster::scripts::kReap, args("99999999999999", "n3")));
    EXPECT_EQ(Text(reaped.reply), "1");
    EXPECT_EQ(Text((co_await client.Command(args("HGETALL", "relay:user:u"))).reply), "n1,6");
    for (const char* gone : {"relay:user:w", "relay:holders:w", "relay:node:n3:users"}) {
      EXPECT_EQ(Text((co_await client.Command(args("EXISTS", gone))).reply), "0") << gone;
    }
    client.Close();
  };
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.run_for(30s);
  if (failure) std::rethrow_exception(failure);
}

TEST(RegistryScripts, KeysOfTheWrongKindReadAsAbsentAndAreWrittenOver) {
  cluster_test::RedisServer redis;
  std::exception_ptr failure;
  asio::io_context io(1);
  // Named, so that the captures outlive the coroutine (a temporary lambda would not).
  auto body = [&]() -> asio::awaitable<void> {
    cluster::RedisOptions o;
    o.server = {"127.0.0.1", static_cast<std::uint16_t>(redis.port())};
    cluster::RedisClient client(io.get_executor(), o);
    EXPECT_FALSE(co_await client.Connect());
    const std::string far = "99999999999999";
    const std::vector<std::vector<std::string>> setUps = {
        args("SET", "relay:node:n1", "a"), args("SADD", "relay:nodes", "n1"),
        args("RPUSH", "relay:user:u", "x"), args("SET", "relay:stamp", "garbage")};
    for (const auto& setUp : setUps) co_await client.Command(setUp);

    auto found = co_await client.Command(
        cluster::detail::script(cluster::scripts::kDeliver, args(far, "u", "n2", "d")));
    EXPECT_FALSE(found.error) << found.reply.str;
    EXPECT_EQ(found.reply.kind, Kind::kNil);

    auto reg = co_await client.Command(
        cluster::detail::script(cluster::scripts::kRegister, args(far, "u", "n1", "add", "rep")));
    EXPECT_FALSE(reg.error) << reg.reply.str;
    // Started again above every stamp a counter could have reached.
    EXPECT_GT(reg.reply.integer, 1'000'000'000'000'000LL);
    auto entry = co_await client.Command(args("GET", "relay:user:u"));
    EXPECT_EQ(entry.reply.str, "n1:" + std::to_string(reg.reply.integer));
    auto next = co_await client.Command(
        cluster::detail::script(cluster::scripts::kRegister, args(far, "w", "n1", "add", "rep")));
    EXPECT_EQ(next.reply.integer, reg.reply.integer + 1);
    client.Close();
  };
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.run_for(30s);
  if (failure) std::rethrow_exception(failure);
}

TEST(RegistryScripts, EachScriptsCachedNameIsTheOneRedisGivesIt) {
  cluster_test::RedisServer redis;
  std::exception_ptr failure;
  asio::io_context io(1);
  // Named, so that the captures outlive the coroutine (a temporary lambda would not).
  auto body = [&]() -> asio::awaitable<void> {
    cluster::RedisOptions o;
    o.server = {"127.0.0.1", static_cast<std::uint16_t>(redis.port())};
    cluster::RedisClient client(io.get_executor(), o);
    EXPECT_FALSE(co_await client.Connect());
    const std::vector<std::string_view> bodies = {
        cluster::scripts::kRegister, cluster::scripts::kUnregister, cluster::scripts::kDeliver,
        cluster::scripts::kLocate,   cluster::scripts::kSweep,      cluster::scripts::kOrphans,
        cluster::scripts::kReap,     cluster::scripts::kRejoin,     cluster::scripts::kAnnounce,
        cluster::scripts::kAttach,   cluster::scripts::kDetach,     cluster::scripts::kLeave};
    for (const auto b : bodies) {
      std::string text(cluster::scripts::kPrelude);
      text.append(b);
      auto loaded = co_await client.Command(args("SCRIPT", "LOAD", text));
      EXPECT_FALSE(loaded.error) << loaded.reply.str;
      EXPECT_EQ(cluster::scripts::Sha(b), loaded.reply.str);
    }
    // By that name the script runs as sent whole.
    co_await client.Command(args("SET", "relay:node:n2", "b"));
    co_await client.Command(args("SET", "relay:user:u", "n2:3"));
    auto found =
        co_await client.Command(args("EVALSHA", cluster::scripts::Sha(cluster::scripts::kDeliver),
                                     "0", "99999999999999", "u", "n1", "d"));
    EXPECT_FALSE(found.error) << found.reply.str;
    EXPECT_EQ(found.reply.str, "n2");
    client.Close();
  };
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.run_for(30s);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace
