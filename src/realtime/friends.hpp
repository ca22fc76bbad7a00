#pragma once

// The friend lookup: asks the backend for a user's following and followers and answers with
// the concatenated friend list.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

namespace realtime {

using FriendList = std::vector<std::string>;

// One lookup's answer. A failed lookup's list is empty, so that it still reads as no friends;
// `failed` tells it from a user without friends, so that it can be asked again later.
struct LookedUp {
  FriendList friends;
  bool failed = false;
};

// The shape of the manager's friend lookup: a user ID in, the answer once the backend gives it.
// Nothing is asked before the result is awaited.
using FriendLookup = std::function<boost::asio::awaitable<LookedUp>(const std::string& userID)>;

// One backend call on the awaiting coroutine's executor.
boost::asio::awaitable<LookedUp> GetUserFriends(std::string userID);

}  // namespace realtime
