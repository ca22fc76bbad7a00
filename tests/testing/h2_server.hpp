#pragma once

// The plumbing the tests' HTTP/2 servers share: a loopback listener whose every connection is
// served by an nghttp2 server session (prior knowledge, no TLS) on a thread of its own, so
// that a connection held up in its handler never holds up another. What a connection does
// with its streams is the H2Conn's.

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace testing_support {

// A header field pointing into `name` and `value`, which must outlive the submit call
// (nghttp2 copies them).
nghttp2_nv Nv(std::string_view name, std::string_view value);

// A gRPC message prefix announcing `length` bytes, and a message with its prefix.
std::string GrpcPrefix(std::size_t length, bool compressed = false);
std::string GrpcFramed(const std::string& bytes, bool compressed = false);

// One connection's side of the server. Every hook runs on the connection's thread.
class H2Conn {
 public:
  virtual ~H2Conn() = default;
  // Sets the session's callbacks; their user data is this object.
  virtual void SetCallbacks(nghttp2_session_callbacks* cb) = 0;
  // After each read has gone through the session, before what it led to is sent: the place
  // for work that may block (a handler), outside nghttp2's callbacks.
  virtual void AfterRecv(nghttp2_session*) {}
  // After everything queued has been sent: false ends the connection, after one more send.
  virtual bool KeepOpen(nghttp2_session*) { return true; }
  // The connection has ended; its socket is closed right after.
  virtual void Closed() {}
};

class H2Server {
 public:
  // Called on the accepting thread for each new connection, with the client's address as
  // "ipv4:127.0.0.1:<port>".
  using NewConn = std::function<std::unique_ptr<H2Conn>(const std::string& peer)>;

  // Listens on 127.0.0.1:`port`, or on a port the system picks for 0, and starts accepting.
  // port() is 0 when the port could not be taken.
  H2Server(int port, NewConn make);
  // Stops accepting, ends every connection and waits for their threads: a handler still
  // running is waited for.
  ~H2Server();
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  int port() const { return port_; }

 private:
  struct Worker {
    int fd = -1;  // -1 once closed; guarded by mu_
    std::unique_ptr<H2Conn> conn;
    std::atomic<bool> done{false};
    std::thread thread;
  };

  void Accept();
  void Serve(Worker& w);

  NewConn make_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::list<Worker> workers_;
  std::thread acceptor_;
};

}  // namespace testing_support
