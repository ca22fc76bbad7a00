#pragma once

// An in-process CorvaneService on a loopback port, for tests: scripted answers, and a record of
// every request with the peer address and ":authority" it came with. It speaks gRPC's unary
// calls over HTTP/2 itself (nghttp2), with no gRPC library, so that the tests using it run
// under ThreadSanitizer too. Handlers run on the thread of the call's connection; each
// connection has its own, so a handler that blocks holds up no other call.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Chat.pb.h"
#include "backend_call.hpp"
#include "servegrpc/status.hpp"

namespace testing_support {

class H2Server;

class FakeBackend {
 public:
  using FriendsHandler = std::function<servegrpc::Status(const UserID&, UsersIDsListResponse*)>;
  using StoreHandler = std::function<servegrpc::Status(const MessageRequest&, MessageResponse*)>;

  using Call = BackendCall;

  // Starts on 127.0.0.1 with `port`, or a port chosen by the system for 0. Default answers:
  // an empty friend list and a stored message. port() is 0 when the port could not be taken.
  explicit FakeBackend(int port = 0);
  // Waits for handlers still running.
  ~FakeBackend();

  int port() const;
  // "localhost:<port>", the form the relay uses for its backend.
  std::string target() const;

  void SetFriendsHandler(FriendsHandler h);
  void SetStoreHandler(StoreHandler h);
  // Answers GetUserFollowingFollowers from a fixed table: user -> lists.
  void SetFriends(const std::string& user, std::vector<std::vector<std::string>> lists);

  std::vector<Call> calls() const;
  size_t CountCalls(const std::string& method) const;
  void ClearCalls();

 private:
  class Conn;

  servegrpc::Status Friends(Call call, const UserID& req, UsersIDsListResponse* resp);
  servegrpc::Status Store(Call call, const MessageRequest& req, MessageResponse* resp);

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  FriendsHandler friends_;
  StoreHandler store_;
  std::map<std::string, std::vector<std::vector<std::string>>> table_;
  // Last, so that its connections (and their handlers) end before what they use goes.
  std::unique_ptr<H2Server> server_;
};

}  // namespace testing_support
