#pragma once

// What the front answers to one complete request: method check, CORS layer, route, WebSocket
// handshake, in that order. Pure functions, so every answer of the table can be checked
// without a socket.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "auth/token_check.hpp"
#include "http/cors.hpp"

namespace endpoint {

using Answer = boost::beast::http::response<boost::beast::http::string_body>;

struct Decision {
  Answer answer;
  // Set when `answer` is the 101: the user ID of the route, for the chat session.
  std::optional<std::string> upgradeUserId;
};

// True for the nine methods, compared exactly ("get" is not GET).
bool IsKnownMethod(std::string_view method);

// A plain-text answer with `body`.
Answer TextAnswer(boost::beast::http::status status, std::string body);

// With `tokens`, a valid handshake must also carry a token for the route's user ID; one that
// does not gets 401 with the reason as its body, and no upgrade.
Decision AnswerRequest(const boost::beast::http::request_header<>& req, const CorsLayer& cors,
                       const auth::TokenCheck* tokens = nullptr, std::time_t now = 0);

// Makes `answer` ready to write: "Date", Content-Length of the body (also for HEAD, whose
// body is then dropped) and the keep-alive choice. A 101 is left as it is but for "Date".
void PrepareAnswer(Answer& answer, bool isHead, bool keepAlive, std::time_t now);

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::time_t when);

}  // namespace endpoint
