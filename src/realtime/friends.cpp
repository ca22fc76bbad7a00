#include "realtime/friends.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "servegrpc/client_grpc.hpp"
#include "support/logger.hpp"

namespace realtime {
namespace {

namespace asio = boost::asio;

// One backend call, one list sent, then the channel closed. The channel is closed only after
// the send has completed: closing it under a pending send would leave this task hanging.
asio::awaitable<void> lookupFriends(std::shared_ptr<FriendChannel> channel, std::string userID) {
  // co_spawn runs a task inline up to its first wait when called on the executor's thread;
  // the caller gets its channel back before the backend is asked.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  auto result = co_await servegrpc::GetFollowingFollowersClient(std::move(userID));
  FriendList friends;
  boost::system::error_code failed;
  if (!result.status.ok()) {
    // The call function has logged the error already; a failed lookup reads as no friends.
    support::WriteStdout("Erro On Frinds Method Realtime");
    failed = LookupFailed();
  } else {
    size_t total = 0;
    for (const auto& entry : result.lists) total += entry.useridslist_size();
    friends.reserve(total);
    // Kept as the backend sent them: reply order, repeats and empty IDs included.
    for (auto& entry : result.lists) {
      for (auto& id : *entry.mutable_useridslist()) friends.push_back(std::move(id));
    }
  }
  co_await channel->async_send(failed, std::move(friends), asio::as_tuple(asio::use_awaitable));
  channel->close();
}

}  // namespace

std::shared_ptr<FriendChannel> GetUserFriends(boost::asio::any_io_executor ex,
                                              const std::string& userID) {
  auto channel = std::make_shared<FriendChannel>(ex, 0);
  asio::co_spawn(ex, lookupFriends(channel, userID), asio::detached);
  return channel;
}

}  // namespace realtime
