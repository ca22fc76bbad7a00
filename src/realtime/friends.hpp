#pragma once

// The friend lookup: asks the backend for a user's following and followers and hands the
// concatenated friend list back over a channel of its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace realtime {

using FriendList = std::vector<std::string>;

// Unbuffered (capacity 0): a send completes only when a receiver takes the list. The lookup
// task sends exactly one list, then closes the channel.
using FriendChannel =
    boost::asio::experimental::channel<void(boost::system::error_code, FriendList)>;

// The shape of the manager's `getUserFriends`: a user ID in, the receiving end of a new
// channel out.
using FriendLookup = std::function<std::shared_ptr<FriendChannel>(const std::string& userID)>;

// Returns at once; the lookup task runs on `ex` and does not wait before returning.
std::shared_ptr<FriendChannel> GetUserFriends(boost::asio::any_io_executor ex,
                                              const std::string& userID);

}  // namespace realtime
