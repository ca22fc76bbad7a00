#pragma once

// One chat session per WebSocket connection: register, read and relay the user's own
// messages one at a time, and unregister when a read fails. The session is the user's
// connection as the manager sees it: it turns records into JSON texts for its WebSocket
// connection, and the texts the client sends into messages.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "realtime/manager.hpp"
#include "support/error.hpp"
#include "websocket/ws_connection.hpp"

namespace endpoint {

// Logs "WebSocket error for user %s : %v".
void handleWebSocketError(const support::Error& err, const std::string& userID);

// Settings of a session, each off by default.
struct SessionOptions {
  // A message with an "id" gets a receipt record back once the relay is done with it.
  bool receipts = false;
};

// The longest "id" a message may carry; a longer one gets its message refused.
inline constexpr std::size_t kMaxIdBytes = 64;

// The close frame of a connection that a newer one of its user replaced: a code of the private
// range, so that the client does not reconnect in a loop.
inline constexpr std::uint16_t kReplacedCode = 4001;
inline constexpr std::string_view kReplacedReason = "replaced by a newer connection of this user";

// Starts the session of `c` and returns where the session keeps `c`; `id` is the route's user
// ID. The session runs until a read on `c` fails, then calls `ended` with `c`. While its client is
// silent it is only a wait on the socket: its reading task runs while there are bytes, and is
// started again when more arrive.
WsConnection* StartChatSession(WsConnection c, std::string id,
                               std::shared_ptr<realtime::ConnectionManager> manager, WsEnded ended,
                               SessionOptions options = {});

}  // namespace endpoint
