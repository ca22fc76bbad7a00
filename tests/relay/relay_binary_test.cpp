// The shipped binary: it listens on 8001, prints its banner, reads TRUSTED_ORIGINS, and a
// second instance on the same port fails; it outlives the reader of its log, turns away clients
// it has no descriptor for, and closes connections whose request head does not come. Skipped
// when something else holds port 8001.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay_process.hpp"
#include "test_client.hpp"

namespace endpoint_test {
namespace {

using testing_support::RelayProcess;

bool Port8001IsFree() { return testing_support::PortIsFree(8001); }

// The relay binary with TRUSTED_ORIGINS set when `trustedOrigins` is given, and `files` as its
// descriptor limit when given.
RelayProcess StartRelay(const char* trustedOrigins, std::optional<rlimit> files = std::nullopt) {
  RelayProcess::Env env;
  if (trustedOrigins) env.emplace_back("TRUSTED_ORIGINS", trustedOrigins);
  return RelayProcess(RELAY_BINARY, env, files);
}

TEST(RelayBinary, ListensOn8001PrintsItsBannerAndASecondInstanceFails) {
  if (!Port8001IsFree()) GTEST_SKIP() << "port 8001 is in use";
  RelayProcess relay = StartRelay(" https://A.example , https://b.example:3000 ");
  ASSERT_GT(relay.pid(), 0);

  const std::string banner = relay.StdoutUntil("└");
  EXPECT_NE(banner.find("http://127.0.0.1:8001"), std::string::npos) << banner;
  EXPECT_NE(banner.find("0.0.0.0"), std::string::npos) << banner;
  EXPECT_NE(banner.find("Disabled"), std::string::npos) << banner;
  EXPECT_NE(banner.find(" " + std::to_string(relay.pid()) + " "), std::string::npos) << banner;
  EXPECT_EQ(banner.find('\x1b'), std::string::npos) << "no colours on a pipe";

  {
    RawClient client(8001);
    ASSERT_TRUE(client.connected());
    client.Send("GET /x HTTP/1.1\r\nHost: x\r\nOrigin: https://B.example:3000\r\n\r\n");
    auto a = client.ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 404);
    EXPECT_EQ(a->Get("Access-Control-Allow-Origin"), "https://b.example:3000");
    client.Send("GET /x HTTP/1.1\r\nHost: x\r\nOrigin: https://a.example\r\n\r\n");
    a = client.ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Get("Access-Control-Allow-Origin"), "https://a.example");
  }

  RelayProcess second = StartRelay(nullptr);
  ASSERT_GT(second.pid(), 0);
  EXPECT_EQ(second.Wait(), 1);
  const std::string log = second.StderrUntil("0.0.0.0:8001");
  EXPECT_NE(log.find("failed to listen: Address already in use on 0.0.0.0:8001"), std::string::npos)
      << log;
}

// With LISTEN_ADDR, the banner's URL is the address the relay listens on.
TEST(RelayBinary, BannerUrlIsTheListenAddress) {
  if (!Port8001IsFree()) GTEST_SKIP() << "port 8001 is in use";
  RelayProcess relay(RELAY_BINARY, {{"LISTEN_ADDR", "127.0.0.2:8001"}});
  ASSERT_GT(relay.pid(), 0);
  const std::string banner = relay.StdoutUntil("└");
  EXPECT_NE(banner.find(" http://127.0.0.2:8001 "), std::string::npos) << banner;
  EXPECT_NE(banner.find("(bound on host 127.0.0.2 and port 8001)"), std::string::npos) << banner;
}

struct Ran {
  int status = -1;
  std::string out;
};

// Runs the relay with `args` through the shell and reads one of its two outputs to the end;
// a relay that starts serving instead is stopped after 10 s.
Ran RunWithArguments(const std::string& args, bool stdoutNotStderr) {
  const std::string command = "timeout 10 " + std::string(RELAY_BINARY) + " " + args +
                              (stdoutNotStderr ? " 2>/dev/null" : " 2>&1 >/dev/null");
  Ran r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// --help and --version answer on standard output with status 0; anything else is refused on
// standard error with status 2, before the relay takes any port.
TEST(RelayBinary, AnswersHelpAndVersionAndRefusesOtherArguments) {
  Ran help = RunWithArguments("--help", true);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: chat-relay", 0), 0u) << help.out;
  Ran version = RunWithArguments("--version", true);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("chat-relay ", 0), 0u) << version.out;
  for (const char* bad : {"--port=9000", "serve", "--help --verbose"}) {
    Ran out = RunWithArguments(bad, true);
    EXPECT_EQ(out.status, 2) << bad;
    EXPECT_EQ(out.out, "") << bad;
    Ran err = RunWithArguments(bad, false);
    EXPECT_EQ(err.status, 2) << bad;
    EXPECT_NE(err.out.find("unexpected argument"), std::string::npos) << err.out;
  }
}

// A plain loopback socket, for waits longer than RawClient's.
int ConnectTo8001() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8001);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Received {
  std::string bytes;
  bool ended = false;  // the relay closed the connection (orderly or by a reset)
};

// Reads until the relay closes the connection or `patience` passes without its closing it.
Received ReadToEnd(int fd, std::chrono::milliseconds patience) {
  Received r;
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.ended = true;
      break;
    }
    r.bytes.append(buf, static_cast<size_t>(n));
  }
  return r;
}

TEST(RelayBinary, GoesOnServingWhenTheReaderOfItsLogGoesAway) {
  if (!Port8001IsFree()) GTEST_SKIP() << "port 8001 is in use";
  RelayProcess relay = StartRelay(nullptr);
  ASSERT_GT(relay.pid(), 0);
  relay.StdoutUntil("└");
  relay.CloseOutputs();

  {
    RawClient client(8001);
    client.Send(UpgradeRequest("/ws/alice"));
    auto a = client.ReadAnswer();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 101);
    // Logged twice before the session reads on: the message, and its receiver not found.
    client.SendFrame(kText, R"({"sender":"alice","recever":"bob","content":"hi"})");
    client.SendFrame(kPing, "after the log");
    auto pong = client.ReadFrame();
    ASSERT_TRUE(pong) << "the relay did not live through its log lines";
    EXPECT_EQ(pong->payload, "after the log");
    // Once more as the session ends; and the friend lookup of the registration, which finds
    // no backend, writes to standard output and the log.
    client.Close();
  }
  EXPECT_EQ(relay.Wait(std::chrono::milliseconds(500)), std::nullopt) << "the relay ended";
  RawClient client(8001);
  client.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = client.ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 404);
}

TEST(RelayBinary, RaisesItsDescriptorLimitAndTurnsAwayClientsItHasNoDescriptorFor) {
#ifdef RELAY_SANITIZED
  // UBSan's vptr check probes memory through a pipe; in a relay with no descriptor left that
  // probe fails and UBSan reports a fault that is not there. The plain build runs this case.
  GTEST_SKIP() << "needs a relay built without sanitizers";
#endif
  if (!Port8001IsFree()) GTEST_SKIP() << "port 8001 is in use";
  RelayProcess relay = StartRelay(nullptr, rlimit{32, 64});
  ASSERT_GT(relay.pid(), 0);
  relay.StdoutUntil("└");

  std::ifstream limits("/proc/" + std::to_string(relay.pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "64");
  EXPECT_EQ(hard, "64");

  // Kept-alive connections take the descriptors one by one; past the last, a client is shed
  // at once rather than left in the backlog.
  std::vector<int> held;
  int shed = 0, waiting = 0;
  for (int i = 0; i < 200 && shed < 5 && waiting == 0; ++i) {
    int fd = ConnectTo8001();
    ASSERT_GE(fd, 0);
    const std::string request = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) {
      ++waiting;
      ::close(fd);
      continue;
    }
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 404", 0) == 0) {
      held.push_back(fd);
    } else {
      ++shed;
      ::close(fd);
    }
  }
  EXPECT_EQ(waiting, 0) << "a client was left waiting in the backlog";
  EXPECT_EQ(shed, 5);
  EXPECT_GT(held.size(), 20u);
  EXPECT_LT(held.size(), 64u);

  for (int fd : held) ::close(fd);
  // Descriptors free again: clients are served again.
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    RawClient client(8001);
    client.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    auto a = client.ReadAnswer();
    served = a && a->status == 404;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(relay.Wait(std::chrono::milliseconds(10)), std::nullopt) << "the relay ended";
  const std::string log = relay.StderrUntil("accept failed: ");
  EXPECT_NE(log.find("accept failed: Too many open files; retrying"), std::string::npos) << log;
}

TEST(RelayBinary, ClosesConnectionsWhoseRequestHeadDoesNotComeWithinTenSeconds) {
  if (!Port8001IsFree()) GTEST_SKIP() << "port 8001 is in use";
  RelayProcess relay = StartRelay(nullptr);
  ASSERT_GT(relay.pid(), 0);
  relay.StdoutUntil("└");

  const auto start = std::chrono::steady_clock::now();
  int silent = ConnectTo8001();
  int partial = ConnectTo8001();
  ASSERT_GE(silent, 0);
  ASSERT_GE(partial, 0);
  const std::string head = "GET /x HTTP/1.1\r\nHost: x\r\n";
  ::send(partial, head.data(), head.size(), MSG_NOSIGNAL);

  for (int fd : {silent, partial}) {
    const Received r = ReadToEnd(fd, std::chrono::seconds(15));
    EXPECT_TRUE(r.ended) << fd;
    EXPECT_EQ(r.bytes.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << r.bytes;
    ::close(fd);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9))
      << "closed before its ten seconds";
}

}  // namespace
}  // namespace endpoint_test
