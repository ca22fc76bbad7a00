#include "realtime/friends.hpp"

#include <utility>

#include "servegrpc/client_grpc.hpp"
#include "support/logger.hpp"

namespace realtime {

boost::asio::awaitable<LookedUp> GetUserFriends(std::string userID) {
  auto result = co_await servegrpc::GetFollowingFollowersClient(std::move(userID));
  LookedUp answer;
  if (!result.status.ok()) {
    // The call function has logged the error already; a failed lookup reads as no friends.
    support::WriteStdout("Erro On Frinds Method Realtime");
    answer.failed = true;
    co_return answer;
  }
  std::size_t total = 0;
  for (const auto& entry : result.lists) total += entry.useridslist_size();
  answer.friends.reserve(total);
  // Kept as the backend sent them: reply order, repeats and empty IDs included.
  for (auto& entry : result.lists) {
    for (auto& id : *entry.mutable_useridslist()) answer.friends.push_back(std::move(id));
  }
  co_return answer;
}

}  // namespace realtime
