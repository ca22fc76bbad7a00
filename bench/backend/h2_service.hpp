#pragma once

// Unary gRPC calls served over HTTP/2 (prior knowledge, no TLS) by nghttp2 on Boost.Asio, for the
// bench backend. Built by hand rather than on gRPC C++'s server: the relay opens a fresh
// connection for every call, and gRPC C++'s server side of a fresh connection costs ~0.5 ms of
// CPU and does not scale with connection set-ups made at once, so a benchmark of several relays
// would measure that server instead of the relays.
//
// Several threads, each with its own io_context and its own listening sockets sharing the port
// (SO_REUSEPORT, so the kernel spreads connections); a connection lives on the thread that
// accepted it, with an nghttp2 server session of its own. Streams may run side by side on a
// connection (a reused gRPC channel), each answered once its request has ended.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace bench_backend {

// A call's outcome: grpc-status 0 with the reply message's bytes, or another code (and a short
// ASCII text for grpc-message) sent as a trailers-only answer.
struct Answer {
  int grpc_status = 0;
  std::string reply;
  std::string error;
};

// Called on a connection's thread with the request's :path and its message (prefix removed);
// must be safe to call from several threads at once.
using Handler = std::function<Answer(std::string_view path, std::string_view message)>;

class H2Service {
 public:
  H2Service(int threads, Handler handler);
  ~H2Service();
  H2Service(const H2Service&) = delete;
  H2Service& operator=(const H2Service&) = delete;

  // Takes `port` on 127.0.0.1 (and on ::1 where the host has it) for every thread. Fails with a
  // message when the port is held by anything else already: a stale server must never share it.
  bool Listen(int port, std::string* error);

  // Runs the threads until Stop, which waits for them.
  void Start();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench_backend
