#pragma once

// Loopback ports for tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace testing_support {

// A loopback port on which nothing listens (the system picked it and it was let go at once).
inline int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// TCP sockets of this machine in `state` (its code in /proc/net/tcp: "01" established, "06"
// TIME_WAIT) whose local and remote ports `match` accepts.
inline int TcpSockets(std::string_view state,
                      const std::function<bool(int local, int remote)>& match) {
  int n = 0;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, st;
      fields >> slot >> local >> remote >> st;
      auto port_of = [](const std::string& addr) {
        return std::stoi(addr.substr(addr.find(':') + 1), nullptr, 16);
      };
      if (st == state && match(port_of(local), port_of(remote))) ++n;
    }
  }
  return n;
}

}  // namespace testing_support
