#pragma once

// The one thing the manager needs of a connection (the records are in records.hpp):
// writing a record to it. The client endpoint implements Connection over WebSocket; tests
// use fakes that record writes and fail on demand.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "realtime/records.hpp"

namespace realtime {

class Connection {
 public:
  virtual ~Connection() = default;

  // Each writes one record as one text message and reports success or the error. The manager
  // never has two writes to one connection under way at a time.
  virtual boost::asio::awaitable<boost::system::error_code> WriteMessage(const Message& msg) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> WritePresence(
      const PresenceUpdate& update) = 0;
  // A newer connection of the same user took this one's place: tell the client and end it.
  // The manager calls it at most once, and writes nothing to the connection afterwards.
  virtual void Replaced() {}
};

}  // namespace realtime
