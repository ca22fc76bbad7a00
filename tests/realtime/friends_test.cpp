// The friend lookup against a fake backend: what one lookup hands back, and when.

#include "realtime/friends.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fake_backend.hpp"
#include "realtime_fakes.hpp"
#include "servegrpc/client_grpc.hpp"

namespace realtime_test {
namespace {

using realtime::FriendChannel;
using realtime::FriendList;

struct Received {
  std::vector<FriendList> lists;
  std::vector<boost::system::error_code> codes;  // the one each list came with
  bool closed = false;
};

asio::awaitable<void> readAll(std::shared_ptr<FriendChannel> channel,
                              std::shared_ptr<Received> out) {
  for (int i = 0; i < 10; ++i) {
    auto [ec, list] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::experimental::channel_errc::channel_closed) break;
    out->lists.push_back(std::move(list));
    out->codes.push_back(ec);
  }
  out->closed = true;
}

class FriendLookupTest : public ::testing::Test {
 protected:
  FriendLookupTest() { servegrpc::SetBackendTarget(backend.target()); }

  // Reads the lookup's channel until it is closed.
  std::shared_ptr<Received> ReadAll(std::shared_ptr<FriendChannel> channel) {
    auto out = std::make_shared<Received>();
    asio::co_spawn(io, readAll(std::move(channel), out), asio::detached);
    return out;
  }

  asio::io_context io;
  testing_support::FakeBackend backend;
};

TEST_F(FriendLookupTest, OneListInReplyOrderThenClosure) {
  struct Case {
    std::string name;
    std::vector<Strings> reply;
    FriendList expected;
  };
  const std::vector<Case> cases = {
      {"repeats and empty IDs kept",
       {{"a", "b"}, {"b", ""}, {"c", "a"}},
       {"a", "b", "b", "", "c", "a"}},
      {"no entries", {}, {}},
      {"entries without IDs", {{}, {}}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string user = "user" + std::to_string(i);
    backend.SetFriends(user, c.reply);
    backend.ClearCalls();

    testing::internal::CaptureStdout();
    auto received = ReadAll(realtime::GetUserFriends(io.get_executor(), user));
    EXPECT_TRUE(RunUntil(io, [&] { return received->closed; }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    EXPECT_EQ(received->lists, std::vector<FriendList>{c.expected});
    EXPECT_EQ(received->codes, std::vector<boost::system::error_code>{{}});
    const auto calls = backend.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].userid, user);
  }
}

TEST_F(FriendLookupTest, FailedCallGivesOneEmptyListAndTheText) {
  backend.SetFriendsHandler([](const UserID&, UsersIDsListResponse* resp) {
    resp->add_useridslists()->add_useridslist("never");
    return servegrpc::Status(servegrpc::StatusCode::INTERNAL, "broken");
  });
  testing::internal::CaptureStdout();
  auto first = ReadAll(realtime::GetUserFriends(io.get_executor(), "u"));
  auto second = ReadAll(realtime::GetUserFriends(io.get_executor(), "u"));
  EXPECT_TRUE(RunUntil(io, [&] { return first->closed && second->closed; }));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Erro On Frinds Method RealtimeErro On Frinds Method Realtime");
  EXPECT_EQ(first->lists, std::vector<FriendList>{{}});
  EXPECT_EQ(second->lists, std::vector<FriendList>{{}});
  // Told apart from a user without friends by its code, so that it can be asked again.
  EXPECT_EQ(first->codes, std::vector{realtime::LookupFailed()});
  EXPECT_EQ(second->codes, std::vector{realtime::LookupFailed()});
}

TEST_F(FriendLookupTest, ReturnsBeforeTheBackendIsAsked) {
  std::atomic<bool> asked{false};
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  backend.SetFriendsHandler([&, answered](const UserID&, UsersIDsListResponse* resp) {
    asked = true;
    answered.wait_for(std::chrono::seconds(10));
    resp->add_useridslists()->add_useridslist("x");
    return servegrpc::Status::OK;
  });

  // Called on the io thread, where a task could start inline; the answer is held back.
  std::shared_ptr<Received> received;
  size_t callsAtReturn = 1;
  asio::post(io, [&] {
    received = ReadAll(realtime::GetUserFriends(io.get_executor(), "u"));
    callsAtReturn = backend.CountCalls("GetUserFollowingFollowers");
  });
  ASSERT_TRUE(RunUntil(io, [&] { return received != nullptr; }));
  EXPECT_EQ(callsAtReturn, 0u);
  ASSERT_TRUE(RunUntil(io, [&] { return asked.load(); }));
  io.poll();
  EXPECT_TRUE(received->lists.empty());
  EXPECT_FALSE(received->closed);

  answer.set_value();
  EXPECT_TRUE(RunUntil(io, [&] { return received->closed; }));
  EXPECT_EQ(received->lists, std::vector<FriendList>{{"x"}});
}

}  // namespace
}  // namespace realtime_test
