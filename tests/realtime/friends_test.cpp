// The friend lookup against a fake backend: what one lookup hands back, and when.

#include "realtime/friends.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_backend.hpp"
#include "realtime_fakes.hpp"
#include "servegrpc/client_grpc.hpp"

namespace realtime_test {
namespace {

using realtime::FriendList;
using realtime::LookedUp;

// Runs realtime::GetUserFriends against the fake backend, with its coroutine on an io_context that
// the test thread pumps itself. The constructor points the client at the backend before a lookup
// can start; a test then scripts the reply, starts lookups through LookUp and pumps with RunUntil
// until the shared result is filled. Since coroutines move on only while io is pumped, a test can
// also stop halfway and check what has not happened yet.
class FriendLookupTest : public ::testing::Test {
 protected:
  FriendLookupTest() { servegrpc::SetBackendTarget(backend.target()); }

  // Awaits one lookup of `user` on the io thread; the answer lands in the result once given.
  std::shared_ptr<std::optional<LookedUp>> LookUp(std::string user) {
    // Shared by the caller and the coroutine, so the result stays valid for whichever of them
    // finishes last.
    auto out = std::make_shared<std::optional<LookedUp>>();
    // The lambda captures nothing and takes its values as parameters, which live in the coroutine
    // frame. Captures would live in the temporary closure, which is gone by the time the coroutine
    // resumes.
    asio::co_spawn(
        io,
        [](std::string user,
           std::shared_ptr<std::optional<LookedUp>> out) -> asio::awaitable<void> {
          *out = co_await realtime::GetUserFriends(std::move(user));
        }(std::move(user), out),
        asio::detached);
    return out;
  }

  asio::io_context io;
  testing_support::FakeBackend backend;
};

TEST_F(FriendLookupTest, OneListInReplyOrder) {
  struct Case {
    std::string name;
    std::vector<Strings> reply;
    FriendList expected;
  };
  // The entries are joined in order with nothing dropped: {a, b}, {b, ""}, {c, a} become the six
  // IDs a, b, b, "", c, a.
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
    auto received = LookUp(user);
    // Not fatal while stdout is captured: an ASSERT would leave the test with the capture still
    // on. The fatal check comes after the capture has ended.
    EXPECT_TRUE(RunUntil(io, [&] { return received->has_value(); }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    ASSERT_TRUE(received->has_value());
    EXPECT_EQ((*received)->friends, c.expected);
    EXPECT_FALSE((*received)->failed);
    const auto calls = backend.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].userid, user);
  }
}

TEST_F(FriendLookupTest, FailedCallGivesAnEmptyListAndTheText) {
  // An ID is filled in before the failure, so the empty list expected below shows that the reply
  // is ignored when the status is not OK.
  backend.SetFriendsHandler([](const UserID&, UsersIDsListResponse* resp) {
    resp->add_useridslists()->add_useridslist("never");
    return servegrpc::Status(servegrpc::StatusCode::INTERNAL, "broken");
  });
  testing::internal::CaptureStdout();
  auto first = LookUp("u");
  auto second = LookUp("u");
  EXPECT_TRUE(RunUntil(io, [&] { return first->has_value() && second->has_value(); }));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Erro On Frinds Method RealtimeErro On Frinds Method Realtime");
  for (const auto* answer : {first.get(), second.get()}) {
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->friends, FriendList{});
    // Told apart from a user without friends, so that it can be asked again.
    EXPECT_TRUE((*answer)->failed);
  }
}

TEST_F(FriendLookupTest, AsksNothingUntilAwaitedAndAnswersOnceTheBackendDoes) {
  // Atomic because the handler, which blocks below while the test goes on, runs on another thread
  // than the one that reads this.
  std::atomic<bool> asked{false};
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  backend.SetFriendsHandler([&, answered](const UserID&, UsersIDsListResponse* resp) {
    asked = true;
    // The wait is bounded, so the handler returns after ten seconds even if the promise is never
    // set.
    answered.wait_for(std::chrono::seconds(10));
    resp->add_useridslists()->add_useridslist("x");
    return servegrpc::Status::OK;
  });

  // Made on the io thread and not awaited: the backend hears nothing.
  bool made = false;
  asio::post(io, [&] {
    auto lookup = realtime::GetUserFriends("u");
    made = true;
  });
  ASSERT_TRUE(RunUntil(io, [&] { return made; }));
  io.poll();
  EXPECT_EQ(backend.CountCalls("GetUserFollowingFollowers"), 0u);

  // Awaited, with the answer held back: nothing is handed over before the backend answers.
  auto received = LookUp("u");
  // Once the handler has been entered the request is known to have arrived, so a missing result
  // below is due to the held answer and not to a call still on its way.
  ASSERT_TRUE(RunUntil(io, [&] { return asked.load(); }));
  io.poll();
  EXPECT_FALSE(received->has_value());

  answer.set_value();
  EXPECT_TRUE(RunUntil(io, [&] { return received->has_value(); }));
  ASSERT_TRUE(received->has_value());
  EXPECT_EQ((*received)->friends, FriendList{"x"});
}

}  // namespace
}  // namespace realtime_test
