#pragma once

// The records exchanged with clients and the one thing the manager needs of a connection:
// writing a record to it. The client endpoint implements Connection over WebSocket; tests
// use fakes that record writes and fail on demand.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <vector>

namespace realtime {

// The chat message record. The field is spelled "Recever", as on the wire.
struct Message {
  std::string Sender;
  std::string Recever;
  std::string Content;

  bool operator==(const Message&) const = default;
};

// The presence notification: the receiving user's whole online-friends list.
struct PresenceUpdate {
  std::vector<std::string> onlineFriends;

  bool operator==(const PresenceUpdate&) const = default;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Each writes one record as one text message and reports success or the error. The manager
  // never has two writes to one connection under way at a time.
  virtual boost::asio::awaitable<boost::system::error_code> WriteMessage(const Message& msg) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> WritePresence(
      const PresenceUpdate& update) = 0;
};

}  // namespace realtime
