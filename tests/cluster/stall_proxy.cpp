/*
 * Forwards bytes both ways between accepted clients and one server, on a single background thread.
 * The constructor binds the listener and learns its port before it starts that thread; the
 * destructor joins the thread before it closes the listener. The thread owns the connected sockets
 * and alone touches them, so they need no lock. Other threads steer it through two atomic flags,
 * which it reads once per turn of its loop.
 */
#include "stall_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace cluster_test {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Everything of `buf` onto `fd`; false once the peer is gone.
bool sendAll(int fd, const char* buf, ssize_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE could end the
    // whole test process.
    const ssize_t w = ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (w <= 0) return false;
    buf += w;
    n -= w;
  }
  return true;
}

}  // namespace

StallProxy::StallProxy(int serverPort) : server_port_(serverPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 16);
  // The bind asked for port 0, so just the kernel knows which port it chose.
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

StallProxy::~StallProxy() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void StallProxy::run() {
  struct Pair {
    int client, server;
  };
  std::vector<Pair> pairs;
  while (!stop_) {
    std::vector<pollfd> fds;
    // One reading per turn, so a Stall() or Heal() in mid-turn cannot disagree with the poll set
    // already built.
    const bool stalled = stalled_;
    if (!stalled) {
      fds.push_back({listener_, POLLIN, 0});
      for (const auto& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
    }
    if (fds.empty() || ::poll(fds.data(), fds.size(), 20) <= 0) {
      // While stalled there is nothing to poll, and the sleep keeps the loop from spinning.
      if (fds.empty()) ::usleep(20000);
      continue;
    }
    // Taken before the accept, which may add a pair that `fds` has no entries for.
    const std::size_t polled = pairs.size();
    if (fds[0].revents & POLLIN) {
      const int client = ::accept(listener_, nullptr, nullptr);
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr = loopback(server_port_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        pairs.push_back({client, server});
      } else {
        ::close(client);
        ::close(server);
      }
    }
    std::vector<Pair> kept;
    for (std::size_t i = 0; i < polled; ++i) {
      bool open = true;
      for (int side = 0; side < 2 && open; ++side) {
        // Entry 0 is the listener, so pair 1 has its client at 3 and its server at 4.
        if (!(fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = side == 0 ? pairs[i].client : pairs[i].server;
        const int to = side == 0 ? pairs[i].server : pairs[i].client;
        char buf[65536];
        const ssize_t n = ::read(from, buf, sizeof buf);
        // End of input on either side closes both sockets of the pair.
        open = n > 0 && sendAll(to, buf, n);
      }
      if (open) {
        kept.push_back(pairs[i]);
      } else {
        ::close(pairs[i].client);
        ::close(pairs[i].server);
      }
    }
    // The pair accepted in this turn had no poll entry yet.
    for (std::size_t i = polled; i < pairs.size(); ++i) kept.push_back(pairs[i]);
    pairs = std::move(kept);
  }
  for (const auto& p : pairs) {
    ::close(p.client);
    ::close(p.server);
  }
}

}  // namespace cluster_test
