// Three shipped relays as one cluster: a real redis-server on a private port, the relays on
// 127.0.0.1, .2 and .3 (port 8001 each) and one fake backend on 5001. Users on different
// nodes chat and see each other come and go; a user moves; a node dies; Redis goes away and
// comes back. Skipped when 8001 or 5001 is taken.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_backend.hpp"
#include "frames.hpp"
#include "ports.hpp"
#include "redis_server.hpp"
#include "relay_process.hpp"
#include "stall_proxy.hpp"
#include "test_client.hpp"

namespace cluster_test {
namespace {

using endpoint_test::kText;
using endpoint_test::RawClient;
using testing_support::FakeBackend;
using testing_support::RelayProcess;
using Clock = std::chrono::steady_clock;

constexpr unsigned short kRelayPort = 8001;
constexpr int kBackendPort = 5001;
constexpr int kMetricsPort = 9464;  // on each relay's own address

std::string Chat(const std::string& from, const std::string& to, const std::string& content) {
  return R"({"sender":")" + from + R"(","recever":")" + to + R"(","content":")" + content + R"("})";
}

std::string List(const std::vector<std::string>& ids) {
  std::string out = R"({"onlineFriends":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ",\"" : "\"") + ids[i] + "\"";
  return out + "]}\n";
}

// Reads texts until one equals `want` or `bound` has passed; returns every text read.
std::vector<std::string> ReadUntil(RawClient& c, const std::string& want,
                                   std::chrono::milliseconds bound = std::chrono::seconds(8)) {
  std::vector<std::string> seen;
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    auto text = c.ReadText();
    if (!text) continue;  // a read time-out; the bound decides
    seen.push_back(*text);
    if (*text == want) break;
  }
  return seen;
}

bool Ends(const std::vector<std::string>& seen, const std::string& want) {
  return !seen.empty() && seen.back() == want;
}

bool Holds(const std::vector<std::string>& seen, const std::string& text) {
  return std::find(seen.begin(), seen.end(), text) != seen.end();
}

// What redis-cli (it ships with redis-server) prints for `command` to the server on `port`,
// without the last line end.
std::string RedisCli(int port, const std::string& command) {
  const std::string cmd = "redis-cli -p " + std::to_string(port) + " " + command;
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// What Redis on `port` holds under `key`; empty for a missing key.
std::string RedisGet(int port, const std::string& key) {
  return RedisCli(port, "GET '" + key + "'");
}

// The names in a presence list, or -1 for another text.
long Names(const std::string& text) {
  if (!text.starts_with(R"({"onlineFriends":[)")) return -1;
  return std::count(text.begin(), text.end(), '"') / 2 - 1;
}

// Reads texts until a presence list of `names` names comes or `bound` has passed.
bool ReadUntilNames(RawClient& c, long names,
                    std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    auto text = c.ReadText();
    if (text && Names(*text) == names) return true;
  }
  return false;
}

// How many scripts Redis on `port` has run since it started.
long EvalCalls(int port) {
  const std::string stats = RedisCli(port, "INFO commandstats");
  const std::string marker = "cmdstat_eval:calls=";
  const auto at = stats.find(marker);
  return at == std::string::npos ? 0 : std::stol(stats.substr(at + marker.size()));
}

std::string Join(const std::vector<std::string>& seen) {
  std::string out;
  for (const auto& s : seen) out += s;
  return out;
}

class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::PortIsFree(kRelayPort)) GTEST_SKIP() << "port 8001 is in use";
    backend_ = std::make_unique<FakeBackend>(kBackendPort);
    if (backend_->port() != kBackendPort) GTEST_SKIP() << "port 5001 is in use";
    redis_ = std::make_unique<RedisServer>();
    ASSERT_TRUE(redis_->running());
    // Everyone is everyone's friend, so that presence shows every registration.
    for (const char* u : {"alice", "bob", "carol", "dave"}) {
      std::vector<std::string> others;
      for (const char* f : {"alice", "bob", "carol", "dave"}) {
        if (std::string(f) != u) others.push_back(f);
      }
      backend_->SetFriends(u, {others});
    }
  }

  // A failed case shows what each relay logged.
  void TearDown() override {
    if (!HasFailure()) return;
    for (int n = 1; n <= 3; ++n) {
      if (!relays_[n - 1]) continue;
      relays_[n - 1]->Signal(SIGKILL);
      relays_[n - 1]->Wait();
      std::printf("--- node %d:\n%s\n", n, relays_[n - 1]->StderrUntil("\x01").c_str());
    }
  }

  // Relay `n` (1..3) on 127.0.0.n:8001, once it has joined and listens.
  RelayProcess& Node(int n) {
    auto& slot = relays_[n - 1];
    if (!slot) {
      const std::string redis =
          !redis_setting_.empty()
              ? redis_setting_
              : "127.0.0.1:" +
                    std::to_string(redis_ports_[n - 1] ? redis_ports_[n - 1] : redis_->port());
      RelayProcess::Env env{{"CLUSTER_REDIS", redis},
                            {"LISTEN_ADDR", Address(n) + ":8001"},
                            {"METRICS_ADDR", Address(n) + ":" + std::to_string(kMetricsPort)}};
      env.insert(env.end(), settings_.begin(), settings_.end());
      slot = std::make_unique<RelayProcess>(RELAY_BINARY, env);
      const std::string banner = slot->StdoutUntil("└");
      EXPECT_NE(banner.find("└"), std::string::npos) << slot->StderrUntil("\n");
    }
    return *slot;
  }

  static std::string Address(int n) { return "127.0.0." + std::to_string(n); }

  // What relay `n`'s operator port answers on `path`: status and body.
  std::pair<int, std::string> Operator(int n, const std::string& path) {
    RawClient c(Address(n), kMetricsPort);
    c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto a = c.ReadAnswer();
    return a ? std::pair{a->status, a->body} : std::pair{0, std::string()};
  }

  // The node ID that relay `n` joined under last.
  std::string NodeId(int n) {
    const std::string log = Node(n).StderrUntil("joined as ");
    for (const char* marker : {"re-joining as ", "joined as "}) {
      if (auto at = log.rfind(marker); at != std::string::npos) {
        const auto from = at + std::string(marker).size();
        return log.substr(from, log.find('\n', from) - from);
      }
    }
    return "";
  }

  // Until Redis (on `port`, by default the fixture's) names relay `n` as the place of `user`, a
  // bounded while.
  bool RegisteredOn(const std::string& user, int n, int port = 0) {
    const std::string node = NodeId(n) + ":";
    for (int i = 0; i < 200; ++i) {
      if (RedisGet(port ? port : redis_->port(), "relay:user:" + user).starts_with(node)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // `user` on node `n`, after its 101.
  std::unique_ptr<RawClient> Connect(int n, const std::string& user) {
    Node(n);
    auto c = std::make_unique<RawClient>(Address(n), kRelayPort);
    c->Send(endpoint_test::UpgradeRequest("/ws/" + user));
    auto a = c->ReadAnswer();
    EXPECT_TRUE(a && a->status == 101) << user << " on node " << n;
    return c;
  }

  // What the backend stored, once it holds at least `count` messages (the store comes after
  // the delivery) or a few seconds have passed.
  std::vector<std::string> Stored(std::size_t count = 0) const {
    const auto until = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      auto out = StoredNow();
      if (out.size() >= count || Clock::now() >= until) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // What one sender's relay stored, in its order: the relays of two senders store apart, so
  // only each sender's own messages have an order to check.
  static std::vector<std::string> From(const std::string& sender,
                                       const std::vector<std::string>& stored) {
    std::vector<std::string> out;
    for (const auto& s : stored) {
      if (s.starts_with(sender + ">")) out.push_back(s);
    }
    return out;
  }

  std::vector<std::string> StoredNow() const {
    std::vector<std::string> out;
    for (const auto& call : backend_->calls()) {
      if (call.method == "SendMessage") {
        out.push_back(call.message.sender() + ">" + call.message.receiver() + ":" +
                      call.message.content());
      }
    }
    return out;
  }

  std::unique_ptr<FakeBackend> backend_;
  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<RelayProcess> relays_[3];
  int redis_ports_[3] = {};     // where a relay reaches Redis, when not directly
  std::string redis_setting_;   // the relays' CLUSTER_REDIS instead, when set
  RelayProcess::Env settings_;  // more settings for every relay
};

TEST_F(Cluster, ChatAcrossNodesArrivesOnceInOrderAndIsStoredOnce) {
  auto alice = Connect(1, "alice");
  auto bob = Connect(2, "bob");
  ASSERT_TRUE(Ends(ReadUntil(*alice, List({"bob"})), List({"bob"})));
  ASSERT_TRUE(Ends(ReadUntil(*bob, List({"alice"})), List({"alice"})));
  backend_->ClearCalls();

  constexpr int kCount = 40;
  std::vector<std::string> sent;
  for (int i = 0; i < kCount; ++i) {
    sent.push_back(Chat("alice", "bob", "m" + std::to_string(i)));
    alice->SendFrame(kText, sent.back());
  }
  // The last one marks the end: a repeat or a reordering shows up before it.
  const std::string last = Chat("alice", "bob", "last");
  alice->SendFrame(kText, last);
  sent.push_back(last);
  std::vector<std::string> got = ReadUntil(*bob, last + "\n");
  std::vector<std::string> want;
  for (const auto& s : sent) want.push_back(s + "\n");
  EXPECT_EQ(got, want);

  // And back the other way, node 2 to node 1.
  const std::string reply = Chat("bob", "alice", "back");
  bob->SendFrame(kText, reply);
  EXPECT_EQ(alice->ReadText(), reply + "\n");

  // Redis forgets its cached scripts (as after a restart or a fail-over): the next delivery
  // still goes through.
  RedisCli(redis_->port(), "SCRIPT FLUSH");
  const std::string again = Chat("bob", "alice", "again");
  bob->SendFrame(kText, again);
  EXPECT_EQ(alice->ReadText(), again + "\n");

  // Not registered anywhere: not delivered, not stored.
  alice->SendFrame(kText, Chat("alice", "nobody", "lost"));
  const std::string log = Node(1).StderrUntil("Recever nobody not found ");
  EXPECT_NE(log.find("Recever nobody not found "), std::string::npos) << log;

  std::vector<std::string> stored;
  for (int i = 0; i < kCount; ++i) stored.push_back("alice>bob:m" + std::to_string(i));
  stored.push_back("alice>bob:last");
  // Bob's reply may be stored by node 2 before node 1 has stored alice's last message.
  const auto storedGot = Stored(stored.size() + 2);
  EXPECT_EQ(storedGot.size(), stored.size() + 2);
  EXPECT_EQ(From("alice", storedGot), stored);
  EXPECT_EQ(From("bob", storedGot),
            (std::vector<std::string>{"bob>alice:back", "bob>alice:again"}));
}

TEST_F(Cluster, FriendsOnOtherNodesSeeEachOtherComeAndGo) {
  auto alice = Connect(1, "alice");
  auto bob = Connect(2, "bob");
  // Bob's own list comes from the fetch task, alice's from bob's registration.
  EXPECT_TRUE(Ends(ReadUntil(*bob, List({"alice"})), List({"alice"})));
  EXPECT_TRUE(Ends(ReadUntil(*alice, List({"bob"})), List({"bob"})));

  auto carol = Connect(3, "carol");
  const auto carolSaw = ReadUntil(*carol, List({"alice", "bob"}));
  // Fetched in friend-list order: alice, bob (dave is offline).
  EXPECT_TRUE(Ends(carolSaw, List({"alice", "bob"}))) << Join(carolSaw);
  EXPECT_TRUE(Ends(ReadUntil(*alice, List({"bob", "carol"})), List({"bob", "carol"})));
  EXPECT_TRUE(Ends(ReadUntil(*bob, List({"alice", "carol"})), List({"alice", "carol"})));

  bob->Close();
  const auto aliceSaw = ReadUntil(*alice, List({"carol"}));
  EXPECT_EQ(aliceSaw, std::vector<std::string>{List({"carol"})});
  const auto carolLater = ReadUntil(*carol, List({"alice"}));
  EXPECT_EQ(carolLater, std::vector<std::string>{List({"alice"})});
}

// Presence goes only to the relays holding friends of the user: node 3, whose only user is no
// friend of alice's or bob's, hears nothing of them coming and going.
TEST_F(Cluster, ARelayHoldingNoFriendOfAUserHearsNothingOfItsPresence) {
  backend_->SetFriends("alice", {{"bob"}});
  backend_->SetFriends("bob", {{"alice"}});
  backend_->SetFriends("carol", {{"dave"}});
  auto carol = Connect(3, "carol");
  const std::string inbox = "relay:inbox:" + NodeId(3);
  // What node 3's channel carries, read beside node 3 by a subscriber of the test's own.
  std::vector<std::string> heard;
  std::mutex mu;
  // Joined when it leaves scope, also on a failed assertion (redis-cli's own bound ends it).
  std::jthread reader([&] {
    const std::string cmd =
        "timeout 20 redis-cli -p " + std::to_string(redis_->port()) + " SUBSCRIBE " + inbox;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) {
      std::lock_guard<std::mutex> lock(mu);
      heard.emplace_back(buf);
      if (heard.back().starts_with("end of test")) break;
    }
    ::pclose(p);
  });
  const std::string numsub =
      "redis-cli -p " + std::to_string(redis_->port()) + " PUBSUB NUMSUB " + inbox;
  for (int i = 0; i < 300; ++i) {
    std::string out;
    if (FILE* p = ::popen(numsub.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    if (out.find("\n2") != std::string::npos) break;  // node 3 and the test's subscriber
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto alice = Connect(1, "alice");
  auto bob = Connect(2, "bob");
  ASSERT_TRUE(Ends(ReadUntil(*alice, List({"bob"})), List({"bob"})));
  ASSERT_TRUE(Ends(ReadUntil(*bob, List({"alice"})), List({"alice"})));
  bob->Close();
  ASSERT_TRUE(Ends(ReadUntil(*alice, List({})), List({})));
  alice->Close();
  // Both have left Redis by now, their departures published.
  for (int i = 0; i < 200 && !RedisGet(redis_->port(), "relay:user:alice").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(std::system(("redis-cli -p " + std::to_string(redis_->port()) + " PUBLISH " + inbox +
                         " 'end of test' >/dev/null")
                            .c_str()),
            0);
  reader.join();
  // Node 3's own fences pass by too; nothing names alice or bob.
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_FALSE(heard.empty());
  EXPECT_TRUE(heard.back().starts_with("end of test")) << Join(heard);
  for (const auto& line : heard) {
    EXPECT_EQ(line.find("alice"), std::string::npos) << Join(heard);
    EXPECT_EQ(line.find("bob"), std::string::npos) << Join(heard);
  }
}

TEST_F(Cluster, AUserMovingToAnotherNodeStaysOnlineAndGetsItsMessagesThere) {
  auto alice = Connect(1, "alice");
  auto bobOld = Connect(2, "bob");
  ASSERT_TRUE(Ends(ReadUntil(*alice, List({"bob"})), List({"bob"})));
  ASSERT_TRUE(Ends(ReadUntil(*bobOld, List({"alice"})), List({"alice"})));

  auto bobNew = Connect(3, "bob");
  EXPECT_TRUE(Ends(ReadUntil(*bobNew, List({"alice"})), List({"alice"})));
  const std::string hello = Chat("alice", "bob", "where are you");
  alice->SendFrame(kText, hello);
  EXPECT_EQ(bobNew->ReadText(), hello + "\n");

  // The replaced session ends: bob stays online for alice.
  bobOld->Close();
  const std::string ended = Node(2).StderrUntil("WebSocket error for user bob");
  EXPECT_NE(ended.find("WebSocket error for user bob"), std::string::npos) << ended;
  const std::string again = Chat("alice", "bob", "still there");
  alice->SendFrame(kText, again);
  EXPECT_EQ(bobNew->ReadText(), again + "\n");
  const std::string answer = Chat("bob", "alice", "yes");
  bobNew->SendFrame(kText, answer);
  // Had the old session's end taken bob out, alice's [] would come before this.
  EXPECT_EQ(alice->ReadText(), answer + "\n");

  bobNew->Close();
  EXPECT_EQ(alice->ReadText(), List({}));
  // Bob's answer is stored by his relay, maybe before alice's relay has stored her message.
  const auto stored = Stored(3);
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_EQ(From("alice", stored),
            (std::vector<std::string>{"alice>bob:where are you", "alice>bob:still there"}));
  EXPECT_EQ(From("bob", stored), std::vector<std::string>{"bob>alice:yes"});
}

TEST_F(Cluster, AUserWhoRegistersElsewhereBeforeItsOldConnectionEndsStaysOnline) {
  auto alice = Connect(1, "alice");
  auto bob = Connect(2, "bob");
  ASSERT_TRUE(Ends(ReadUntil(*alice, List({"bob"})), List({"bob"})));
  // A page reload, back and forth between nodes 2 and 3: the new connection is registered
  // before the old one closes.
  for (int round = 0; round < 6; ++round) {
    const int next = round % 2 == 0 ? 3 : 2;
    auto fresh = Connect(next, "bob");
    ASSERT_TRUE(RegisteredOn("bob", next)) << "round " << round;
    bob->Close();
    bob = std::move(fresh);
    const std::string hello = Chat("alice", "bob", "round " + std::to_string(round));
    alice->SendFrame(kText, hello);
    const auto got = ReadUntil(*bob, hello + "\n");
    EXPECT_TRUE(Ends(got, hello + "\n")) << "round " << round << ": " << Join(got);
  }
  // Alice never saw bob leave: her list changes nothing, so she is sent nothing.
  const auto aliceSaw = ReadUntil(*alice, List({}), std::chrono::seconds(2));
  EXPECT_FALSE(Holds(aliceSaw, List({}))) << Join(aliceSaw);
  const std::string log = Node(1).StderrUntil("to bob : round 5");
  EXPECT_EQ(log.find("Recever bob not found"), std::string::npos) << log;
}

// The old connection ends while the new relay still looks the user's friends up for its
// registration: the registration is claimed before that lookup, so the old relay finds it held.
TEST_F(Cluster, AUserWhoseOldConnectionEndsWhileItsNewOneLooksUpItsFriendsStaysOnline) {
  std::mutex mu;
  std::condition_variable cv;
  bool holdBob = false;
  int bobHeld = 0;
  backend_->SetFriendsHandler([&](const UserID& user, UsersIDsListResponse* resp) {
    {
      std::unique_lock<std::mutex> lock(mu);
      if (user.userid() == "bob" && holdBob) {
        ++bobHeld;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return !holdBob; });
      }
    }
    auto* list = resp->add_useridslists();
    for (const char* f : {"alice", "bob", "carol", "dave"}) {
      if (user.userid() != f) list->add_useridslist(f);
    }
    return servegrpc::Status::OK;
  });
  auto alice = Connect(1, "alice");
  auto bob = Connect(2, "bob");
  ASSERT_TRUE(Ends(ReadUntil(*alice, List({"bob"})), List({"bob"})));
  // Node 2's two lookups of bob (its registration's and its fetch's) are answered first.
  auto lookupsOf = [&](const std::string& user) {
    std::size_t n = 0;
    for (const auto& call : backend_->calls()) n += call.userid == user;
    return n;
  };
  for (int i = 0; i < 500 && lookupsOf("bob") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(lookupsOf("bob"), 2u);

  {
    std::lock_guard<std::mutex> lock(mu);
    holdBob = true;
  }
  auto fresh = Connect(3, "bob");
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return bobHeld > 0; }));
  }
  bob->Close();
  const auto aliceSawMeanwhile = ReadUntil(*alice, List({}), std::chrono::seconds(2));
  {
    std::lock_guard<std::mutex> lock(mu);
    holdBob = false;
  }
  cv.notify_all();
  EXPECT_FALSE(Holds(aliceSawMeanwhile, List({}))) << Join(aliceSawMeanwhile);

  // Registered on node 3 throughout: alice's message reaches it, and she never saw bob leave.
  ASSERT_TRUE(RegisteredOn("bob", 3));
  const std::string hello = Chat("alice", "bob", "still here");
  alice->SendFrame(kText, hello);
  const auto got = ReadUntil(*fresh, hello + "\n");
  EXPECT_TRUE(Ends(got, hello + "\n")) << Join(got);
  const auto aliceSaw = ReadUntil(*alice, List({}), std::chrono::seconds(1));
  EXPECT_FALSE(Holds(aliceSaw, List({}))) << Join(aliceSaw);
}

TEST_F(Cluster, AMessageGivenUpOnWhileRedisIsPausedIsStoredAndNeverDeliveredLate) {
  auto alice = Connect(1, "alice");
  auto bob = Connect(2, "bob");
  ASSERT_TRUE(Ends(ReadUntil(*alice, List({"bob"})), List({"bob"})));
  ASSERT_TRUE(Ends(ReadUntil(*bob, List({"alice"})), List({"alice"})));
  backend_->ClearCalls();

  // Redis holds the delivery's script unanswered past node 1's 1 s bound, then runs it: well
  // within node 2's lease, so that it would still reach bob.
  redis_->Pause();
  const std::string held = Chat("alice", "bob", "held up");
  alice->SendFrame(kText, held);
  const std::string lost = Node(1).StderrUntil("cluster: lost Redis");
  EXPECT_NE(lost.find("cluster: lost Redis"), std::string::npos) << lost;
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  redis_->Resume();
  // Node 2 may have kept Redis throughout (its heartbeat answered within the bound).
  const std::string log = Node(1).StderrUntil("cluster: Redis is back, re-joining as");
  EXPECT_NE(log.find("cluster: Redis is back, re-joining as"), std::string::npos) << log;
  ASSERT_TRUE(RegisteredOn("bob", 2));
  // It may have reached bob as far as node 1 knows: stored, not "not found".
  const std::string back = Node(1).StderrUntil("re-joining as");
  EXPECT_EQ(back.find("Recever bob not found"), std::string::npos) << back;
  const auto stored = Stored(1);
  EXPECT_TRUE(Holds(stored, "alice>bob:held up")) << Join(stored);
  const std::string after = Chat("alice", "bob", "after");
  std::vector<std::string> bobSaw;
  for (int i = 0; i < 50 && !Holds(bobSaw, after + "\n"); ++i) {
    alice->SendFrame(kText, after);
    const auto got = ReadUntil(*bob, after + "\n", std::chrono::milliseconds(200));
    bobSaw.insert(bobSaw.end(), got.begin(), got.end());
  }
  EXPECT_TRUE(Holds(bobSaw, after + "\n")) << Join(bobSaw);
  EXPECT_FALSE(Holds(bobSaw, held + "\n")) << Join(bobSaw);
}

TEST_F(Cluster, AnOversizedMessageInANodesChannelIsDroppedUnreadAndTheNodeGoesOn) {
  auto alice = Connect(1, "alice");
  auto bob = Connect(2, "bob");
  ASSERT_TRUE(Ends(ReadUntil(*alice, List({"bob"})), List({"bob"})));
  ASSERT_TRUE(Ends(ReadUntil(*bob, List({"alice"})), List({"alice"})));
  // 5 MB into node 2's channel, from outside the cluster.
  const std::string publish = "head -c 5000000 /dev/zero | tr '\\0' a | redis-cli -p " +
                              std::to_string(redis_->port()) +
                              " -x PUBLISH relay:inbox:" + NodeId(2) + " >/dev/null";
  ASSERT_EQ(std::system(publish.c_str()), 0);
  const std::string log = Node(2).StderrUntil("too big (");
  EXPECT_NE(log.find("cluster: bad message from Redis: too big (5000000 bytes)"), std::string::npos)
      << log;
  const std::string hello = Chat("alice", "bob", "still here");
  alice->SendFrame(kText, hello);
  EXPECT_EQ(bob->ReadText(), hello + "\n");
}

TEST_F(Cluster, ARegistrationThatRedisRefusedIsMadeAgainOnceRedisTakesIt) {
  auto alice = Connect(1, "alice");
  auto bob = Connect(2, "bob");
  ASSERT_TRUE(Ends(ReadUntil(*alice, List({"bob"})), List({"bob"})));
  Node(3);
  // A full Redis refuses every script that may write; briefly, well within the lease.
  const std::string cli = "redis-cli -p " + std::to_string(redis_->port());
  ASSERT_EQ(std::system((cli + " CONFIG SET maxmemory-policy noeviction >/dev/null && " + cli +
                         " CONFIG SET maxmemory 1 >/dev/null")
                            .c_str()),
            0);
  auto carol = Connect(3, "carol");
  const std::string refused = Node(3).StderrUntil("cluster: Redis refused a call: OOM");
  EXPECT_NE(refused.find("cluster: Redis refused a call: OOM"), std::string::npos) << refused;
  // Her own list still finds her friends on the other nodes.
  const auto carolSaw = ReadUntil(*carol, List({"alice", "bob"}));
  EXPECT_TRUE(Ends(carolSaw, List({"alice", "bob"}))) << Join(carolSaw);
  ASSERT_EQ(std::system((cli + " CONFIG SET maxmemory 0 >/dev/null").c_str()), 0);
  // Registered at the next heartbeat: alice hears of carol, and messages reach her.
  const auto aliceSaw = ReadUntil(*alice, List({"bob", "carol"}), std::chrono::seconds(5));
  EXPECT_TRUE(Ends(aliceSaw, List({"bob", "carol"}))) << Join(aliceSaw);
  EXPECT_TRUE(RegisteredOn("carol", 3));
}

TEST_F(Cluster, ARegistrationGivenUpOnInAPartitionDoesNotOverwriteANewerOneWhenItHeals) {
  // Node 1 reaches Redis through a link that can be cut and healed.
  StallProxy link(redis_->port());
  redis_ports_[0] = link.port();
  auto alice = Connect(3, "alice");
  Node(1);
  Node(2);

  link.Stall();
  auto bobCut = Connect(1, "bob");  // its registration waits in the cut link
  const std::string lost = Node(1).StderrUntil("cluster: lost Redis");
  EXPECT_NE(lost.find("cluster: lost Redis"), std::string::npos) << lost;
  auto bob = Connect(2, "bob");
  ASSERT_TRUE(RegisteredOn("bob", 2));
  EXPECT_TRUE(Ends(ReadUntil(*alice, List({"bob"})), List({"bob"})));

  // The partition heals well within node 1's lease: its old registration reaches Redis now.
  link.Heal();
  const std::string back = Node(1).StderrUntil("cluster: Redis is back, re-joining as");
  EXPECT_NE(back.find("cluster: Redis is back, re-joining as"), std::string::npos) << back;
  EXPECT_TRUE(RegisteredOn("bob", 2)) << RedisGet(redis_->port(), "relay:user:bob");
  const std::string hello = Chat("alice", "bob", "which one");
  alice->SendFrame(kText, hello);
  const auto got = ReadUntil(*bob, hello + "\n");
  EXPECT_TRUE(Ends(got, hello + "\n")) << Join(got);
}

// A drain in cluster mode takes its relay's registrations out of Redis a batch per call, not a
// call per session under the lock: every session ends with the drain's close, the relay exits
// 0, and the friends on the other relay see every one of its users leave.
TEST_F(Cluster, ADrainTakesItsUsersOutOfRedisInBatchesAndFriendsElsewhereSeeEachLeave) {
  constexpr int kUsers = 2000;
  constexpr int kWatchers = 40;  // on node 2, each a friend of 50 of node 1's users
  auto user = [](int i) { return "d" + std::to_string(i); };
  auto watcher = [](int j) { return "w" + std::to_string(j); };
  for (int j = 0; j < kWatchers; ++j) {
    std::vector<std::string> friends;
    for (int i = j; i < kUsers; i += kWatchers) friends.push_back(user(i));
    backend_->SetFriends(watcher(j), {friends});
  }
  for (int i = 0; i < kUsers; ++i) backend_->SetFriends(user(i), {{watcher(i % kWatchers)}});
  std::vector<std::unique_ptr<RawClient>> watchers, users;
  for (int j = 0; j < kWatchers; ++j) watchers.push_back(Connect(2, watcher(j)));
  for (int i = 0; i < kUsers; ++i) users.push_back(Connect(1, user(i)));
  for (int j = 0; j < kWatchers; ++j) {
    ASSERT_TRUE(ReadUntilNames(*watchers[j], kUsers / kWatchers)) << watcher(j);
  }
  const std::string mine = "relay:node:" + NodeId(1) + ":users";
  ASSERT_EQ(RedisCli(redis_->port(), "SCARD " + mine), std::to_string(kUsers));

  const long evalsBefore = EvalCalls(redis_->port());
  Node(1).Signal(SIGTERM);
  for (int i = 0; i < kUsers; ++i) {
    std::optional<endpoint_test::Frame> f;
    do {
      f = users[i]->ReadFrame();
    } while (f && f->opcode != endpoint_test::kClose);
    ASSERT_TRUE(f) << user(i);
    EXPECT_EQ(f->payload.substr(0, 2), std::string("\x03\xe9", 2)) << user(i) << ": 1001";
    users[i]->SendFrame(endpoint_test::kClose, f->payload.substr(0, 2));
  }
  // 0: every session ended within the drain's bound and nothing was cut.
  EXPECT_EQ(Node(1).Wait(std::chrono::seconds(15)), 0);
  const long evals = EvalCalls(redis_->port()) - evalsBefore;
  for (int j = 0; j < kWatchers; ++j) {
    EXPECT_TRUE(ReadUntilNames(*watchers[j], 0)) << watcher(j) << " still sees some of them";
  }
  EXPECT_EQ(RedisCli(redis_->port(), "SCARD " + mine), "0");
  // A call per session would be 2,000; the heartbeats and sweeps of both relays add a few.
  EXPECT_LT(evals, kUsers / 10) << "scripts run in Redis during the drain";
}

TEST_F(Cluster, UsersOfAKilledNodeLeaveTheirFriendsListsWithinTheLease) {
  auto alice = Connect(1, "alice");
  auto bob = Connect(2, "bob");
  ASSERT_TRUE(Ends(ReadUntil(*alice, List({"bob"})), List({"bob"})));
  auto carol = Connect(3, "carol");
  ASSERT_TRUE(Ends(ReadUntil(*alice, List({"bob", "carol"})), List({"bob", "carol"})));
  ASSERT_TRUE(Ends(ReadUntil(*carol, List({"alice", "bob"})), List({"alice", "bob"})));

  // Bad entries of dead nodes that a sweep cannot read (their users keys of another type): many,
  // so that the sweep meets one before node 2 whatever the set's order.
  for (int i = 0; i < 16; ++i) {
    const std::string bad = "bad" + std::to_string(i);
    const std::string port = std::to_string(redis_->port());
    ASSERT_EQ(
        std::system(("redis-cli -p " + port + " SADD relay:nodes " + bad + " >/dev/null && " +
                     "redis-cli -p " + port + " SET relay:node:" + bad + ":users x >/dev/null")
                        .c_str()),
        0);
  }

  const auto killed = Clock::now();
  Node(2).Signal(SIGKILL);
  // Lease 5 s, heartbeat 1 s: gone within about 6 s.
  const auto aliceSaw = ReadUntil(*alice, List({"carol"}), std::chrono::seconds(10));
  EXPECT_EQ(aliceSaw, std::vector<std::string>{List({"carol"})});
  const auto carolSaw = ReadUntil(*carol, List({"alice"}), std::chrono::seconds(10));
  EXPECT_TRUE(Ends(carolSaw, List({"alice"}))) << Join(carolSaw);
  std::printf("bob left alice's list %.1f s after the kill\n",
              std::chrono::duration<double>(Clock::now() - killed).count());

  backend_->ClearCalls();
  alice->SendFrame(kText, Chat("alice", "bob", "are you there"));
  const std::string log = Node(1).StderrUntil("Recever bob not found ");
  EXPECT_NE(log.find("Recever bob not found "), std::string::npos) << log;
  alice->SendFrame(kText, Chat("alice", "carol", "you are"));
  EXPECT_EQ(carol->ReadText(), Chat("alice", "carol", "you are") + "\n");
  EXPECT_EQ(Stored(1), std::vector<std::string>{"alice>carol:you are"});
  // Each bad entry is told once per relay, not at every sweep.
  const std::string swept = Node(1).StderrUntil("alice to carol : you are");
  std::size_t told = 0;
  for (auto at = swept.find("cannot sweep node bad0:"); at != std::string::npos;
       at = swept.find("cannot sweep node bad0:", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 1u) << swept;
}

TEST_F(Cluster, WithoutRedisEachNodeServesAloneAndRejoinsWhenItIsBack) {
  auto alice = Connect(1, "alice");
  auto bob = Connect(2, "bob");
  ASSERT_TRUE(Ends(ReadUntil(*alice, List({"bob"})), List({"bob"})));
  ASSERT_TRUE(Ends(ReadUntil(*bob, List({"alice"})), List({"alice"})));
  EXPECT_EQ(Operator(1, "/healthz"), std::pair(200, std::string("ok\n")));
  EXPECT_NE(Operator(1, "/metrics").second.find("relay_cluster_joined 1\n"), std::string::npos);

  redis_->Stop();
  for (int n : {1, 2}) {
    const std::string log = Node(n).StderrUntil("cluster: lost Redis");
    EXPECT_NE(log.find("cluster: lost Redis"), std::string::npos) << log;
  }
  // Serving alone: still up, and saying so.
  EXPECT_EQ(Operator(1, "/healthz"), std::pair(200, std::string("degraded\n")));
  EXPECT_NE(Operator(1, "/metrics").second.find("relay_cluster_joined 0\n"), std::string::npos);
  // After a lease alone, remote friends leave the lists; local users still chat.
  EXPECT_TRUE(Ends(ReadUntil(*alice, List({}), std::chrono::seconds(10)), List({})));
  EXPECT_TRUE(Ends(ReadUntil(*bob, List({}), std::chrono::seconds(10)), List({})));
  auto dave = Connect(1, "dave");
  EXPECT_TRUE(Ends(ReadUntil(*alice, List({"dave"})), List({"dave"})));
  EXPECT_TRUE(Ends(ReadUntil(*dave, List({"alice"})), List({"alice"})));
  backend_->ClearCalls();
  alice->SendFrame(kText, Chat("alice", "dave", "local"));
  EXPECT_EQ(dave->ReadText(), Chat("alice", "dave", "local") + "\n");
  alice->SendFrame(kText, Chat("alice", "bob", "far"));
  const std::string missing = Node(1).StderrUntil("Recever bob not found ");
  EXPECT_NE(missing.find("Recever bob not found "), std::string::npos) << missing;

  // Redis comes back empty: every node re-joins and the lists are rebuilt.
  ASSERT_TRUE(redis_->Start());
  for (int n : {1, 2}) {
    const std::string log = Node(n).StderrUntil("cluster: Redis is back, re-joining as");
    EXPECT_NE(log.find("cluster: Redis is back, re-joining as"), std::string::npos) << log;
  }
  const auto aliceSaw = ReadUntil(*alice, List({"dave", "bob"}), std::chrono::seconds(10));
  EXPECT_TRUE(Ends(aliceSaw, List({"dave", "bob"}))) << Join(aliceSaw);
  const auto bobSaw = ReadUntil(*bob, List({"alice", "dave"}), std::chrono::seconds(10));
  EXPECT_TRUE(Ends(bobSaw, List({"alice", "dave"})) || Ends(bobSaw, List({"dave", "alice"})))
      << Join(bobSaw);
  alice->SendFrame(kText, Chat("alice", "bob", "back"));
  EXPECT_EQ(bob->ReadText(), Chat("alice", "bob", "back") + "\n");
  EXPECT_EQ(Operator(1, "/healthz"), std::pair(200, std::string("ok\n")));
  EXPECT_EQ(Stored(2), (std::vector<std::string>{"alice>dave:local", "alice>bob:back"}));
}

// Node 2's calls fail at once (a lookup there ran out its bound) while dave and carol register
// on it: nobody hears of them. Once the backend answers again, node 2 announces them with their
// lists, so alice on node 1 hears of each once, and their own lists come through the cluster.
TEST_F(Cluster, RegistrationsWhoseLookupsFailedAreAnnouncedOnceTheBackendAnswers) {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  backend_->SetFriendsHandler([&](const UserID& user, UsersIDsListResponse* resp) {
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return !closed; });
    }
    auto* list = resp->add_useridslists();
    for (const char* f : {"alice", "bob", "carol", "dave"}) {
      if (user.userid() != f) list->add_useridslist(f);
    }
    return servegrpc::Status::OK;
  });
  auto alice = Connect(1, "alice");
  Node(2);
  // alice's two lookups are answered before the backend stops answering.
  auto lookupsOf = [&](const std::string& user) {
    std::size_t n = 0;
    for (const auto& call : backend_->calls()) n += call.userid == user;
    return n;
  };
  for (int i = 0; i < 500 && lookupsOf("alice") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(lookupsOf("alice"), 2u);
  {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
  }
  // dave's lookup on node 2 runs out its bound; carol's then fail at once.
  auto dave = Connect(2, "dave");
  std::string log;
  for (int i = 0; i < 3 && log.find("backend not answering") == std::string::npos; ++i) {
    log = Node(2).StderrUntil("backend not answering");
  }
  ASSERT_NE(log.find("backend not answering"), std::string::npos) << log;
  auto carol = Connect(2, "carol");
  // Her lookups fail at once, within milliseconds; the probe waits for the backend meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(lookupsOf("carol"), 0u);
  {
    std::lock_guard<std::mutex> lock(mu);
    closed = false;
  }
  cv.notify_all();

  log = Node(2).StderrUntil("presence: friend lookups made again for 2 registrations");
  EXPECT_NE(log.find("presence: friend lookups made again for 2 registrations"), std::string::npos)
      << log;
  // Nothing before, one notice for each: the second one holds both.
  const auto aliceSaw = ReadUntil(*alice, "never", std::chrono::seconds(3));
  ASSERT_EQ(aliceSaw.size(), 2u) << Join(aliceSaw);
  EXPECT_TRUE(aliceSaw[1] == List({"dave", "carol"}) || aliceSaw[1] == List({"carol", "dave"}))
      << Join(aliceSaw);
  const auto carolSaw = ReadUntil(*carol, "never", std::chrono::seconds(1));
  ASSERT_FALSE(carolSaw.empty());
  EXPECT_NE(carolSaw.back().find("\"alice\""), std::string::npos) << Join(carolSaw);
  EXPECT_NE(carolSaw.back().find("\"dave\""), std::string::npos) << Join(carolSaw);
}

// What redis-cli answers to `command` on `port`, one line per value.
std::vector<std::string> RedisLines(int port, const std::string& command) {
  const std::string cmd = "redis-cli -p " + std::to_string(port) + " " + command;
  std::vector<std::string> out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) {
      std::string line = buf;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (!line.empty()) out.push_back(line);
    }
    ::pclose(p);
  }
  return out;
}

// Several devices per user across the three relays.
class ClusterDevices : public Cluster {
 protected:
  static constexpr std::size_t kLimit = 3;

  void SetUp() override {
    Cluster::SetUp();
    settings_ = {{"DEVICES_PER_USER", std::to_string(kLimit)},
                 {"RECEIPTS", "on"},
                 {"STORE_UNDELIVERED", "on"}};
  }

  // The connections of `user` that Redis counts (every node's), once it counts `n`, or after a
  // bounded while.
  std::size_t DevicesInRedis(const std::string& user, std::size_t n) {
    std::size_t count = 0;
    for (int i = 0; i < 300; ++i) {
      count = 0;
      for (const auto& v : RedisLines(redis_->port(), "HVALS 'relay:user:" + user + "'")) {
        count += 1 + std::count(v.begin(), v.end(), ' ');
      }
      if (count == n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return count;
  }
};

// Reads `c` until every text of `ends` has come (or a bounded while); returns the chat messages
// read, without the presence lists, sorted.
std::vector<std::string> ChatUntil(RawClient& c, std::vector<std::string> ends) {
  std::vector<std::string> chat;
  const auto until = Clock::now() + std::chrono::seconds(8);
  while (!ends.empty() && Clock::now() < until) {
    auto text = c.ReadText();
    if (!text) continue;
    if (text->starts_with(R"({"onlineFriends")")) continue;
    chat.push_back(*text);
    std::erase(ends, *text);
  }
  std::sort(chat.begin(), chat.end());
  return chat;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A user A on 1, 2, N and N+1 connections spread over the three relays (N = 3), friends B on
// node 1 and C on node 3, and D on node 2, friend of nobody, whose messages mark points in the
// friends' streams. Each friend hears of A once when the first connection comes and once when the
// last goes, each of A's connections gets every message once (its own from its other devices
// too), the oldest past N gets its close frame, and each message is stored once.
TEST_F(ClusterDevices, EveryDeviceAcrossRelaysGetsEverythingOnceAndPresenceCountsTheUserOnce) {
  struct Case {
    std::vector<int> nodes;  // where each connection of A opens, in order
    bool newestClosesFirst;
  };
  std::vector<Case> cases;
  for (bool newestFirst : {false, true}) {
    for (const auto& nodes :
         std::vector<std::vector<int>>{{1}, {1, 2}, {1, 2, 3}, {1, 2, 3, 1}, {1, 2, 3, 3}}) {
      cases.push_back({nodes, newestFirst});
    }
  }
  int round = 0;
  for (const auto& c : cases) {
    std::string on;
    for (int node : c.nodes) on += std::to_string(node);
    // The last opened on the oldest one's relay or on another: replaced here or there.
    SCOPED_TRACE("opened on nodes " + on + ", " + (c.newestClosesFirst ? "newest" : "oldest") +
                 " closes first");
    const std::size_t opened = c.nodes.size();
    const std::string n = std::to_string(round++);
    const std::string a = "a" + n, b = "b" + n, cc = "c" + n, d = "d" + n;
    backend_->SetFriends(a, {{b, cc}});
    backend_->SetFriends(b, {{a}});
    backend_->SetFriends(cc, {{a}});
    auto bob = Connect(1, b);
    auto carol = Connect(3, cc);
    auto dave = Connect(2, d);
    // Registered before A comes, so that A's lists come in one order.
    for (const auto& user : {b, cc, d}) ASSERT_EQ(DevicesInRedis(user, 1), 1u) << user;
    // Everything a friend was sent before D's mark.
    int marks = 0;
    auto untilMark = [&](RawClient& friendConn, const std::string& to) {
      const std::string mark = Chat(d, to, "mark " + std::to_string(marks++));
      dave->SendFrame(kText, mark);
      auto seen = ReadUntil(friendConn, mark + "\n");
      EXPECT_TRUE(Ends(seen, mark + "\n")) << Join(seen);
      if (!seen.empty()) seen.pop_back();
      return seen;
    };

    std::vector<std::unique_ptr<RawClient>> devices;
    for (std::size_t i = 0; i < opened; ++i) {
      devices.push_back(Connect(c.nodes[i], a));
      // Registered once it has its own list.
      const auto own = ReadUntil(*devices.back(), List({b, cc}));
      EXPECT_TRUE(Ends(own, List({b, cc}))) << "device " << i << ": " << Join(own);
    }
    const std::size_t gone = opened > kLimit ? opened - kLimit : 0;
    EXPECT_EQ(DevicesInRedis(a, opened - gone), opened - gone);
    EXPECT_EQ(untilMark(*bob, b), std::vector<std::string>{List({a})}) << "B heard of A once";
    EXPECT_EQ(untilMark(*carol, cc), std::vector<std::string>{List({a})}) << "C heard of A once";
    for (std::size_t i = 0; i < gone; ++i) {
      std::optional<endpoint_test::Frame> close;
      for (int k = 0; k < 20 && !(close && close->opcode == endpoint_test::kClose); ++k) {
        close = devices[i]->ReadFrame();
      }
      ASSERT_TRUE(close && close->opcode == endpoint_test::kClose) << "device " << i;
      EXPECT_EQ(close->payload,
                wire_test::ClosePayload(4001, "replaced by a newer connection of this user"));
      devices[i]->SendFrame(endpoint_test::kClose, wire_test::ClosePayload(4001));
      devices[i]->Close();
    }
    std::vector<std::unique_ptr<RawClient>> live;
    for (std::size_t i = gone; i < devices.size(); ++i) live.push_back(std::move(devices[i]));

    backend_->ClearCalls();
    bob->SendFrame(kText, Chat(b, a, "from B"));
    bob->SendFrame(kText, Chat(b, a, "end B"));
    carol->SendFrame(kText, Chat(cc, a, "from C"));
    carol->SendFrame(kText, Chat(cc, a, "end C"));
    RawClient& sender = *live.back();
    sender.SendFrame(kText, Chat(a, b, "from A"));
    sender.SendFrame(kText, Chat(a, b, "end A"));
    const std::vector<std::string> toA = {Chat(b, a, "from B") + "\n", Chat(b, a, "end B") + "\n",
                                          Chat(cc, a, "from C") + "\n",
                                          Chat(cc, a, "end C") + "\n"};
    const std::vector<std::string> fromA = {Chat(a, b, "from A") + "\n",
                                            Chat(a, b, "end A") + "\n"};
    for (std::size_t i = 0; i < live.size(); ++i) {
      std::vector<std::string> want = toA;
      if (live[i].get() != &sender) want.insert(want.end(), fromA.begin(), fromA.end());
      std::vector<std::string> ends = {Chat(b, a, "end B") + "\n", Chat(cc, a, "end C") + "\n"};
      if (live[i].get() != &sender) ends.push_back(Chat(a, b, "end A") + "\n");
      EXPECT_EQ(ChatUntil(*live[i], ends), Sorted(want)) << "live device " << i;
    }
    EXPECT_EQ(ChatUntil(*bob, {fromA.back()}), Sorted(fromA));
    // D's marks are stored too, maybe after the calls were cleared; they are left out.
    auto storedOfA = [&] {
      std::vector<std::string> out;
      for (const auto& m : StoredNow()) {
        if (!m.starts_with(d + ">")) out.push_back(m);
      }
      return Sorted(out);
    };
    for (int i = 0; i < 250 && storedOfA().size() < 6; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(storedOfA(),
              Sorted({b + ">" + a + ":from B", b + ">" + a + ":end B", cc + ">" + a + ":from C",
                      cc + ">" + a + ":end C", a + ">" + b + ":from A", a + ">" + b + ":end A"}));

    // Closing: the friends hear nothing until the last one goes, and then once.
    if (c.newestClosesFirst) std::reverse(live.begin(), live.end());
    for (std::size_t i = 0; i < live.size(); ++i) {
      live[i]->SendFrame(endpoint_test::kClose, wire_test::ClosePayload(1000));
      live[i]->Close();
      const std::size_t left = live.size() - i - 1;
      EXPECT_EQ(DevicesInRedis(a, left), left);
      const std::vector<std::string> heard =
          left == 0 ? std::vector<std::string>{List({})} : std::vector<std::string>{};
      EXPECT_EQ(untilMark(*bob, b), heard) << left << " left";
      EXPECT_EQ(untilMark(*carol, cc), heard) << left << " left";
    }
    bob->Close();
    carol->Close();
    dave->Close();
  }
}

// A receipt says delivered once the message is written here or handed to another relay holding
// the receiver; the message is stored once, by the sender's relay, also when the receiver is
// registered nowhere.
TEST_F(ClusterDevices, ReceiptsCountAMessageHandedToAnotherRelayAsDeliveredAndItIsStoredOnce) {
  auto sender = Connect(1, "s");
  // R on two other relays; Q on the sender's relay and another.
  std::vector<std::unique_ptr<RawClient>> r, q;
  r.push_back(Connect(2, "r"));
  r.push_back(Connect(3, "r"));
  q.push_back(Connect(1, "q"));
  q.push_back(Connect(2, "q"));
  ASSERT_EQ(DevicesInRedis("r", 2), 2u);
  ASSERT_EQ(DevicesInRedis("q", 2), 2u);
  ASSERT_EQ(DevicesInRedis("s", 1), 1u);
  backend_->ClearCalls();
  struct Case {
    std::string to, id, receipt;
    std::vector<std::unique_ptr<RawClient>>* devices;
  } cases[] = {
      {"r", "1", R"({"receipt":"1","delivered":true,"stored":true})", &r},
      {"q", "2", R"({"receipt":"2","delivered":true,"stored":true})", &q},
      {"nobody", "3", R"({"receipt":"3","delivered":false,"stored":true})", nullptr},
  };
  for (const auto& c : cases) {
    const std::string content = "for " + c.to;
    sender->SendFrame(kText, R"({"sender":"s","recever":")" + c.to + R"(","content":")" + content +
                                 R"(","id":")" + c.id + R"("})");
    EXPECT_EQ(sender->ReadText(), c.receipt + "\n") << c.to;
    if (!c.devices) continue;
    for (auto& d : *c.devices) EXPECT_EQ(d->ReadText(), Chat("s", c.to, content) + "\n") << c.to;
  }
  // Once each: a copy written twice would come before the next message.
  const std::string last = Chat("s", "r", "last");
  sender->SendFrame(kText, last);
  for (auto& d : r) EXPECT_EQ(ReadUntil(*d, last + "\n"), std::vector<std::string>{last + "\n"});
  const auto stored = Stored(4);
  EXPECT_EQ(Sorted(stored), Sorted({"s>r:for r", "s>q:for q", "s>nobody:for nobody", "s>r:last"}));
}

// Redis comes back empty: each node moves its connections of a user to its new node ID, so that
// the user counts on both nodes again, its friend hears of it, and both connections get messages.
TEST_F(ClusterDevices, AfterRedisIsBackEveryDeviceIsRegisteredAgain) {
  backend_->SetFriends("ra", {{"rb"}});
  backend_->SetFriends("rb", {{"ra"}});
  auto friendConn = Connect(3, "rb");
  ASSERT_EQ(DevicesInRedis("rb", 1), 1u);
  std::vector<std::unique_ptr<RawClient>> devices;
  devices.push_back(Connect(1, "ra"));
  devices.push_back(Connect(2, "ra"));
  for (auto& d : devices) ASSERT_TRUE(Ends(ReadUntil(*d, List({"rb"})), List({"rb"})));
  ASSERT_TRUE(Ends(ReadUntil(*friendConn, List({"ra"})), List({"ra"})));

  redis_->Stop();
  for (int n : {1, 2, 3}) {
    const std::string log = Node(n).StderrUntil("cluster: lost Redis");
    EXPECT_NE(log.find("cluster: lost Redis"), std::string::npos) << log;
  }
  // After a lease alone, remote friends leave the lists.
  EXPECT_TRUE(Ends(ReadUntil(*friendConn, List({}), std::chrono::seconds(10)), List({})));
  ASSERT_TRUE(redis_->Start());
  for (int n : {1, 2, 3}) {
    const std::string log = Node(n).StderrUntil("cluster: Redis is back, re-joining as");
    EXPECT_NE(log.find("cluster: Redis is back, re-joining as"), std::string::npos) << log;
  }
  const auto heard = ReadUntil(*friendConn, List({"ra"}), std::chrono::seconds(10));
  EXPECT_TRUE(Ends(heard, List({"ra"}))) << Join(heard);
  EXPECT_EQ(DevicesInRedis("ra", 2), 2u);
  const std::string hello = Chat("rb", "ra", "back");
  friendConn->SendFrame(kText, hello);
  for (auto& d : devices) {
    EXPECT_EQ(ChatUntil(*d, {hello + "\n"}), std::vector<std::string>{hello + "\n"});
  }
}

// One master, one replica and three sentinels; the relays find the master through them. The
// master is killed while alice writes to bob: both relays follow the failover to the replica and
// re-join there, presence and delivery work again, and no message logged "not found" reaches
// bob, then or later; what bob got was stored. Then a failover asked of the sentinels, the old
// master still up: the relays leave it on +switch-master.
TEST_F(Cluster, RelaysFollowSentinelFailoversAndNothingNotFoundIsDelivered) {
  RedisServer replica({"--replicaof", "127.0.0.1", std::to_string(redis_->port())});
  ASSERT_TRUE(replica.running());
  std::vector<RedisServer> sentinels;
  std::string list;
  for (int i = 0; i < 3; ++i) {
    // A short down-after, so that the failover comes within a second or two.
    sentinels.push_back(RedisServer::Sentinel(
        {"sentinel monitor relay 127.0.0.1 " + std::to_string(redis_->port()) + " 2",
         "sentinel down-after-milliseconds relay 300", "sentinel failover-timeout relay 2000"}));
    ASSERT_TRUE(sentinels.back().running());
    list += (i ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(sentinels.back().port());
  }
  // Until the sentinels know each other and the replica, so that they can agree on a failover.
  bool ready = false;
  for (int i = 0; i < 300 && !ready; ++i) {
    ready = true;
    for (auto& s : sentinels) {
      ready = ready && RedisCli(s.port(), "SENTINEL ckquorum relay").starts_with("OK 3 usable") &&
              RedisCli(s.port(), "SENTINEL replicas relay").find(std::to_string(replica.port())) !=
                  std::string::npos;
    }
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ready) << RedisCli(sentinels[0].port(), "SENTINEL ckquorum relay");

  redis_setting_ = "sentinel://" + list + "/relay";
  auto alice = Connect(1, "alice");
  auto bob = Connect(2, "bob");
  ASSERT_TRUE(Ends(ReadUntil(*alice, List({"bob"})), List({"bob"})));
  ASSERT_TRUE(Ends(ReadUntil(*bob, List({"alice"})), List({"alice"})));
  backend_->ClearCalls();
  const std::size_t logFrom[2] = {Node(1).StderrUntil("joined as ").size(),
                                  Node(2).StderrUntil("joined as ").size()};

  // Each message waits for its log line, so node 1's log is read along with the traffic.
  std::string log1;
  auto send = [&](const std::string& content) {
    alice->SendFrame(kText, Chat("alice", "bob", content));
    log1 = Node(1).StderrUntil("Received message form alice to bob : " + content + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  const std::string rejoined = "cluster: Redis is back, re-joining as ";
  int i = 0;
  for (; i < 20; ++i) send("m" + std::to_string(i));
  redis_->Kill();
  // Writing on until node 1 has re-joined (a bounded while), and a little past it.
  int past = -1;
  for (; i < 600 && past != 0; ++i) {
    send("m" + std::to_string(i));
    if (past < 0 && log1.find(rejoined, logFrom[0]) != std::string::npos) past = 10;
    if (past > 0) --past;
  }
  ASSERT_EQ(past, 0) << log1.substr(logFrom[0]);
  const std::string log2 = Node(2).StderrUntil(rejoined, logFrom[1]);
  ASSERT_NE(log2.find(rejoined, logFrom[1]), std::string::npos) << log2.substr(logFrom[1]);
  ASSERT_TRUE(RegisteredOn("alice", 1, replica.port()));
  ASSERT_TRUE(RegisteredOn("bob", 2, replica.port()));

  // Presence again across the relays, on the new master.
  auto dave = Connect(1, "dave");
  const auto bobSaw = ReadUntil(*bob, "never", std::chrono::seconds(2));
  EXPECT_TRUE(std::any_of(bobSaw.begin(), bobSaw.end(), [](const std::string& t) {
    return t.starts_with(R"({"onlineFriends":)") && t.find("\"dave\"") != std::string::npos;
  })) << Join(bobSaw);
  const auto daveSaw = ReadUntil(*dave, "never", std::chrono::seconds(2));
  ASSERT_FALSE(daveSaw.empty());
  EXPECT_NE(daveSaw.back().find("\"bob\""), std::string::npos) << Join(daveSaw);
  // And delivery.
  const std::string last = Chat("alice", "bob", "after");
  alice->SendFrame(kText, last);
  std::vector<std::string> got = ReadUntil(*bob, last + "\n", std::chrono::seconds(10));
  ASSERT_TRUE(Ends(got, last + "\n")) << Join(got);
  got.insert(got.begin(), bobSaw.begin(), bobSaw.end());

  // Which messages node 1 logged as "not found": the line after their own, before the next.
  std::set<std::string> notFound;
  const std::string received = "Received message form alice to bob : ";
  std::string current;
  for (std::size_t at = logFrom[0]; at < log1.size();) {
    const std::size_t end = std::min(log1.find('\n', at), log1.size());
    const std::string line = log1.substr(at, end - at);
    at = end + 1;
    if (auto r = line.find(received); r != std::string::npos) {
      current = line.substr(r + received.size());
    } else if (line.find("Recever bob not found") != std::string::npos && !current.empty()) {
      notFound.insert(current);
    }
  }
  // What bob got from alice: in order, once each, nothing "not found", everything stored.
  // Stores follow one sender's order: once "after" is stored, so is everything before it.
  auto stored = StoredNow();
  for (int k = 0;
       k < 250 && std::find(stored.begin(), stored.end(), "alice>bob:after") == stored.end(); ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stored = StoredNow();
  }
  std::vector<int> order;
  const std::string key = R"("content":")";
  for (const auto& text : got) {
    if (!text.starts_with(R"({"sender":"alice")") || text == last + "\n") continue;
    const auto from = text.find(key) + key.size();
    const std::string content = text.substr(from, text.find('"', from) - from);
    EXPECT_EQ(notFound.count(content), 0u) << content << " was logged \"not found\"";
    order.push_back(std::stoi(content.substr(1)));
    EXPECT_NE(std::find(stored.begin(), stored.end(), "alice>bob:" + content), stored.end())
        << content << " was delivered but not stored";
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) &&
              std::adjacent_find(order.begin(), order.end()) == order.end())
      << Join(got);
  EXPECT_NE(std::find(stored.begin(), stored.end(), "alice>bob:after"), stored.end());

  // The old master comes back (empty: nothing is saved) and the sentinels make it a replica;
  // then a failover back to it, asked for, with the demoted master still up and answering:
  // only +switch-master tells the relays to leave it.
  ASSERT_TRUE(redis_->Start());
  bool replica_again = false;
  for (int k = 0; k < 300 && !replica_again; ++k) {
    const std::string info = RedisCli(redis_->port(), "INFO replication");
    replica_again = info.find("role:slave") != std::string::npos &&
                    info.find("master_link_status:up") != std::string::npos;
    if (!replica_again) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(replica_again) << RedisCli(redis_->port(), "INFO replication");
  const std::size_t switchFrom[2] = {Node(1).StderrUntil("joined as ").size(),
                                     Node(2).StderrUntil("joined as ").size()};
  std::string asked;
  for (int k = 0; k < 100 && asked != "OK"; ++k) {
    // Refused while the sentinels still settle the last failover.
    asked = RedisCli(sentinels[0].port(), "SENTINEL FAILOVER relay");
    if (asked != "OK") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(asked, "OK");
  const std::string moved =
      "cluster: Redis master moved to 127.0.0.1:" + std::to_string(redis_->port()) +
      ", re-joining there";
  for (int n : {1, 2}) {
    std::string log = Node(n).StderrUntil(moved, switchFrom[n - 1]);
    const auto at = log.find(moved, switchFrom[n - 1]);
    ASSERT_NE(at, std::string::npos) << log.substr(switchFrom[n - 1]);
    log = Node(n).StderrUntil(rejoined, at);
    ASSERT_NE(log.find(rejoined, at), std::string::npos) << log.substr(at);
  }
  ASSERT_TRUE(RegisteredOn("alice", 1, redis_->port()));
  ASSERT_TRUE(RegisteredOn("bob", 2, redis_->port()));
  const std::string back = Chat("alice", "bob", "back");
  alice->SendFrame(kText, back);
  const auto gotBack = ReadUntil(*bob, back + "\n", std::chrono::seconds(10));
  EXPECT_TRUE(Ends(gotBack, back + "\n")) << Join(gotBack);
}

TEST(ClusterStart, ARelayThatCannotReachRedisOrIsGivenABadAddressExitsOne) {
  const std::string unused = "127.0.0.1:" + std::to_string(testing_support::UnusedPort());
  struct Case {
    std::string value, expect;
  } cases[] = {
      {unused, "cluster: cannot reach Redis at " + unused + ": "},
      {"redis://127.0.0.1:6379", "bad CLUSTER_REDIS"},
      {"sentinel://" + unused + "/relay",
       "cluster: cannot reach Redis at sentinel://" + unused + "/relay: "},
      {"sentinel://127.0.0.1:26379", "bad CLUSTER_REDIS"},
  };
  for (const auto& c : cases) {
    RelayProcess relay(
        RELAY_BINARY,
        {{"CLUSTER_REDIS", c.value},
         {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(testing_support::UnusedPort())}});
    EXPECT_EQ(relay.Wait(), std::optional<int>(1)) << c.value;
    const std::string err = relay.StderrUntil(c.expect);
    EXPECT_NE(err.find(c.expect), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace cluster_test
