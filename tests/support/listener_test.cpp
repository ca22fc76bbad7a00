// support::OpenListener asks the kernel for the largest backlog, so that net.core.somaxconn,
// not a constant of ours, bounds the connections waiting to be accepted. Checked in a network
// namespace of the test's own, whose somaxconn it may raise without touching the machine's.

#include "support/listener.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace asio = boost::asio;

// The Send-Q that `ss` shows for the listener on `port`: its backlog; -1 when not found.
long ListenBacklog(unsigned short port) {
  const std::string cmd = "ss -Hltn 'sport = :" + std::to_string(port) + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  std::istringstream line(out);
  std::string state;
  long recvQ = -1, sendQ = -1;
  if (!(line >> state >> recvQ >> sendQ)) return -1;
  return sendQ;
}

// In a child with a network namespace of its own and somaxconn at `somaxconn`: the backlog of
// a listener that OpenListener made, or a negative code (-2: no namespace to be had here).
long BacklogWithSomaxconn(int somaxconn) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    long answer = -2;
    if (::unshare(CLONE_NEWNET) == 0) {
      std::ofstream("/proc/sys/net/core/somaxconn") << somaxconn;
      asio::io_context io;
      asio::ip::tcp::acceptor acceptor(io);
      const auto ec = support::OpenListener(acceptor, {asio::ip::make_address("0.0.0.0"), 0});
      answer = ec ? -3 : ListenBacklog(acceptor.local_endpoint().port());
    }
    (void)!::write(fds[1], &answer, sizeof answer);
    ::_exit(0);
  }
  ::close(fds[1]);
  long answer = -1;
  if (::read(fds[0], &answer, sizeof answer) != sizeof answer) answer = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

TEST(Listener, TheBacklogIsWhateverSomaxconnAllows) {
  // Below, at and past the 4,096 that SOMAXCONN names.
  for (int somaxconn : {1024, 4096, 65535}) {
    const long backlog = BacklogWithSomaxconn(somaxconn);
    if (backlog == -2) GTEST_SKIP() << "no network namespace of our own here";
    EXPECT_EQ(backlog, somaxconn) << "somaxconn " << somaxconn;
  }
}

}  // namespace
