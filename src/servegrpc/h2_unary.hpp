#pragma once

// One unary gRPC call over a plaintext HTTP/2 connection of its own: the name resolved, the
// connection made (pick-first), one request, one reply, then GOAWAY and close. HTTP/2 itself
// (framing, HPACK, flow control) is nghttp2's; the gRPC layer on top is this file's: request
// headers, the 5-byte message prefix, and reading the reply's headers, message and trailers.
// Runs on the caller's executor, which must run its handlers one at a time.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "servegrpc/status.hpp"

namespace google::protobuf {
class MessageLite;
}

namespace servegrpc::h2 {

// A reply message longer than this fails the call with RESOURCE_EXHAUSTED.
inline constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;

// A connection attempt (TCP and the HTTP/2 SETTINGS exchange) not completed by then is given
// up; the next address is tried when the current attempt has not completed after kStagger.
inline constexpr std::chrono::seconds kConnectTimeout{20};
inline constexpr std::chrono::milliseconds kStagger{250};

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

// The code a gRPC client gives a reply without "grpc-status", from its HTTP status.
StatusCode CodeFromHttpStatus(int http_status);

// The code a gRPC client gives a stream reset with this HTTP/2 error code.
StatusCode CodeFromResetError(std::uint32_t h2_error);

// "grpc-message" as sent: percent-encoded; a malformed escape is kept as it is.
std::string PercentDecode(std::string_view text);

}  // namespace servegrpc::h2
