/*
 * Serves the same two calls through gRPC's own C++ server. Each service method records its call
 * under a mutex, takes a scripted handler or a default answer, and runs the handler after
 * unlocking. The outer class starts and stops the server, and its setters and getters reach the
 * service's state under that same mutex, because gRPC runs the methods on its own threads.
 */
#include "grpc_fake_backend.hpp"

#include <map>

namespace testing_support {

class GrpcFakeBackend::Service final : public CorvaneService::Service {
 public:
  grpc::Status GetUserFollowingFollowers(grpc::ServerContext* ctx, const UserID* req,
                                         UsersIDsListResponse* resp) override {
    FriendsHandler h;
    {
      std::lock_guard<std::mutex> g(mu);
      Call c{"GetUserFollowingFollowers",
             ctx->peer(),
             Authority(ctx),
             req->userid(),
             {},
             HasDeadline(ctx)};
      calls.push_back(std::move(c));
      // Copied so that it can run unlocked: a slow handler then does not hold up other calls or
      // the test's own setters and getters.
      h = friends;
      if (!h) {
        auto it = table.find(req->userid());
        if (it != table.end()) {
          for (const auto& list : it->second) {
            auto* entry = resp->add_useridslists();
            for (const auto& id : list) entry->add_useridslist(id);
          }
        }
        return grpc::Status::OK;
      }
    }
    return h(*req, resp);
  }

  grpc::Status SendMessage(grpc::ServerContext* ctx, const MessageRequest* req,
                           MessageResponse* resp) override {
    StoreHandler h;
    {
      std::lock_guard<std::mutex> g(mu);
      calls.push_back(Call{"SendMessage", ctx->peer(), Authority(ctx), {}, *req, HasDeadline(ctx)});
      h = store;
    }
    if (h) return h(*req, resp);
    resp->set_message("stored");
    return grpc::Status::OK;
  }

  static std::string Authority(grpc::ServerContext* ctx) {
    auto a = ctx->ExperimentalGetAuthority();
    return std::string(a.data(), a.size());
  }

  // gRPC gives a call without a timeout an infinite deadline, which becomes time_point::max()
  // here.
  static bool HasDeadline(grpc::ServerContext* ctx) {
    return ctx->deadline() != std::chrono::system_clock::time_point::max();
  }

  mutable std::mutex mu;
  std::vector<Call> calls;
  FriendsHandler friends;
  StoreHandler store;
  std::map<std::string, std::vector<std::vector<std::string>>> table;
};

GrpcFakeBackend::GrpcFakeBackend(int port) : service_(std::make_unique<Service>()) {
  grpc::ServerBuilder builder;
  // A stale server must never silently share the port with this one.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // port_ is filled in by BuildAndStart, not here, and stays 0 when the port is not bound.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &port_);
  // The server keeps a plain pointer to the service; service_ is declared before server_ and so
  // destroyed after it.
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
}

GrpcFakeBackend::~GrpcFakeBackend() {
  // BuildAndStart returns null when it fails. Running calls get one second before they are
  // cancelled; a handler that does not return still holds up the end.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

std::string GrpcFakeBackend::target() const { return "localhost:" + std::to_string(port_); }

void GrpcFakeBackend::SetFriendsHandler(FriendsHandler h) {
  std::lock_guard<std::mutex> g(service_->mu);
  service_->friends = std::move(h);
}

void GrpcFakeBackend::SetStoreHandler(StoreHandler h) {
  std::lock_guard<std::mutex> g(service_->mu);
  service_->store = std::move(h);
}

void GrpcFakeBackend::SetFriends(const std::string& user,
                                 std::vector<std::vector<std::string>> lists) {
  std::lock_guard<std::mutex> g(service_->mu);
  service_->table[user] = std::move(lists);
}

std::vector<GrpcFakeBackend::Call> GrpcFakeBackend::calls() const {
  std::lock_guard<std::mutex> g(service_->mu);
  return service_->calls;
}

size_t GrpcFakeBackend::CountCalls(const std::string& method) const {
  std::lock_guard<std::mutex> g(service_->mu);
  size_t n = 0;
  for (const auto& c : service_->calls) n += c.method == method;
  return n;
}

// Drops the record alone; handlers and table stay.
void GrpcFakeBackend::ClearCalls() {
  std::lock_guard<std::mutex> g(service_->mu);
  service_->calls.clear();
}

}  // namespace testing_support
