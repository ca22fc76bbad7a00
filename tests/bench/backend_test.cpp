// The bench backend's server and ring graph, called as the relay calls them: its own call
// function over a fresh connection per call, from several threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Chat.pb.h"
#include "backend/h2_service.hpp"
#include "backend/ring_backend.hpp"
#include "bounded_run.hpp"
#include "ports.hpp"
#include "servegrpc/h2_unary.hpp"

namespace {

using bench_backend::Answer;
using bench_backend::H2Service;
using bench_backend::Ring;
using bench_backend::RingBackend;
using servegrpc::StatusCode;

constexpr const char* kLookup = "/CorvaneService/GetUserFollowingFollowers";
constexpr const char* kStore = "/CorvaneService/SendMessage";

// A service on a loopback port with `threads` threads, up for the test's duration.
struct Served {
  Served(int threads, bench_backend::Handler handler) : service(threads, std::move(handler)) {
    std::string error;
    for (int tries = 0; tries < 5 && port == 0; ++tries) {
      const int p = testing_support::UnusedPort();
      if (service.Listen(p, &error)) port = p;
    }
    if (port != 0) service.Start();
  }
  ~Served() { service.Stop(); }

  servegrpc::h2::Outcome Call(std::string_view path, const google::protobuf::MessageLite& req) {
    const boost::asio::ip::tcp::endpoint at(boost::asio::ip::address_v4::loopback(),
                                            static_cast<unsigned short>(port));
    return testing_support::RunCall(servegrpc::h2::UnaryCallAt(
        {at}, servegrpc::h2::ParseTarget("localhost:" + std::to_string(port)), path, req,
        std::chrono::seconds(10)));
  }

  H2Service service;
  int port = 0;
};

std::vector<std::vector<std::string>> Lists(const std::string& reply) {
  UsersIDsListResponse resp;
  EXPECT_TRUE(resp.ParseFromString(reply));
  std::vector<std::vector<std::string>> out;
  for (const auto& list : resp.useridslists()) {
    out.emplace_back(list.useridslist().begin(), list.useridslist().end());
  }
  return out;
}

UserID User(const std::string& id) {
  UserID u;
  u.set_userid(id);
  return u;
}

MessageRequest Message(std::string content) {
  MessageRequest m;
  m.set_sender("u1");
  m.set_receiver("u2");
  m.set_content(std::move(content));
  return m;
}

// The ring graph over the wire: neighbours on both sides, wrapped around the ring, and IDs
// outside it answered with two empty lists (still counted as lookups).
TEST(BenchBackend, LookupsFollowTheRing) {
  struct Case {
    const char* name;
    Ring ring;
    std::string user;
    std::vector<std::vector<std::string>> lists;
  };
  const Case cases[] = {
      {"middle", {100, 4, true}, "u5", {{"u5", "u6", "u7"}, {"u4", "u3"}}},
      {"wraps below zero", {100, 4, true}, "u0", {{"u0", "u1", "u2"}, {"u99", "u98"}}},
      {"wraps past the end", {100, 3, false}, "u99", {{"u0", "u1"}, {"u98"}}},
      {"no friends", {100, 0, true}, "u7", {{"u7"}, {}}},
      {"past the ring", {100, 4, true}, "u100", {{}, {}}},
      {"leading zero", {100, 4, true}, "u05", {{}, {}}},
      {"not a ring name", {100, 4, true}, "alice", {{}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RingBackend ring(c.ring);
    Served s(2, [&ring](std::string_view path, std::string_view m) { return ring.Call(path, m); });
    ASSERT_NE(s.port, 0);
    const auto out = s.Call(kLookup, User(c.user));
    ASSERT_TRUE(out.status.ok()) << out.status.error_message();
    EXPECT_EQ(Lists(out.reply), c.lists);
    EXPECT_EQ(ring.lookups(), 1u);
  }
}

// What the load generator and the bench scripts read back: "#stats" gives [[lookups], [stores]]
// and is not counted itself; a store answers "stored"; an unknown method or a request that does
// not parse fails the call with its gRPC code and counts nothing.
TEST(BenchBackend, StoresAndStatsAndFailures) {
  RingBackend ring({1000, 10, true});
  Served s(3, [&ring](std::string_view path, std::string_view m) { return ring.Call(path, m); });
  ASSERT_NE(s.port, 0);

  for (int i = 0; i < 3; ++i) {
    const auto out = s.Call(kStore, Message("hello " + std::to_string(i)));
    ASSERT_TRUE(out.status.ok()) << out.status.error_message();
    MessageResponse resp;
    ASSERT_TRUE(resp.ParseFromString(out.reply));
    EXPECT_EQ(resp.message(), "stored");
  }
  ASSERT_TRUE(s.Call(kLookup, User("u3")).status.ok());

  const auto unknown = s.Call("/CorvaneService/DeleteEverything", User("u3"));
  EXPECT_EQ(unknown.status.error_code(), StatusCode::UNIMPLEMENTED);
  // Bytes no message of the schema reads (a length past the end), straight to the handler.
  EXPECT_EQ(ring.Call(kStore, std::string_view("\x0a\x05"
                                               "ab",
                                               4))
                .grpc_status,
            13);
  EXPECT_EQ(ring.Call(kLookup, std::string_view("\x0a\x05"
                                                "ab",
                                                4))
                .grpc_status,
            13);

  const auto stats = s.Call(kLookup, User("#stats"));
  ASSERT_TRUE(stats.status.ok());
  EXPECT_EQ(Lists(stats.reply), (std::vector<std::vector<std::string>>{{"1"}, {"3"}}));
}

// Messages past HTTP/2's default 64 KiB windows, both ways, arrive whole; one past the request
// bound is refused without being kept.
TEST(BenchBackend, LargeMessagesBothWays) {
  std::atomic<std::size_t> seen{0};
  Served s(2, [&seen](std::string_view path, std::string_view m) {
    MessageRequest req;
    req.ParseFromArray(m.data(), static_cast<int>(m.size()));
    seen = req.content().size();
    MessageResponse resp;
    resp.set_message(path == kStore ? std::string(req.content().size() * 2, 'r') : "");
    return Answer{0, resp.SerializeAsString(), {}};
  });
  ASSERT_NE(s.port, 0);
  for (std::size_t size : {std::size_t{0}, std::size_t{70'000}, std::size_t{1'500'000}}) {
    SCOPED_TRACE(size);
    const auto out = s.Call(kStore, Message(std::string(size, 'c')));
    ASSERT_TRUE(out.status.ok()) << out.status.error_message();
    EXPECT_EQ(seen.load(), size);
    MessageResponse resp;
    ASSERT_TRUE(resp.ParseFromString(out.reply));
    EXPECT_EQ(resp.message(), std::string(size * 2, 'r'));
  }
  seen = 1;
  const auto big = s.Call(kStore, Message(std::string(4 * 1024 * 1024 + 1, 'c')));
  EXPECT_EQ(big.status.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(seen.load(), 1u);
}

// Several relays' worth of fresh connections at once, spread over the service's threads: every
// call answered, every store counted once.
TEST(BenchBackend, ConcurrentFreshConnections) {
  RingBackend ring({1000, 10, true});
  Served s(3, [&ring](std::string_view path, std::string_view m) { return ring.Call(path, m); });
  ASSERT_NE(s.port, 0);
  constexpr int kClients = 6, kCalls = 40;
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        const auto out =
            i % 2 ? s.Call(kStore, Message("m")) : s.Call(kLookup, User("u" + std::to_string(c)));
        if (!out.status.ok()) ++failed;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ring.stores(), static_cast<unsigned long long>(kClients * kCalls / 2));
  EXPECT_EQ(ring.lookups(), static_cast<unsigned long long>(kClients * kCalls / 2));
}

// A stale backend must never share the port: taking a port something listens on fails.
TEST(BenchBackend, RefusesAPortInUse) {
  Served first(2, [](std::string_view, std::string_view) { return Answer{}; });
  ASSERT_NE(first.port, 0);
  H2Service second(2, [](std::string_view, std::string_view) { return Answer{}; });
  std::string error;
  EXPECT_FALSE(second.Listen(first.port, &error));
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
}

}  // namespace
