// The shipped binary with a backend on port 5001 that stops answering (it accepts calls and
// holds them): one store runs out its bound, every later one fails at once, so messages to
// several users do not wait a bound each; once the backend answers again, stores go through,
// and a user who registered while calls failed at once gets the presence it missed.
// Skipped when port 8001 or 5001 is taken.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_backend.hpp"
#include "test_client.hpp"

namespace servegrpc_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using endpoint_test::RawClient;

bool PortIsFree(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// The relay binary with its standard error on a pipe (its banner dropped), ended when this goes.
class Relay {
 public:
  Relay() {
    int err[2];
    if (::pipe(err) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::close(err[0]);
      ::execl(RELAY_BINARY, RELAY_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err[1]);
    err_ = err[0];
  }
  ~Relay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }

  // Everything logged so far, after waiting up to `bound` for `needle` to appear `count` times.
  std::string Log(const std::string& needle = "", int count = 1, Clock::duration bound = 0s) {
    const auto until = Clock::now() + bound;
    for (;;) {
      pollfd p{err_, POLLIN, 0};
      while (::poll(&p, 1, 0) > 0) {
        char buf[4096];
        const ssize_t n = ::read(err_, buf, sizeof buf);
        if (n <= 0) break;
        text_.append(buf, static_cast<size_t>(n));
      }
      if (needle.empty() || Count(needle) >= count || Clock::now() >= until) return text_;
      ::usleep(20000);
    }
  }

  int Count(const std::string& needle) const {
    int n = 0;
    for (auto at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string text_;
};

std::unique_ptr<RawClient> Connect(const std::string& user) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto c = std::make_unique<RawClient>(8001);
    if (c->connected()) {
      c->Send(endpoint_test::UpgradeRequest("/ws/" + user));
      auto a = c->ReadAnswer(true);
      if (a && a->status == 101) return c;
    }
    ::usleep(50000);
  }
  return nullptr;
}

// Holds every call while closed, as a backend that accepts and never answers.
class Gate {
 public:
  void Close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = false;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 90s, [&] { return !closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

TEST(HungBackend, MessagesToSeveralUsersWaitOneBoundNotOneEach) {
  if (!PortIsFree(8001) || !PortIsFree(5001)) GTEST_SKIP() << "port 8001 or 5001 is in use";
  testing_support::FakeBackend backend(5001);
  ASSERT_EQ(backend.port(), 5001);
  Gate gate;
  backend.SetFriendsHandler([&](const UserID&, UsersIDsListResponse*) {
    gate.Pass();
    return servegrpc::Status::OK;
  });
  backend.SetStoreHandler([&](const MessageRequest&, MessageResponse*) {
    gate.Pass();
    return servegrpc::Status::OK;
  });

  Relay relay;
  auto sender = Connect("S");
  ASSERT_TRUE(sender);
  const std::vector<std::string> users = {"R1", "R2", "R3", "R4", "R5"};
  std::vector<std::unique_ptr<RawClient>> receivers;
  for (const auto& u : users) {
    receivers.push_back(Connect(u));
    ASSERT_TRUE(receivers.back()) << u;
  }
  // Every registration's lookups have been answered: one for the first user, two for each
  // later one.
  const size_t lookups = 1 + 2 * users.size();
  for (int i = 0; i < 500 && backend.CountCalls("GetUserFollowingFollowers") < lookups; ++i) {
    ::usleep(10000);
  }
  ASSERT_EQ(backend.CountCalls("GetUserFollowingFollowers"), lookups);

  gate.Close();
  const auto sent = Clock::now();
  for (const auto& u : users) {
    sender->SendFrame(endpoint_test::kText,
                      R"({"sender":"S","recever":")" + u + R"(","content":"to )" + u + R"("})");
  }
  sender->SendFrame(endpoint_test::kText, R"({"sender":"S","recever":"gone","content":"x"})");

  std::vector<Clock::duration> arrived;
  for (size_t i = 0; i < users.size(); ++i) {
    std::optional<std::string> text;
    // Reads give up after a few seconds; the first store's bound is longer than that.
    for (int attempt = 0; attempt < 6 && !text; ++attempt) text = receivers[i]->ReadText();
    ASSERT_TRUE(text) << users[i];
    EXPECT_NE(text->find("\"content\":\"to " + users[i] + "\""), std::string::npos) << *text;
    arrived.push_back(Clock::now() - sent);
  }
  const std::string log = relay.Log("Recever gone not found", 1, 10s);
  EXPECT_EQ(relay.Count("error Saving message to gRPC R1 :rpc error: code = DeadlineExceeded"), 1)
      << log;
  for (size_t i = 1; i < users.size(); ++i) {
    EXPECT_EQ(relay.Count("error Saving message to gRPC " + users[i] +
                          " :rpc error: code = Unavailable desc = backend not answering"),
              1)
        << log;
  }
  EXPECT_EQ(relay.Count("Recever gone not found"), 1) << log;
  // One bound in all, where each message used to wait one more: 10, 20, 30 and 40 s.
  EXPECT_LT(arrived.back() - arrived[1], 5s);
  for (size_t i = 0; i < arrived.size(); ++i) {
    std::printf("message to %s arrived after %.2f s\n", users[i].c_str(),
                std::chrono::duration<double>(arrived[i]).count());
  }
  EXPECT_EQ(backend.CountCalls("SendMessage"), 1u) << "a failed-at-once store reached the backend";

  // The backend answers again: the probe that waits on it gets its answer, and stores go
  // through once more.
  gate.Open();
  relay.Log("backend answering again", 1, 30s);
  ASSERT_EQ(relay.Count("backend answering again"), 1) << relay.Log();
  sender->SendFrame(endpoint_test::kText, R"({"sender":"S","recever":"R1","content":"back"})");
  auto text = receivers[0]->ReadText();
  ASSERT_TRUE(text);
  for (int i = 0; i < 500 && backend.CountCalls("SendMessage") < 2; ++i) ::usleep(10000);
  EXPECT_EQ(backend.CountCalls("SendMessage"), 2u);
  const std::string after = relay.Log();
  EXPECT_EQ(relay.Count("error Saving message"), static_cast<int>(users.size())) << after;
}

// carol registers while calls fail at once: her lookups fail, so neither she nor alice, her
// friend online before her, hears of the other. Once the backend answers again, each does.
TEST(HungBackend, ARegistrationWhileCallsFailAtOnceGetsItsPresenceOnceTheBackendAnswers) {
  if (!PortIsFree(8001) || !PortIsFree(5001)) GTEST_SKIP() << "port 8001 or 5001 is in use";
  testing_support::FakeBackend backend(5001);
  ASSERT_EQ(backend.port(), 5001);
  Gate gate;
  backend.SetFriendsHandler([&](const UserID& user, UsersIDsListResponse* resp) {
    gate.Pass();
    if (user.userid() == "alice") resp->add_useridslists()->add_useridslist("carol");
    if (user.userid() == "carol") resp->add_useridslists()->add_useridslist("alice");
    return servegrpc::Status::OK;
  });
  backend.SetStoreHandler([&](const MessageRequest&, MessageResponse*) {
    gate.Pass();
    return servegrpc::Status::OK;
  });

  Relay relay;
  auto alice = Connect("alice");
  ASSERT_TRUE(alice);
  for (int i = 0; i < 500 && backend.CountCalls("GetUserFollowingFollowers") < 1; ++i) {
    ::usleep(10000);
  }
  // alice's message to herself: its store runs out the bound, and calls fail at once after it.
  gate.Close();
  alice->SendFrame(endpoint_test::kText,
                   R"({"sender":"alice","recever":"alice","content":"hold"})");
  relay.Log("backend not answering", 1, 30s);
  ASSERT_EQ(relay.Count("backend not answering"), 1) << relay.Log();
  auto echo = alice->ReadText();
  ASSERT_TRUE(echo);
  EXPECT_NE(echo->find("\"content\":\"hold\""), std::string::npos) << *echo;

  auto carol = Connect("carol");
  ASSERT_TRUE(carol);
  const std::string failedLookup =
      "error with caliing getuserfollwingfollowers grpc: rpc error: code = Unavailable";
  relay.Log(failedLookup, 2, 10s);
  ASSERT_EQ(relay.Count(failedLookup), 2) << relay.Log();
  auto lookupsOf = [&](const std::string& user) {
    size_t n = 0;
    for (const auto& call : backend.calls()) n += call.userid == user;
    return n;
  };
  EXPECT_EQ(lookupsOf("carol"), 0u) << "a failed-at-once lookup reached the backend";

  gate.Open();
  relay.Log("presence: friend lookups made again for 1 registrations", 1, 30s);
  EXPECT_EQ(relay.Count("backend answering again"), 1) << relay.Log();
  // Nothing came before: the first record either reads is the one the retry sent.
  EXPECT_EQ(alice->ReadText(), "{\"onlineFriends\":[\"carol\"]}\n");
  EXPECT_EQ(carol->ReadText(), "{\"onlineFriends\":[\"alice\"]}\n");
  EXPECT_EQ(relay.Count("presence: friend lookups made again for 1 registrations"), 1)
      << relay.Log();
  EXPECT_EQ(lookupsOf("carol"), 1u);
}

}  // namespace
}  // namespace servegrpc_test
