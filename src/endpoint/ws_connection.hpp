#pragma once

// The server side of one WebSocket connection (RFC 6455), after the 101 answer: one reader
// (its chat session) and one data-message writer at a time (whoever holds the manager's
// lock). Control answers (pong, close) are written by the read side between whole frames.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "realtime/connection.hpp"
#include "support/error.hpp"

namespace endpoint {

class WsConnection : public realtime::Connection,
                     public std::enable_shared_from_this<WsConnection> {
 public:
  // `initial` holds the bytes that the HTTP read took past the upgrade request: they are the
  // first bytes of the WebSocket stream.
  WsConnection(boost::asio::ip::tcp::socket socket, std::string initial);
  ~WsConnection() override;

  // Waits for the next data message (text or binary), answering control frames meanwhile,
  // and decodes its first JSON value into `msg`.
  boost::asio::awaitable<support::Error> Read(realtime::Message& msg);

  boost::asio::awaitable<boost::system::error_code> WriteMessage(
      const realtime::Message& msg) override;
  boost::asio::awaitable<boost::system::error_code> WritePresence(
      const realtime::PresenceUpdate& update) override;

  // Closes the network connection at once, without a close frame.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace endpoint
