#pragma once

// The two calls to the backend chat service. Each call opens a client channel of its own,
// makes one unary call and closes the channel again; nothing is kept between calls.
// Both are coroutines for the relay's io_context: the call completes on gRPC's side and its
// outcome is posted back, so no relay state is touched from a gRPC thread, and the call's
// gRPC objects are destroyed on the caller's executor. That executor must run its handlers
// one at a time (one thread, or a strand). Neither call can be cancelled by its caller.

#include <grpcpp/support/status.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "Chat.pb.h"

namespace servegrpc {

// No call waits longer than this for the backend; it is then cancelled on the client side
// and fails with DEADLINE_EXCEEDED. The request carries no deadline of its own.
inline constexpr std::chrono::seconds kCallTimeout{10};

// The backend's address: "localhost:5001" unless a test has set another. Set it only while
// no call is being made.
const std::string& BackendTarget();
void SetBackendTarget(std::string target);

// Initialises the gRPC library for the life of the process and routes gRPC's and protobuf's
// own log lines through the relay's logger, and starts the one thread that takes gRPC's
// completions. Safe to call more than once; the call functions call it themselves.
void InitBackendLink();

// "rpc error: code = <Name> desc = <description>".
std::string FormatRpcError(const grpc::Status& status);

// Both fail with INTERNAL, before any channel is made, when a request string is not valid
// UTF-8. A failed call logs its own error line before it returns.
struct FollowingFollowersResult {
  std::vector<UserIDsList> lists;  // empty on failure
  grpc::Status status;
};

boost::asio::awaitable<FollowingFollowersResult> GetFollowingFollowersClient(std::string id);

boost::asio::awaitable<grpc::Status> SendMessageClient(std::string sender, std::string receiver,
                                                       std::string content);

}  // namespace servegrpc
