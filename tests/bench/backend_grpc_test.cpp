// The bench backend against gRPC C++'s own client, as bench/floor's reference modes call it: one
// channel whose streams run side by side on one connection, and a fresh channel per call.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Chat.grpc.pb.h"
#include "backend/h2_service.hpp"
#include "backend/ring_backend.hpp"
#include "ports.hpp"

namespace {

using bench_backend::H2Service;
using bench_backend::RingBackend;

// Runs the service for one test over `ring`, which it holds by reference: declare the ring first,
// so that it outlives this. port stays 0 when no port could be bound, and each test asserts on
// that before it connects.
struct Served {
  explicit Served(RingBackend& ring)
      : service(2,
                [&ring](std::string_view path, std::string_view m) { return ring.Call(path, m); }) {
    std::string error;
    // Listen may fail on a port, so up to five are tried; Start runs only once one is bound.
    for (int tries = 0; tries < 5 && port == 0; ++tries) {
      const int p = testing_support::UnusedPort();
      if (service.Listen(p, &error)) port = p;
    }
    if (port != 0) service.Start();
  }
  ~Served() { service.Stop(); }

  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                               grpc::InsecureChannelCredentials());
  }

  H2Service service;
  int port = 0;
};

// Sends one message; the deadline makes a call that gets no answer end with an error instead of
// hanging the test.
grpc::Status Store(CorvaneService::Stub& stub, std::string* answer) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  MessageRequest req;
  req.set_sender("u1");
  req.set_receiver("u2");
  req.set_content("hello");
  MessageResponse resp;
  const grpc::Status st = stub.SendMessage(&ctx, req, &resp);
  *answer = resp.message();
  return st;
}

// Many calls in flight on one connection: each stream gets its own answer.
TEST(BenchBackendGrpc, StreamsSideBySideOnOneChannel) {
  RingBackend ring({1000, 4, true});
  Served s(ring);
  ASSERT_NE(s.port, 0);
  auto stub = CorvaneService::NewStub(s.Channel());
  constexpr int kThreads = 8, kCalls = 25;
  // Counted here and checked after the joins, since eight threads report at once.
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Odd calls store and even ones query, so both kinds are mixed on the channel.
        if (i % 2) {
          std::string answer;
          if (!Store(*stub, &answer).ok() || answer != "stored") ++wrong;
          continue;
        }
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        UserID req;
        // Calls stay below 100 per thread, so each user is asked for once: thread 3, call 4 asks
        // for u304.
        const int user = t * 100 + i;
        req.set_userid("u" + std::to_string(user));
        UsersIDsListResponse resp;
        // Each answer names the user asked for first: answers never cross between streams.
        if (!stub->GetUserFollowingFollowers(&ctx, req, &resp).ok() ||
            resp.useridslists_size() != 2 || resp.useridslists(0).useridslist_size() != 3 ||
            resp.useridslists(0).useridslist(0) != req.userid()) {
          ++wrong;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
  // Of the calls 0 to 24, 12 are odd: 8 * 12 = 96 stores.
  EXPECT_EQ(ring.stores(), static_cast<unsigned long long>(kThreads * (kCalls / 2)));
}

// A fresh channel per call, and a method the service does not have.
TEST(BenchBackendGrpc, FreshChannelsAndUnknownMethod) {
  RingBackend ring({1000, 4, true});
  Served s(ring);
  ASSERT_NE(s.port, 0);
  for (int i = 0; i < 5; ++i) {
    auto stub = CorvaneService::NewStub(s.Channel());
    std::string answer;
    const grpc::Status st = Store(*stub, &answer);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(answer, "stored");
  }
  // The generated stub has no such method; a generic one takes the path as text.
  grpc::GenericStub generic(s.Channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::Slice body(UserID().SerializeAsString());
  grpc::ByteBuffer request(&body, 1), reply;
  grpc::Status st;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  generic.UnaryCall(&ctx, "/CorvaneService/Nothing", grpc::StubOptions(), &request, &reply,
                    [&](grpc::Status s2) {
                      // Runs on a gRPC thread. Notifying under the lock keeps the waiting test
                      // from returning, and destroying cv, before notify_one is done.
                      std::lock_guard<std::mutex> g(mu);
                      st = std::move(s2);
                      done = true;
                      cv.notify_one();
                    });
  std::unique_lock<std::mutex> lock(mu);
  // Twice the call's deadline, so a call without an answer ends by itself and fails on its status
  // below.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; }));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
