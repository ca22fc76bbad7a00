#pragma once

// The two calls to the backend chat service. Each call makes a connection of its own, one
// unary gRPC call over it and closes it again (HTTP/2 GOAWAY, then the socket).
// Both are coroutines on the caller's executor, which must run its handlers one at a time
// (one thread, or a strand); only the name resolution runs on Asio's resolver thread.
// Neither call can be cancelled by its caller.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Chat.pb.h"
#include "servegrpc/status.hpp"

namespace servegrpc {

// No call waits longer than this for the backend; it is then cancelled on the client side
// (RST_STREAM CANCEL) and fails with DEADLINE_EXCEEDED. The request carries no deadline.
// After such a time-out the backend counts as not answering: calls fail at once with
// UNAVAILABLE until a probe finds it answering again (see backend_watch.hpp).
inline constexpr std::chrono::seconds kCallTimeout{10};

// The backend's address: "localhost:5001" unless a test has set another. Set it only while
// no call is being made; setting it also forgets whether the backend answers.
const std::string& BackendTarget();
void SetBackendTarget(std::string target);

// Called on the calls' executor each time the backend answers a probe again after a time-out
// had made calls fail at once. Set once, before the first call.
void OnBackendAnswering(std::function<void()> hook);

// Routes protobuf's own log lines through the relay's logger. Safe to call more than once;
// the call functions call it themselves.
void InitBackendLink();

// Both fail with INTERNAL, before any connection is made, when a request string is not valid
// UTF-8. A failed call logs its own error line before it returns.
struct FollowingFollowersResult {
  std::vector<UserIDsList> lists;  // empty on failure
  Status status;
};

boost::asio::awaitable<FollowingFollowersResult> GetFollowingFollowersClient(std::string id);

boost::asio::awaitable<Status> SendMessageClient(std::string sender, std::string receiver,
                                                 std::string content);

}  // namespace servegrpc
