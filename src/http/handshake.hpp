#pragma once

// The WebSocket handshake checks on the route's path and the 101 answer's accept key.

#include <boost/beast/http/message.hpp>
#include <string>
#include <string_view>

namespace endpoint {

// True when the comma-separated `list` holds `token`; blanks and tabs around tokens are
// ignored and ASCII case is not.
bool HasToken(std::string_view list, std::string_view token);

// The checks in their order: GET, Connection holds Upgrade, Upgrade holds websocket,
// Sec-WebSocket-Version holds 13, Sec-WebSocket-Key present and not empty. The origin is not
// examined.
bool IsWebSocketHandshake(const boost::beast::http::request_header<>& req);

// Sec-WebSocket-Accept for `key`: base64 of the SHA-1 of the key and the protocol's GUID.
std::string WebSocketAccept(std::string_view key);

}  // namespace endpoint
