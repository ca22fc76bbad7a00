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
#include <string>
#include <thread>
#include <vector>

#include "fake_backend.hpp"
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

// What Redis on `port` holds under `key` (redis-cli ships with redis-server), without the
// line end; empty for a missing key.
std::string RedisGet(int port, const std::string& key) {
  const std::string cmd = "redis-cli -p " + std::to_string(port) + " GET '" + key + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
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
      slot = std::make_unique<RelayProcess>(
          RELAY_BINARY,
          RelayProcess::Env{{"CLUSTER_REDIS",
                             "127.0.0.1:" + std::to_string(redisPorts_[n - 1] ? redisPorts_[n - 1]
                                                                              : redis_->port())},
                            {"LISTEN_ADDR", Address(n) + ":8001"},
                            {"METRICS_ADDR", Address(n) + ":" + std::to_string(kMetricsPort)}});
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

  // Until Redis names relay `n` as the place of `user`, a bounded while.
  bool RegisteredOn(const std::string& user, int n) {
    const std::string node = NodeId(n) + ":";
    for (int i = 0; i < 200; ++i) {
      if (RedisGet(redis_->port(), "relay:user:" + user).starts_with(node)) return true;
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
  int redisPorts_[3] = {};  // where a relay reaches Redis, when not directly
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

  // Not registered anywhere: not delivered, not stored.
  alice->SendFrame(kText, Chat("alice", "nobody", "lost"));
  const std::string log = Node(1).StderrUntil("Recever nobody not found ");
  EXPECT_NE(log.find("Recever nobody not found "), std::string::npos) << log;

  std::vector<std::string> stored;
  for (int i = 0; i < kCount; ++i) stored.push_back("alice>bob:m" + std::to_string(i));
  stored.push_back("alice>bob:last");
  // Bob's reply may be stored by node 2 before node 1 has stored alice's last message.
  const auto storedGot = Stored(stored.size() + 1);
  EXPECT_EQ(storedGot.size(), stored.size() + 1);
  EXPECT_EQ(From("alice", storedGot), stored);
  EXPECT_EQ(From("bob", storedGot), std::vector<std::string>{"bob>alice:back"});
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
  ASSERT_EQ(std::system((cli + " CONFIG SET maxmemory 0 >/dev/null").c_str()), 0);
  // Registered at the next heartbeat: alice hears of carol, and messages reach her.
  const auto aliceSaw = ReadUntil(*alice, List({"bob", "carol"}), std::chrono::seconds(5));
  EXPECT_TRUE(Ends(aliceSaw, List({"bob", "carol"}))) << Join(aliceSaw);
  EXPECT_TRUE(RegisteredOn("carol", 3));
}

TEST_F(Cluster, ARegistrationGivenUpOnInAPartitionDoesNotOverwriteANewerOneWhenItHeals) {
  // Node 1 reaches Redis through a link that can be cut and healed.
  StallProxy link(redis_->port());
  redisPorts_[0] = link.port();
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

TEST(ClusterStart, ARelayThatCannotReachRedisOrIsGivenABadAddressExitsOne) {
  const std::string unused = "127.0.0.1:" + std::to_string(testing_support::UnusedPort());
  struct Case {
    std::string value, expect;
  } cases[] = {
      {unused, "cluster: cannot reach Redis at " + unused + ": "},
      {"redis://127.0.0.1:6379", "bad CLUSTER_REDIS"},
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
