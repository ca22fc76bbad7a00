#pragma once

// An in-process CorvaneService on a free loopback port, for tests: scripted answers, and a
// record of every request with the peer address and ":authority" it came with.

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Chat.grpc.pb.h"

namespace testing_support {

class FakeBackend {
 public:
  using FriendsHandler = std::function<grpc::Status(const UserID&, UsersIDsListResponse*)>;
  using StoreHandler = std::function<grpc::Status(const MessageRequest&, MessageResponse*)>;

  struct Call {
    std::string method;         // "GetUserFollowingFollowers" or "SendMessage"
    std::string peer;           // e.g. "ipv4:127.0.0.1:53422": one per TCP connection
    std::string authority;      // ":authority" as received
    std::string userid;         // GetUserFollowingFollowers
    MessageRequest message;     // SendMessage
    bool has_deadline = false;  // the request carried a "grpc-timeout"
  };

  // Starts on 127.0.0.1 with `port`, or a port chosen by the system for 0. Default answers:
  // an empty friend list and a stored message. port() is 0 when the port could not be taken.
  explicit FakeBackend(int port = 0);
  ~FakeBackend();

  int port() const { return port_; }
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
  class Service;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace testing_support
