#pragma once

// What a Redis command or connection can fail with, as error codes of their own category.

#include <boost/system/error_code.hpp>

namespace cluster {

enum class RedisErrc {
  not_connected = 1,  // no connection at the moment (before Connect, or lost and not back)
  connection_lost,    // the connection went away while the command waited for its reply
  timed_out,          // no reply, or no connection, within the bound
  error_reply,        // Redis answered with an error; its text is in the reply
  connect_failed,     // hiredis could not set up the connection and gave no system error
  no_address,         // the host name resolved to no address
  closed,             // the client or subscriber was closed by its owner
  no_master,          // no sentinel named a master for the name
  not_master,         // the server a sentinel named does not say it is the master
};

const boost::system::error_category& RedisCategory();

inline boost::system::error_code make_error_code(RedisErrc e) {
  return {static_cast<int>(e), RedisCategory()};
}

}  // namespace cluster

template <>
struct boost::system::is_error_code_enum<cluster::RedisErrc> : std::true_type {};
