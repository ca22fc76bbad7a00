#pragma once

// The two calls to the backend chat service. Each call opens a client channel of its own,
// makes one unary call and closes the channel again; nothing is kept between calls.
// Both are coroutines for the relay's io_context: the call completes on gRPC's side and its
// outcome is posted back, so no relay state is touched from a gRPC thread.

#include <grpcpp/support/status.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "Chat.pb.h"

namespace servegrpc {

// No call waits longer than this for the backend; it is then cancelled on the client side.
inline constexpr std::chrono::seconds kCallTimeout{10};

// The backend's address: "localhost:5001" unless a test has set another.
const std::string& BackendTarget();
void SetBackendTarget(std::string target);

// Initialises the gRPC library for the life of the process and routes gRPC's and protobuf's
// own log lines through the relay's logger. Safe to call more than once.
void InitBackendLink();

// "rpc error: code = <Name> desc = <description>".
std::string FormatRpcError(const grpc::Status& status);

struct FollowingFollowersResult {
  std::vector<UserIDsList> lists;  // empty on failure
  grpc::Status status;
};

boost::asio::awaitable<FollowingFollowersResult> GetFollowingFollowersClient(std::string id);

boost::asio::awaitable<grpc::Status> SendMessageClient(std::string sender, std::string receiver,
                                                       std::string content);

}  // namespace servegrpc
