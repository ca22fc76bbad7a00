#pragma once

// FakeBackend's twin on a real gRPC C++ server, for the test of the call functions, which must
// meet gRPC's own server. Every other test uses FakeBackend (fake_backend.hpp): gRPC's and
// abseil's libraries come without ThreadSanitizer instrumentation, so a process with this
// server in it cannot run under TSan (the test is labelled grpc_in_process).

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Chat.grpc.pb.h"
#include "backend_call.hpp"

namespace testing_support {

class GrpcFakeBackend {
 public:
  using FriendsHandler = std::function<grpc::Status(const UserID&, UsersIDsListResponse*)>;
  using StoreHandler = std::function<grpc::Status(const MessageRequest&, MessageResponse*)>;

  using Call = BackendCall;

  // Starts on 127.0.0.1 with `port`, or a port chosen by the system for 0. Default answers:
  // an empty friend list and a stored message. port() is 0 when the port could not be taken.
  explicit GrpcFakeBackend(int port = 0);
  ~GrpcFakeBackend();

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
