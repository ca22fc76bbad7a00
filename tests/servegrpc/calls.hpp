#pragma once

// The call functions run to their end one at a time, with standard error captured, for the
// tables of backend replies.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "run_call.hpp"
#include "servegrpc/client_grpc.hpp"

namespace servegrpc_test {

inline constexpr const char* kFriendsLine = "error with caliing getuserfollwingfollowers grpc: ";
inline constexpr const char* kStoreLine = "error while calling sendmessage grpc ";

inline servegrpc::FollowingFollowersResult Friends(std::string id) {
  return testing_support::RunCall(servegrpc::GetFollowingFollowersClient(std::move(id)));
}

inline servegrpc::Status Store(std::string sender, std::string receiver, std::string content) {
  return testing_support::RunCall(
      servegrpc::SendMessageClient(std::move(sender), std::move(receiver), std::move(content)));
}

// Runs `body` with standard error captured and returns what was written.
inline std::string Captured(const std::function<void()>& body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string Name(servegrpc::StatusCode code) {
  const std::string text = servegrpc::FormatRpcError(servegrpc::Status(code, ""));
  const auto from = text.find("= ") + 2;
  return text.substr(from, text.find(" desc") - from);
}

}  // namespace servegrpc_test
