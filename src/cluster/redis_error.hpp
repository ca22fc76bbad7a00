#pragma once

// What a Redis command or connection can fail with, as error codes of their own category.

#include <boost/system/error_code.hpp>

namespace cluster {

enum class RedisErrc {
  kNotConnected = 1,  // no connection at the moment (before Connect, or lost and not back)
  kConnectionLost,    // the connection went away while the command waited for its reply
  kTimedOut,          // no reply, or no connection, within the bound
  kErrorReply,        // Redis answered with an error; its text is in the reply
  kConnectFailed,     // hiredis could not set up the connection and gave no system error
  kNoAddress,         // the host name resolved to no address
  kClosed,            // the client or subscriber was closed by its owner
  kNoMaster,          // no sentinel named a master for the name
  kNotMaster,         // the server a sentinel named does not say it is the master
};

const boost::system::error_category& RedisCategory();

inline boost::system::error_code make_error_code(RedisErrc e) {
  return {static_cast<int>(e), RedisCategory()};
}

}  // namespace cluster

template <>
struct boost::system::is_error_code_enum<cluster::RedisErrc> : std::true_type {};
