#pragma once

// One chat session per WebSocket connection: register, read and relay the user's own
// messages one at a time, and unregister when a read fails.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "websocket/ws_connection.hpp"
#include "realtime/manager.hpp"
#include "support/error.hpp"

namespace endpoint {

// Logs "WebSocket error for user %s : %v".
void handleWebSocketError(const support::Error& err, const std::string& userID);

// Runs until a read on `c` fails; `id` is the route's user ID.
boost::asio::awaitable<void> ChatSession(std::shared_ptr<WsConnection> c, std::string id,
                                         std::shared_ptr<realtime::ConnectionManager> manager);

}  // namespace endpoint
