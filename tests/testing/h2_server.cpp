#include "h2_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace testing_support {

namespace {

bool SendAll(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

std::string GrpcPrefix(std::size_t length, bool compressed) {
  std::string p(5, '\0');
  p[0] = compressed ? 1 : 0;
  for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
  return p;
}

std::string GrpcFramed(const std::string& bytes, bool compressed) {
  return GrpcPrefix(bytes.size(), compressed) + bytes;
}

H2Server::H2Server(int port, NewConn make) : make_(std::move(make)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port of a server just gone may still have connections in TIME_WAIT; taking it again
  // is fine. SO_REUSEPORT stays off: a stale server must never share the port with this one.
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

H2Server::~H2Server() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& w : workers_) {
      if (w.fd >= 0) ::shutdown(w.fd, SHUT_RDWR);
    }
  }
  for (auto& w : workers_) w.thread.join();
}

void H2Server::Accept() {
  while (!stopping_) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Small frames (WINDOW_UPDATE, replies) must not wait for the client's delayed ACK.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char ip[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    auto conn = make_("ipv4:" + std::string(ip) + ":" + std::to_string(ntohs(from.sin_port)));
    std::lock_guard<std::mutex> g(mu_);
    // Threads of connections that have ended are joined here, so a long test does not pile
    // them up.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    Worker& w = workers_.emplace_back();
    w.fd = fd;
    w.conn = std::move(conn);
    w.thread = std::thread([this, &w] { Serve(w); });
  }
}

void H2Server::Serve(Worker& w) {
  H2Conn* conn = w.conn.get();
  const int fd = w.fd;  // only this thread closes it
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  conn->SetCallbacks(cb);
  nghttp2_session* session = nullptr;
  nghttp2_session_server_new(&session, cb, conn);
  nghttp2_session_callbacks_del(cb);
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

  const auto flush = [&] {
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n <= 0) return true;
      if (!SendAll(fd, data, static_cast<std::size_t>(n))) return false;
    }
  };
  uint8_t buf[16384];
  while (flush()) {
    if (!conn->KeepOpen(session)) {
      flush();
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // The timeout only bounds how long a stop can go unseen; shutting the socket down wakes it.
    if (::poll(&p, 1, 200) == 0) {
      if (stopping_) break;
      continue;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(session, buf, static_cast<std::size_t>(n)) < 0) break;
    conn->AfterRecv(session);
  }
  nghttp2_session_del(session);
  conn->Closed();
  {
    std::lock_guard<std::mutex> g(mu_);
    ::close(fd);
    w.fd = -1;
  }
  w.done = true;
}

}  // namespace testing_support
