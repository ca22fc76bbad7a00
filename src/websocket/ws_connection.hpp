#pragma once

// The server side of one WebSocket connection (RFC 6455), after the 101 answer: one reader
// (its chat session) and one data-message writer at a time (whoever holds the manager's
// lock). Control answers (pong, close) are written by the read side between whole frames.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "realtime/connection.hpp"
#include "support/error.hpp"

namespace endpoint {

inline constexpr std::size_t kReadBufferSize = 1024;
// Payload bytes per frame written; a longer record goes out as a fragmented message.
inline constexpr std::size_t kWriteBufferSize = 1024;
// A data-message write is given up after this long, so that a client that stops reading
// cannot hold the manager's lock; the connection is then closed.
inline constexpr std::chrono::seconds kWriteTimeout{10};
// A pong or close answer is given up after this long; the connection is then closed.
inline constexpr std::chrono::seconds kControlTimeout{1};

struct WsTimeouts {
  std::chrono::steady_clock::duration write = kWriteTimeout;
  std::chrono::steady_clock::duration control = kControlTimeout;
};

// Errors of the WebSocket layer itself; everything else comes from the network.
enum class WsError {
  kCloseSent = 1,  // a close frame went out: no more writes
  kClosed,         // Close() was called
  kWriteTimeout,   // a write was given up and the connection closed
};
const boost::system::error_category& WsCategory();
boost::system::error_code make_error_code(WsError e);

class WsConnection : public realtime::Connection,
                     public std::enable_shared_from_this<WsConnection> {
 public:
  // `initial` holds the bytes that the HTTP read took past the upgrade request: they are the
  // first bytes of the WebSocket stream.
  WsConnection(boost::asio::ip::tcp::socket socket, std::string initial, WsTimeouts timeouts = {});
  ~WsConnection() override;

  // Waits for the next data message (text or binary), answering control frames meanwhile,
  // and decodes its first JSON value into `msg`. Only one Read at a time.
  boost::asio::awaitable<support::Error> Read(realtime::Message& msg);

  // Each writes one record as one text message. Only one of them at a time; a control answer
  // of the read side may go out between their frames.
  boost::asio::awaitable<boost::system::error_code> WriteMessage(
      const realtime::Message& msg) override;
  boost::asio::awaitable<boost::system::error_code> WritePresence(
      const realtime::PresenceUpdate& update) override;

  // Closes the network connection at once, without a close frame. Pending operations fail.
  // Safe to call more than once.
  void Close();

  // Sends a close frame with `code` and `reason` once the data write under way, if any, is
  // done; later writes fail. The session's read then ends as for a close: with the client's
  // answering close frame, or, if none comes within the control timeout, by closing the
  // connection. Does nothing once a close frame went out or the connection is closed.
  void SendClose(std::uint16_t code, std::string reason);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the deadline timers' handlers
};

}  // namespace endpoint

template <>
struct boost::system::is_error_code_enum<endpoint::WsError> : std::true_type {};
