// The shipped binary as operators run it: the drain on SIGTERM/SIGINT, the metrics and health
// listener, signed identities, and the settings' checks at start. The relay's ports are fixed,
// so the fake backend takes 5001; skipped when 8001 or 5001 is taken.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "auth/token_check.hpp"
#include "drain.hpp"
#include "fake_backend.hpp"
#include "http/http_front.hpp"
#include "ports.hpp"
#include "relay_harness.hpp"
#include "relay_process.hpp"
#include "test_client.hpp"

namespace endpoint_test {
namespace {

using testing_support::FakeBackend;
using testing_support::RelayProcess;
using Clock = std::chrono::steady_clock;

constexpr unsigned short kRelayPort = 8001;
constexpr int kBackendPort = 5001;
const std::string kGoingAway = std::string("\x03\xE9", 2) + "going away";
// Sooner than the drain's deadline (10 s), later than a store of 4 s.
constexpr auto kDrainEndsBefore = std::chrono::seconds(8);

// Lets a backend handler wait until the test lets it go (bounded, so no test can hang).
class Gate {
 public:
  void Open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait(std::chrono::milliseconds bound) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, bound, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class Operating : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::PortIsFree(kRelayPort)) GTEST_SKIP() << "port 8001 is in use";
    backend_ = std::make_unique<FakeBackend>(kBackendPort);
    if (backend_->port() != kBackendPort) GTEST_SKIP() << "port 5001 is in use";
  }
  void TearDown() override { gate_.Open(); }

  // Starts the relay with `env` and waits for its banner, which comes once it listens.
  std::unique_ptr<RelayProcess> Start(const RelayProcess::Env& env = {}) {
    auto relay = std::make_unique<RelayProcess>(RELAY_BINARY, env);
    EXPECT_NE(relay->StdoutUntil("└").find("└"), std::string::npos) << relay->StderrUntil("\n");
    return relay;
  }

  // A WebSocket client on `path`, after its 101.
  static std::unique_ptr<RawClient> Connect(const std::string& path,
                                            const std::string& extra = "") {
    auto c = std::make_unique<RawClient>(kRelayPort);
    c->Send(UpgradeRequest(path, extra));
    auto a = c->ReadAnswer();
    EXPECT_TRUE(a && a->status == 101) << path;
    return c;
  }

  std::unique_ptr<FakeBackend> backend_;
  Gate gate_;
};

// One GET on the metrics listener: status and body.
std::optional<HttpAnswer> GetFrom(unsigned short port, const std::string& path) {
  RawClient c(port);
  if (!c.connected()) return std::nullopt;
  c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return c.ReadAnswer();
}

// The samples of an exposition, "name{labels}" -> value.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

class Drain : public Operating, public ::testing::WithParamInterface<int> {};

TEST_P(Drain, ClientsGetGoingAwayAStoreInFlightReachesTheBackendAndTheRelayExitsZero) {
  std::atomic<bool> storeStarted = false, storeDone = false;
  backend_->SetStoreHandler([&](const MessageRequest&, MessageResponse*) {
    storeStarted = true;
    gate_.Wait(std::chrono::milliseconds(1500));
    storeDone = true;
    return servegrpc::Status::OK;
  });
  auto relay = Start();
  auto alice = Connect("/ws/alice");
  auto bob = Connect("/ws/bob");
  const std::string msg = R"({"sender":"alice","recever":"bob","content":"in flight"})";
  alice->SendFrame(kText, msg);
  EXPECT_EQ(bob->ReadText(), msg + "\n");  // written before the store
  ASSERT_TRUE(Eventually([&] { return storeStarted.load(); }));

  const auto signalled = Clock::now();
  relay->Signal(GetParam());
  const std::string started = relay->StderrUntil("drain started: 2 connections open");
  EXPECT_NE(started.find("drain started: 2 connections open"), std::string::npos) << started;
  RawClient late(kRelayPort);
  EXPECT_FALSE(late.connected()) << "the listener is closed";

  // Both get the close frame while the store is still under way; alice answers it, bob does
  // not and is cut off after the control timeout.
  for (RawClient* c : {alice.get(), bob.get()}) {
    auto f = c->ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, kClose);
    EXPECT_EQ(f->payload, kGoingAway);
  }
  EXPECT_FALSE(storeDone.load());
  alice->SendFrame(kClose, kGoingAway.substr(0, 2));

  EXPECT_EQ(relay->Wait(std::chrono::seconds(12)), 0);
  const auto took = Clock::now() - signalled;
  EXPECT_TRUE(storeDone.load());
  EXPECT_EQ(backend_->CountCalls("SendMessage"), 1u);
  EXPECT_GE(took, std::chrono::milliseconds(1000)) << "the drain waited for the store";
  EXPECT_LT(took, std::chrono::seconds(10));
  const std::string log = relay->StderrUntil("drain ended: ");
  EXPECT_NE(log.find("drain ended: 0 connections open"), std::string::npos) << log;
  for (std::string user : {"alice", "bob"}) {
    EXPECT_NE(log.find("WebSocket error for user " + user + " : websocket: close"),
              std::string::npos)
        << log;
  }
  EXPECT_FALSE(alice->ReadFrame());
  EXPECT_TRUE(bob->EndsWithoutMoreBytes());
}

INSTANTIATE_TEST_SUITE_P(Signals, Drain, ::testing::Values(SIGTERM, SIGINT), [](const auto& info) {
  return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
});

// A chat message from `sender` to `receiver`.
std::string ChatText(const std::string& sender, const std::string& content,
                     const std::string& receiver = "bob") {
  return R"({"sender":")" + sender + R"(","recever":")" + receiver + R"(","content":")" + content +
         R"("})";
}

// Alice's four messages come in one write while every store takes 4 s; the signal comes while
// the first is being stored. What she sent behind it is not taken into delivery: it is counted
// once and dropped, her session ends as soon as the first store has returned, and the relay
// exits 0 well before its deadline, with every message accounted for.
TEST_F(Operating, DrainTakesNothingNewIntoDeliveryAndAccountsForWhatItDrops) {
  std::atomic<int> storesStarted = 0, storesDone = 0;
  backend_->SetStoreHandler([&](const MessageRequest&, MessageResponse*) {
    ++storesStarted;
    gate_.Wait(std::chrono::milliseconds(4000));
    ++storesDone;
    return servegrpc::Status::OK;
  });
  auto relay = Start();
  auto alice = Connect("/ws/alice");
  auto bob = Connect("/ws/bob");
  std::string four;
  for (std::string content : {"one", "two", "three", "four"}) {
    four += wire_test::Text(ChatText("alice", content));
  }
  alice->Send(four);
  ASSERT_TRUE(Eventually([&] { return storesStarted.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto signalled = Clock::now();
  relay->Signal(SIGTERM);

  // Neither client answers the close frame.
  EXPECT_EQ(relay->Wait(std::chrono::seconds(15)), 0);
  const auto took = Clock::now() - signalled;
  EXPECT_LT(took, kDrainEndsBefore) << "alice's session ended once her first store returned";
  EXPECT_EQ(storesDone.load(), 1);
  EXPECT_EQ(backend_->CountCalls("SendMessage"), 1u);
  EXPECT_EQ(bob->ReadText(), ChatText("alice", "one") + "\n");
  const std::string log = relay->StderrUntil("drain ended: ");
  EXPECT_NE(log.find("Received message form alice to bob : one"), std::string::npos) << log;
  for (std::string content : {"two", "three", "four"}) {
    EXPECT_EQ(log.find("Received message form alice to bob : " + content), std::string::npos)
        << log;
  }
  EXPECT_NE(log.find("drain: dropped 3 messages from user alice read after the close frame"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("from user bob read after"), std::string::npos) << log;
  EXPECT_NE(log.find("drain ended: 0 connections open"), std::string::npos) << log;
  EXPECT_EQ(log.find("drain cut short"), std::string::npos) << log;
}

// The deadline comes while carol's store is under way and dave's delivery waits for the lock
// behind it: carol's store runs to its end, dave's fails at once and is logged as failed, and
// the exit status says that something was cut.
TEST_F(Operating, AtTheDeadlineAStoreUnderWayFinishesAndStoresNotBegunFail) {
  std::atomic<int> storesStarted = 0, storesDone = 0;
  backend_->SetStoreHandler([&](const MessageRequest&, MessageResponse*) {
    ++storesStarted;
    // Two of these outlast the drain's 10 s; each is within the call's own bound.
    gate_.Wait(std::chrono::milliseconds(6000));
    ++storesDone;
    return servegrpc::Status::OK;
  });
  // dave names bob, so bob hears of dave's registration: the last one, seen before anything is
  // sent, so that no registration waits in the lock behind alice's store.
  backend_->SetFriends("dave", {{"bob"}});
  auto relay = Start();
  auto bob = Connect("/ws/bob");
  std::map<std::string, std::unique_ptr<RawClient>> senders;
  for (std::string user : {"alice", "carol", "dave"}) senders[user] = Connect("/ws/" + user);
  ASSERT_EQ(bob->ReadText(), "{\"onlineFriends\":[\"dave\"]}\n");
  for (std::string user : {"alice", "carol", "dave"}) {
    senders[user]->SendFrame(kText, ChatText(user, "from " + user));
    if (user == "alice") {
      ASSERT_TRUE(Eventually([&] { return storesStarted.load() == 1; }));
    }
    // In this order into the lock's queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  relay->Signal(SIGTERM);

  EXPECT_EQ(relay->Wait(std::chrono::seconds(25)), 1);
  EXPECT_EQ(storesDone.load(), 2) << "carol's store was let finish";
  EXPECT_EQ(backend_->CountCalls("SendMessage"), 2u);
  const std::string log = relay->StderrUntil("drain cut short");
  for (std::string user : {"alice", "carol", "dave"}) {
    EXPECT_NE(log.find("Received message form " + user + " to bob : from " + user),
              std::string::npos)
        << log;
  }
  EXPECT_NE(log.find("error Saving message to gRPC bob :rpc error: code = Unavailable desc = "
                     "the drain's deadline has passed"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("cut off the store"), std::string::npos) << log;
  EXPECT_NE(log.find("drain ended: 0 connections open"), std::string::npos) << log;
  EXPECT_NE(log.find("drain cut short: 1 stores refused after the deadline, 0 stores cut off, 0 "
                     "connections still open"),
            std::string::npos)
      << log;
}

TEST_F(Operating, ASecondSignalExitsAtOnce) {
  std::atomic<bool> storeStarted = false;
  backend_->SetStoreHandler([&](const MessageRequest&, MessageResponse*) {
    storeStarted = true;
    gate_.Wait(std::chrono::seconds(20));  // held until the test ends
    return servegrpc::Status::OK;
  });
  auto relay = Start();
  auto alice = Connect("/ws/alice");
  auto bob = Connect("/ws/bob");
  alice->SendFrame(kText, R"({"sender":"alice","recever":"bob","content":"stuck"})");
  ASSERT_TRUE(Eventually([&] { return storeStarted.load(); }));
  relay->Signal(SIGTERM);
  relay->StderrUntil("drain started: ");
  const auto second = Clock::now();
  relay->Signal(SIGTERM);
  const auto status = relay->Wait(std::chrono::seconds(2));
  EXPECT_EQ(status, 1);
  EXPECT_LT(Clock::now() - second, std::chrono::seconds(1));
  const std::string log = relay->StderrUntil("second signal");
  EXPECT_NE(log.find("second signal: exiting at once with 2 connections open"), std::string::npos)
      << log;
  EXPECT_NE(log.find("drain: cut off the store of a message from alice to bob"), std::string::npos)
      << log;
}

TEST_F(Operating, MetricsCountAScriptedSessionAndPassPromtool) {
  backend_->SetFriends("alice", {{"bob"}});
  backend_->SetFriends("bob", {{}, {"alice"}});
  backend_->SetStoreHandler([](const MessageRequest& m, MessageResponse*) {
    return m.content() == "refused" ? servegrpc::Status(servegrpc::StatusCode::INTERNAL, "refused")
                                    : servegrpc::Status::OK;
  });
  const auto port = static_cast<unsigned short>(testing_support::UnusedPort());
  auto relay = Start({{"METRICS_ADDR", "127.0.0.1:" + std::to_string(port)}});
  auto scrape = [&] {
    auto a = GetFrom(port, "/metrics");
    return a ? Samples(a->body) : std::map<std::string, double>{};
  };
  auto health = GetFrom(port, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");
  auto chatPort = GetFrom(kRelayPort, "/metrics");
  ASSERT_TRUE(chatPort);
  EXPECT_EQ(chatPort->status, 404) << "port 8001 answers as before";
  EXPECT_EQ(chatPort->body, "Cannot GET /metrics");

  // alice alone: her registration and her fetch task's one step (bob is not there yet).
  auto alice = Connect("/ws/alice");
  ASSERT_TRUE(Eventually([&] { return scrape()["relay_manager_lock_held_seconds_count"] == 2; }));
  auto bob = Connect("/ws/bob");
  EXPECT_EQ(alice->ReadText(), "{\"onlineFriends\":[\"bob\"]}\n");
  EXPECT_EQ(bob->ReadText(), "{\"onlineFriends\":[\"alice\"]}\n");
  for (const char* content : {"hi", "refused"}) {
    const std::string msg =
        std::string(R"({"sender":"alice","recever":"bob","content":")") + content + "\"}";
    alice->SendFrame(kText, msg);
    EXPECT_EQ(bob->ReadText(), msg + "\n");
  }
  alice->SendFrame(kText, R"({"sender":"alice","recever":"carol","content":"nobody"})");
  alice->SendFrame(kText, R"({"sender":"mallory","recever":"bob","content":"forged"})");
  bob->SendFrame(kClose, std::string("\x03\xE8", 2));
  EXPECT_TRUE(bob->ReadFrame());
  EXPECT_EQ(alice->ReadText(), "{\"onlineFriends\":[]}\n");
  ASSERT_TRUE(Eventually([&] {
    auto m = scrape();
    return m["relay_connections_open"] == 1 && m["relay_messages_received_total"] == 4 &&
           m["relay_manager_lock_held_seconds_count"] == 9;
  }));

  auto m = scrape();
  const std::pair<const char*, double> want[] = {
      {"relay_connections_open", 1},
      {"relay_registrations_total", 2},
      {"relay_messages_received_total", 4},
      {"relay_messages_delivered_total", 2},
      {"relay_messages_receiver_not_found_total", 1},
      {"relay_messages_dropped_wrong_sender_total", 1},
      {"relay_message_stores_total{result=\"ok\"}", 1},
      {"relay_message_stores_total{result=\"failed\"}", 1},
      {"relay_presence_updates_written_total", 3},
      {"relay_websocket_write_timeouts_total", 0},
      {"relay_websocket_control_timeouts_total", 0},
      // alice's fetch task, bob's registration and bob's fetch task
      {"relay_backend_call_duration_seconds_count{method=\"GetUserFollowingFollowers\"}", 3},
      {"relay_backend_call_duration_seconds_bucket{method=\"GetUserFollowingFollowers\",le=\"+"
       "Inf\"}",
       3},
      {"relay_backend_call_duration_seconds_count{method=\"SendMessage\"}", 2},
      // two registrations, two fetch steps, three deliveries, bob's two unregistrations
      {"relay_manager_lock_wait_seconds_count", 9},
      {"relay_manager_lock_held_seconds_count", 9},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(m[name], value) << name;
  EXPECT_GT(m["relay_backend_call_duration_seconds_sum{method=\"SendMessage\"}"], 0);
  EXPECT_GT(m["process_resident_memory_bytes"], 1e6);
  EXPECT_GE(m["process_open_fds"], 5);  // stdio, listeners, alice

  // The real reader of this format checks it.
  auto body = GetFrom(port, "/metrics");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string file = ::testing::TempDir() + "relay-metrics.txt";
  { std::ofstream(file) << body->body; }
  const std::string cmd = "promtool check metrics < " + file + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out, "");

  // Health turns to 503 once the drain has begun (alice does not answer its close frame).
  relay->Signal(SIGTERM);
  relay->StderrUntil("drain started");
  health = GetFrom(port, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, "draining\n");
  EXPECT_EQ(relay->Wait(), 0);
}

// With a low descriptor limit: the metrics listener keeps at most 32 connections and never takes
// the last 64 descriptors; what it turns away is closed at once, and chat clients and the store
// call still get theirs.
TEST_F(Operating, MetricsConnectionsAreCappedAndLeaveDescriptorsInReserve) {
  constexpr rlim_t kLimit = 256;
  constexpr std::size_t kCap = 32, kReserve = 64;
  std::atomic<int> stored = 0;
  backend_->SetStoreHandler([&](const MessageRequest&, MessageResponse*) {
    ++stored;
    return servegrpc::Status::OK;
  });
  const auto port = static_cast<unsigned short>(testing_support::UnusedPort());
  RelayProcess relay(RELAY_BINARY, {{"METRICS_ADDR", "127.0.0.1:" + std::to_string(port)}},
                     rlimit{kLimit, kLimit});
  ASSERT_NE(relay.StdoutUntil("└").find("└"), std::string::npos) << relay.StderrUntil("\n");

  // A kept-alive request on a new connection to `to`: the connection while it is answered,
  // nothing once the relay has closed it without an answer.
  auto Held = [](unsigned short to, const std::string& path) -> std::unique_ptr<RawClient> {
    auto c = std::make_unique<RawClient>(to);
    c->Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    if (c->ReadAnswer()) return c;
    EXPECT_TRUE(c->EndsWithoutMoreBytes()) << "left waiting rather than closed";
    return nullptr;
  };
  std::vector<std::unique_ptr<RawClient>> metricsHeld;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < kCap + 8; ++i) {
    if (auto c = Held(port, "/healthz")) {
      metricsHeld.push_back(std::move(c));
    } else {
      ++refused;
    }
  }
  EXPECT_EQ(metricsHeld.size(), kCap);
  EXPECT_EQ(refused, 8u);
  const std::string capped =
      "metrics connections closed at once: 32 connections open, the most "
      "there may be";
  EXPECT_NE(relay.StderrUntil(capped).find(capped), std::string::npos);
  ASSERT_EQ(metricsHeld.size(), kCap);

  // Chat-port connections until only half the reserve is left.
  metricsHeld.back()->Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  auto scrape = metricsHeld.back()->ReadAnswer();
  ASSERT_TRUE(scrape);
  const auto inUse = static_cast<std::size_t>(Samples(scrape->body)["process_open_fds"]);
  ASSERT_GT(inUse, kCap);
  ASSERT_LT(inUse + kReserve, kLimit);
  std::vector<std::unique_ptr<RawClient>> chatHeld;
  while (inUse + chatHeld.size() + kReserve / 2 < kLimit) {
    auto c = Held(kRelayPort, "/x");
    ASSERT_TRUE(c) << chatHeld.size();
    chatHeld.push_back(std::move(c));
  }
  // Below the cap now, but the reserve is short: refused all the same.
  metricsHeld.resize(kCap - 8);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(Held(port, "/healthz")) << i;
  EXPECT_NE(
      relay.StderrUntil("are kept for chat clients and backend calls")
          .find(" descriptors in use, the last 64 are kept for chat clients and backend calls"),
      std::string::npos);

  // Chat clients still connect, and a message is delivered and stored.
  auto alice = Connect("/ws/alice");
  auto bob = Connect("/ws/bob");
  const std::string msg = R"({"sender":"alice","recever":"bob","content":"hi"})";
  alice->SendFrame(kText, msg);
  auto got = bob->ReadText();
  while (got && got->rfind("{\"onlineFriends\"", 0) == 0) got = bob->ReadText();
  EXPECT_EQ(got, msg + "\n");
  EXPECT_TRUE(Eventually([&] { return stored == 1; }));

  // With descriptors back, metrics connections are taken again.
  chatHeld.clear();
  EXPECT_TRUE(Eventually([&] { return Held(port, "/healthz") != nullptr; }));
}

TEST_F(Operating, SignedIdentitiesWhenASecretIsSet) {
  const std::string secret = "a-secret-of-at-least-32-bytes-for-tests";
  char path[] = "/tmp/relay-secret-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
  ::close(fd);
  auto relay = Start({{"AUTH_HS256_SECRET_FILE", path}});
  const std::string alice = auth::MintToken(secret, "alice", std::time(nullptr) + 60);

  auto withQuery = Connect("/ws/alice?token=" + alice);
  auto withHeader = Connect("/ws/alice", "Authorization: Bearer " + alice + "\r\n");
  for (const auto& [path, extra, reason] :
       {std::tuple<std::string, std::string, std::string>{"/ws/alice", "", "missing token"},
        {"/ws/bob?token=" + alice, "", "token subject is not the user ID"},
        {"/ws/alice", "Authorization: Bearer x.y.z\r\n", "malformed token"}}) {
    RawClient c(kRelayPort);
    c.Send(UpgradeRequest(path, extra));
    auto a = c.ReadAnswer();
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->status, 401) << path;
    EXPECT_EQ(a->body, reason) << path;
    EXPECT_EQ(a->Get("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(a->Get("Upgrade"), "");
  }
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Wait(), 0);
  EXPECT_EQ(relay->StderrUntil("drain ended").find(secret), std::string::npos);
  ::unlink(path);
}

// Past CLIENT_MEMORY_LIMIT the connection holding the most gets a close frame 1008 and is
// closed, with a line in the log; the others go on.
TEST_F(Operating, PastTheClientMemoryLimitTheLargestHolderIsClosed) {
  auto relay = Start({{"CLIENT_MEMORY_LIMIT", "256K"}});
  auto alice = Connect("/ws/alice");
  auto bob = Connect("/ws/bob");
  // The header of a 1 MiB frame (masked with a zero key) and 300,000 of its bytes.
  std::string partial("\x81\xFF\x00\x00\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00", 14);
  partial += std::string(300000, 'x');
  alice->Send(partial);
  auto f = alice->ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, kClose);
  EXPECT_EQ(f->payload, "\x03\xF0" + std::string("client memory limit exceeded"));
  EXPECT_TRUE(alice->EndsWithoutMoreBytes());
  const std::string log = relay->StderrUntil("WebSocket error for user alice");
  EXPECT_NE(log.find("client memory limit: closing the connection of 127.0.0.1:"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("WebSocket error for user alice : websocket: client memory limit exceeded"),
            std::string::npos)
      << log;
  const std::string msg = R"({"sender":"bob","recever":"bob","content":"still here"})";
  bob->SendFrame(kText, msg);
  EXPECT_EQ(bob->ReadText(), msg + "\n");
}

// Registrations wait on the friend lookup (under the manager's lock): bob's lookup is held, carol
// waits for the lock behind it. With the bound at 2 the next upgrade is answered 503 with a
// Retry-After instead of 101, and taken again once the two are through; without it, it waits
// its turn like the others.
TEST_F(Operating, PendingRegistrationsPastTheBoundGet503WithRetryAfter) {
  struct Case {
    const char* bound;  // nullptr: unset
    int daveStatus;
  };
  const Case cases[] = {{nullptr, 101}, {"2", 503}};
  Gate gates[std::size(cases)];  // outlive the handlers that wait on them
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    Gate& gate = gates[k];
    SCOPED_TRACE(c.bound ? c.bound : "(unset)");
    backend_->SetFriendsHandler([&gate](const UserID& who, UsersIDsListResponse* resp) {
      if (who.userid() == "bob") gate.Wait(std::chrono::milliseconds(8000));
      auto* following = resp->add_useridslists();
      if (who.userid() == "dave") following->add_useridslist("alice");
      resp->add_useridslists();
      return servegrpc::Status::OK;
    });
    const auto port = static_cast<unsigned short>(testing_support::UnusedPort());
    RelayProcess::Env env = {{"METRICS_ADDR", "127.0.0.1:" + std::to_string(port)}};
    if (c.bound) env.emplace_back("MAX_PENDING_REGISTRATIONS", c.bound);
    auto relay = Start(env);
    auto waiting = [&] {
      auto a = GetFrom(port, "/metrics");
      return a ? Samples(a->body)["relay_registrations_waiting"] : -1;
    };
    auto alice = Connect("/ws/alice");  // alone: no lookup
    ASSERT_TRUE(Eventually([&] { return waiting() == 0; }));
    auto bob = Connect("/ws/bob");
    auto carol = Connect("/ws/carol");
    // alice's fetch and bob's lookup, which holds the lock: carol waits behind it.
    ASSERT_TRUE(Eventually(
        [&] { return waiting() == 2 && backend_->CountCalls("GetUserFollowingFollowers") == 2; }));

    const std::size_t lookups = backend_->CountCalls("GetUserFollowingFollowers");
    auto dave = std::make_unique<RawClient>(kRelayPort);
    dave->Send(UpgradeRequest("/ws/dave"));
    auto a = dave->ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.daveStatus);
    if (c.daveStatus == 503) {
      EXPECT_EQ(a->body, "Service Unavailable");
      const std::string after = a->Get("Retry-After");
      ASSERT_FALSE(after.empty());
      EXPECT_EQ(after.find_first_not_of("0123456789"), std::string::npos) << after;
      EXPECT_GE(std::stoi(after), endpoint::kRetryAfterMin);
      EXPECT_LE(std::stoi(after), endpoint::kRetryAfterMax);
      // Refused before the registration: nothing of dave reached the backend or the lists.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(backend_->CountCalls("GetUserFollowingFollowers"), lookups);
    }
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return waiting() == 0; }));
    if (c.daveStatus == 503) dave = Connect("/ws/dave");
    EXPECT_EQ(dave->ReadText(), "{\"onlineFriends\":[\"alice\"]}\n");
    EXPECT_EQ(alice->ReadText(), "{\"onlineFriends\":[\"dave\"]}\n");
    relay.reset();
    backend_->ClearCalls();
  }
  for (Gate& g : gates) g.Open();
}

// Upgrades that come together are all read before any of their sessions has registered: the
// bound counts those being admitted too, so that no burst passes it.
TEST_F(Operating, ABurstOfUpgradesDoesNotPassTheBound) {
  backend_->SetFriendsHandler([this](const UserID& who, UsersIDsListResponse* resp) {
    if (who.userid() == "bob") gate_.Wait(std::chrono::milliseconds(8000));
    resp->add_useridslists();
    resp->add_useridslists();
    return servegrpc::Status::OK;
  });
  const auto port = static_cast<unsigned short>(testing_support::UnusedPort());
  auto relay = Start(
      {{"METRICS_ADDR", "127.0.0.1:" + std::to_string(port)}, {"MAX_PENDING_REGISTRATIONS", "3"}});
  auto waiting = [&] {
    auto a = GetFrom(port, "/metrics");
    return a ? Samples(a->body)["relay_registrations_waiting"] : -1;
  };
  auto alice = Connect("/ws/alice");
  ASSERT_TRUE(Eventually([&] { return waiting() == 0; }));
  auto bob = Connect("/ws/bob");  // waits on its lookup, holding the lock
  ASSERT_TRUE(Eventually([&] { return waiting() == 1; }));
  std::vector<std::unique_ptr<RawClient>> burst;
  for (int i = 0; i < 8; ++i) burst.push_back(std::make_unique<RawClient>(kRelayPort));
  for (std::size_t i = 0; i < burst.size(); ++i) {
    burst[i]->Send(UpgradeRequest("/ws/b" + std::to_string(i)));
  }
  int upgraded = 0, refused = 0;
  for (auto& c : burst) {
    auto a = c->ReadAnswer();
    ASSERT_TRUE(a);
    upgraded += a->status == 101;
    refused += a->status == 503;
    if (a->status == 503) {
      // The queue of a burst is short: the wait told stays within the bound, in whole seconds.
      const std::string after = a->Get("Retry-After");
      ASSERT_FALSE(after.empty());
      EXPECT_EQ(after.find_first_not_of("0123456789"), std::string::npos) << after;
      EXPECT_GE(std::stoi(after), endpoint::kRetryAfterMin);
      EXPECT_LE(std::stoi(after), endpoint::kRetryAfterMax);
    }
  }
  EXPECT_EQ(upgraded, 2) << "one waiting, two more reach the bound of 3";
  EXPECT_EQ(refused, 6);
  EXPECT_EQ(waiting(), 3);
  gate_.Open();
  ASSERT_TRUE(Eventually([&] { return waiting() == 0; }));
}

// With the bound set, the drain's close keeps 1001 and tells each client when to come back: a
// delay in the reason, drawn per connection within kReconnectSpreadMax.
TEST_F(Operating, DrainWithTheBoundSetTellsClientsWhenToComeBack) {
  auto relay = Start({{"MAX_PENDING_REGISTRATIONS", "100"}});
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 12; ++i) clients.push_back(Connect("/ws/u" + std::to_string(i)));
  relay->Signal(SIGTERM);
  std::set<int> delays;
  for (auto& c : clients) {
    auto f = c->ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, kClose);
    ASSERT_GE(f->payload.size(), 2u);
    EXPECT_EQ(f->payload.substr(0, 2), kGoingAway.substr(0, 2)) << "code 1001";
    const std::string reason = f->payload.substr(2);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reason, m, std::regex("going away; retry after ([0-9]+)s")))
        << reason;
    const int after = std::stoi(m[1]);
    EXPECT_GE(after, 1);
    EXPECT_LE(after, relay::kReconnectSpreadMax);
    delays.insert(after);
    c->SendFrame(kClose, f->payload.substr(0, 2));
  }
  // Twelve draws from ten values, all alike, would mean no spread (odds 1e-11).
  EXPECT_GT(delays.size(), 1u);
  EXPECT_EQ(relay->Wait(std::chrono::seconds(12)), 0);
}

// A bad value of a setting ends the start with a message and status 1, before anything listens.
TEST(Settings, ABadValueEndsTheStartWithStatus1) {
  struct Case {
    RelayProcess::Env env;
    std::string message;
  };
  // A port that is taken, for the metrics listener.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const std::string takenAddr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  const Case cases[] = {
      {{{"METRICS_ADDR", "localhost:9464"}},
       "METRICS_ADDR: \"localhost:9464\" is not an IP address and port such as 127.0.0.1:9464"},
      {{{"METRICS_ADDR", "127.0.0.1:99999"}},
       "METRICS_ADDR: \"127.0.0.1:99999\" is not an IP address and port such as 127.0.0.1:9464"},
      {{{"METRICS_ADDR", takenAddr}}, "failed to listen on METRICS_ADDR: Address already in use"},
      {{{"AUTH_HS256_SECRET", "too-short"}},
       "AUTH_HS256_SECRET: the secret must be at least 32 bytes long, it has 9"},
      {{{"AUTH_HS256_SECRET", ""}},
       "AUTH_HS256_SECRET: the secret must be at least 32 bytes long, it has 0"},
      {{{"AUTH_HS256_SECRET", std::string(40, 'k')}, {"AUTH_HS256_SECRET_FILE", "/etc/hostname"}},
       "set only one of AUTH_HS256_SECRET and AUTH_HS256_SECRET_FILE"},
      {{{"AUTH_HS256_SECRET_FILE", "/nonexistent/secret"}},
       "AUTH_HS256_SECRET_FILE: cannot read /nonexistent/secret: No such file or directory"},
      {{{"CLIENT_MEMORY_LIMIT", "12X"}},
       "CLIENT_MEMORY_LIMIT: \"12X\" is not a number of bytes such as 536870912, 512M, 2G or off"},
      {{{"CLIENT_MEMORY_LIMIT", "-1G"}},
       "CLIENT_MEMORY_LIMIT: \"-1G\" is not a number of bytes such as 536870912, 512M, 2G or off"},
      {{{"DEVICES_PER_USER", "0"}},
       "bad DEVICES_PER_USER \"0\": must be a whole number from 1 to 64"},
      {{{"DEVICES_PER_USER", "65"}},
       "bad DEVICES_PER_USER \"65\": must be a whole number from 1 to 64"},
      {{{"DEVICES_PER_USER", " 2"}},
       "bad DEVICES_PER_USER \" 2\": must be a whole number from 1 to 64"},
      {{{"DEVICES_PER_USER", "+2"}},
       "bad DEVICES_PER_USER \"+2\": must be a whole number from 1 to 64"},
      {{{"MAX_PENDING_REGISTRATIONS", "0"}},
       "bad MAX_PENDING_REGISTRATIONS \"0\": must be a whole number from 1 to 999999999"},
      {{{"RECEIPTS", "ON"}}, "bad RECEIPTS \"ON\": must be on or off"},
      {{{"STORE_UNDELIVERED", "yes"}}, "bad STORE_UNDELIVERED \"yes\": must be on or off"},
  };
  for (const auto& c : cases) {
    RelayProcess relay(RELAY_BINARY, c.env);
    EXPECT_EQ(relay.Wait(), 1) << c.message;
    const std::string log = relay.StderrUntil(c.message);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(log.find("too-short"), std::string::npos) << "the secret is never written";
  }
}

}  // namespace
}  // namespace endpoint_test
