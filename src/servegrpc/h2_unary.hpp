#pragma once

// One unary gRPC call over a plaintext HTTP/2 connection of its own: the name resolved, the
// connection made (pick-first, address_race.hpp), one request, one reply, then GOAWAY and close
// (h2_connection.hpp); the reply read as gRPC reads it (grpc_reply.hpp). One timer bounds the
// whole call. Runs on the caller's executor, which must run its handlers one at a time.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "servegrpc/grpc_reply.hpp"
#include "servegrpc/status.hpp"

namespace google::protobuf {
class MessageLite;
}

namespace servegrpc::h2 {

struct Target {
  std::string host;
  std::string port;
  std::string authority;  // ":authority", e.g. "localhost:5001"
};

// "host:port" as the relay names its backend; a missing host stands for "localhost".
Target ParseTarget(std::string_view target);

struct Outcome {
  Status status;
  // The reply message's bytes (without its prefix) when status is OK.
  std::string reply;
  // The bound ran out before the call ended; the stream was cancelled.
  bool timed_out = false;
  // A connection was made: the backend spoke HTTP/2 to us.
  bool connected = false;
};

// Makes the call and gives up after `timeout`: RST_STREAM CANCEL and DEADLINE_EXCEEDED. The
// request is serialised by the caller's message class; the caller decodes the reply.
boost::asio::awaitable<Outcome> UnaryCall(const Target& target, std::string_view path,
                                          const google::protobuf::MessageLite& request,
                                          std::chrono::steady_clock::duration timeout);

// The same over addresses already resolved, tried in their order (tests of pick-first).
boost::asio::awaitable<Outcome> UnaryCallAt(std::vector<boost::asio::ip::tcp::endpoint> addresses,
                                            const Target& target, std::string_view path,
                                            const google::protobuf::MessageLite& request,
                                            std::chrono::steady_clock::duration timeout);

}  // namespace servegrpc::h2
