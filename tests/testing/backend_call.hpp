#pragma once

// What a test backend records of one call; the nghttp2 fake and its gRPC C++ twin keep the same
// record, so a test reads either the same way.

#include <string>

#include "Chat.pb.h"

namespace testing_support {

struct BackendCall {
  std::string method;         // "GetUserFollowingFollowers" or "SendMessage"
  std::string peer;           // e.g. "ipv4:127.0.0.1:53422": one per TCP connection
  std::string authority;      // ":authority" as received
  std::string userid;         // GetUserFollowingFollowers
  MessageRequest message;     // SendMessage
  bool has_deadline = false;  // the request carried a "grpc-timeout"
};

}  // namespace testing_support
