// The shipped binary: it listens on 8001, prints its banner, reads TRUSTED_ORIGINS, and a
// second instance on the same port fails. Skipped when something else holds port 8001.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "test_client.hpp"

namespace endpoint_test {
namespace {

bool Port8001IsFree() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8001);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// A started relay, with its standard output and error on pipes; stopped when it goes.
class Child {
 public:
  explicit Child(const char* trustedOrigins) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::close(out[0]);
      ::close(err[0]);
      if (trustedOrigins) ::setenv("TRUSTED_ORIGINS", trustedOrigins, 1);
      ::execl(RELAY_BINARY, RELAY_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  pid_t pid() const { return pid_; }

  // Reads `fd` until `needle` has appeared or ten seconds have passed; returns all read.
  static std::string ReadUntil(int fd, const std::string& needle, std::string& text) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }
  std::string StdoutUntil(const std::string& needle) { return ReadUntil(out_, needle, out_text_); }
  std::string StderrUntil(const std::string& needle) { return ReadUntil(err_, needle, err_text_); }

  // The exit status, if the process ends within ten seconds.
  std::optional<int> Wait() {
    for (int i = 0; i < 1000 && !status_; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      } else {
        ::usleep(10000);
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
  std::optional<int> status_;
};

TEST(RelayBinary, ListensOn8001PrintsItsBannerAndASecondInstanceFails) {
  if (!Port8001IsFree()) GTEST_SKIP() << "port 8001 is in use";
  Child relay(" https://A.example , https://b.example:3000 ");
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

  Child second(nullptr);
  ASSERT_GT(second.pid(), 0);
  EXPECT_EQ(second.Wait(), 1);
  const std::string log = second.StderrUntil("failed to listen: ");
  EXPECT_NE(log.find("failed to listen: Address already in use"), std::string::npos) << log;
}

}  // namespace
}  // namespace endpoint_test
