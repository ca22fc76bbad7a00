#pragma once

// The friend lookup: asks the backend for a user's following and followers and hands the
// concatenated friend list back over a channel of its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/system/error_code.hpp>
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

// The code a failed lookup's list (empty, so it still reads as no friends) is sent with, so
// that a receiver can tell the failure from a user without friends. The closure follows it.
inline boost::system::error_code LookupFailed() {
  return make_error_code(boost::system::errc::resource_unavailable_try_again);
}

// The shape of the manager's `getUserFriends`: a user ID in, the receiving end of a new
// channel out.
using FriendLookup = std::function<std::shared_ptr<FriendChannel>(const std::string& userID)>;

// Returns at once; the lookup task runs on `ex` and does not wait before returning.
std::shared_ptr<FriendChannel> GetUserFriends(boost::asio::any_io_executor ex,
                                              const std::string& userID);

}  // namespace realtime
