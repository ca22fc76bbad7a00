#pragma once

// A listening socket made the one way the relay makes them: a restart must not fail on
// connections left in TIME_WAIT (SO_REUSEADDR), and no SO_REUSEPORT, so that a second relay on
// the same address fails. On failure the acceptor is left closed.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <limits>

namespace support {

inline boost::system::error_code OpenListener(boost::asio::ip::tcp::acceptor& acceptor,
                                              const boost::asio::ip::tcp::endpoint& where) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(std::numeric_limits<int>::max(), ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace support
