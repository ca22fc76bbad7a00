// The shipped binary as operators run it: the drain on SIGTERM/SIGINT, the metrics and health
// listener, signed identities, and the settings' checks at start. The relay's ports are fixed,
// so the fake backend takes 5001; skipped when 8001 or 5001 is taken.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "auth/token_check.hpp"
#include "fake_backend.hpp"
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

class Drain : public Operating, public ::testing::WithParamInterface<int> {};

TEST_P(Drain, ClientsGetGoingAwayAStoreInFlightReachesTheBackendAndTheRelayExitsZero) {
  std::atomic<bool> storeStarted = false, storeDone = false;
  backend_->SetStoreHandler([&](const MessageRequest&, MessageResponse*) {
    storeStarted = true;
    gate_.Wait(std::chrono::milliseconds(1500));
    storeDone = true;
    return grpc::Status::OK;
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

TEST_F(Operating, ASecondSignalExitsAtOnce) {
  std::atomic<bool> storeStarted = false;
  backend_->SetStoreHandler([&](const MessageRequest&, MessageResponse*) {
    storeStarted = true;
    gate_.Wait(std::chrono::seconds(20));  // held until the test ends
    return grpc::Status::OK;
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

// A bad value of a setting ends the start with a message and status 1, before anything listens.
TEST(Settings, ABadValueEndsTheStartWithStatus1) {
  struct Case {
    RelayProcess::Env env;
    std::string message;
  };
  const Case cases[] = {
      {{{"AUTH_HS256_SECRET", "too-short"}},
       "AUTH_HS256_SECRET: the secret must be at least 32 bytes long, it has 9"},
      {{{"AUTH_HS256_SECRET", ""}},
       "AUTH_HS256_SECRET: the secret must be at least 32 bytes long, it has 0"},
      {{{"AUTH_HS256_SECRET", std::string(40, 'k')}, {"AUTH_HS256_SECRET_FILE", "/etc/hostname"}},
       "set only one of AUTH_HS256_SECRET and AUTH_HS256_SECRET_FILE"},
      {{{"AUTH_HS256_SECRET_FILE", "/nonexistent/secret"}},
       "AUTH_HS256_SECRET_FILE: cannot read /nonexistent/secret: No such file or directory"},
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
