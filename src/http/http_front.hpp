#pragma once

// The HTTP/1.1 front: a listener on an IPv4 socket and one HTTP session per accepted
// connection, which reads requests with Beast's parser (header block and body bounded),
// answers them through the method check, CORS layer, route and handshake, and after a 101
// hands the socket to the WebSocket layer and the route's handler.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "auth/token_check.hpp"
#include "http/cors.hpp"
#include "http/retry_after.hpp"
#include "websocket/ws_connection.hpp"

namespace endpoint {

// What the front's sessions share: the CORS layer and the route's handler.
struct FrontState;

inline constexpr std::size_t kMaxHeaderBlock = 4096;      // request line to blank line
inline constexpr std::size_t kMaxBody = 4 * 1024 * 1024;  // bytes

// How long an HTTP connection may take before it becomes a WebSocket connection, which then
// has no such bound. Tests shorten them.
struct HttpTimeouts {
  // A request head (request line to blank line) is due this long after the connection was
  // accepted, or after the first byte of a later request on a kept-alive connection;
  // otherwise the client gets 408 and the connection is closed.
  std::chrono::steady_clock::duration head = std::chrono::seconds(10);
  // A kept-alive connection on which nothing of a next request comes this long after the
  // previous answer is closed without a word.
  std::chrono::steady_clock::duration keepAliveIdle = std::chrono::seconds(60);
};

class HttpFront {
 public:
  // Called once per connection, after the 101 has been written; `id` is the route's user ID.
  // The handler starts the connection's session, keeping `c` where it likes, and hands it
  // `ended`, which the session calls with the connection when it has ended: the front then
  // closes the connection and stops counting it. It returns where `c` now lives, valid until
  // `ended` is called, and must not call `ended` before it has returned. The session need not
  // be a task that waits, so that an idle connection holds no coroutine.
  using WebSocketHandler =
      std::function<WsConnection*(WsConnection c, std::string id, WsEnded ended)>;

  // The application with its CORS layer installed ahead of every path and method.
  HttpFront(boost::asio::any_io_executor ex, CorsLayer cors, HttpTimeouts timeouts = {});
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Registers `handler` for the route "/ws/:id", for GET and HEAD.
  void HandleWebSocket(WebSocketHandler handler);
  // `hook` runs after each session has ended, once the front stopped counting it: one hook for
  // all, rather than one more function wrapped around each session's `ended`.
  void OnWebSocketEnded(std::function<void()> hook);

  // A valid WebSocket upgrade is answered 503 with a Retry-After while `pending()`
  // registrations, together with the upgrades whose 101 is being written, reach `most`. The
  // seconds follow RetryAfterRule: the queue ahead of the client over the rate measured from
  // `registered()`, the running count of registrations taken in. The handler must count its
  // registration in `pending()` before it returns.
  void LimitPendingRegistrations(std::size_t most, std::function<std::size_t()> pending,
                                 std::function<std::uint64_t()> registered);

  // From now on a WebSocket upgrade needs a token that `tokens` accepts for its user ID.
  void RequireTokens(auth::TokenCheck tokens);

  // Opens, binds (SO_REUSEADDR, no SO_REUSEPORT) and listens. Port 0 picks a free port.
  boost::system::error_code Listen(const boost::asio::ip::tcp::endpoint& where);
  boost::asio::ip::tcp::endpoint LocalEndpoint() const;

  // The registered request handlers: the CORS layer once per known method, and the route's
  // handler once per method it is registered for.
  int HandlerCount() const;

  // Accepts connections until accepting fails for good, and returns that error. Failures that
  // pass (aborted connections, no memory) are logged and retried after a pause. When the
  // process is out of descriptors, the waiting connection is accepted on a descriptor kept in
  // reserve for this and closed at once, so clients are turned away rather than left waiting
  // in the backlog.
  boost::asio::awaitable<boost::system::error_code> Serve();

  // Closes the listening socket, so that Serve returns; running sessions go on. For tests that
  // let the io_context run out of work, and for the drain.
  void Close();

  // The WebSocket connections whose session has not ended yet.
  std::size_t OpenWebSockets() const;

  // Sends every open WebSocket connection a close frame with `code` and `reason`, and every one
  // opened from now on as soon as its handler starts.
  void GoAway(std::uint16_t code, std::string reason);
  // The same with a reason made per connection (a delay spread over the clients).
  void GoAway(std::uint16_t code, std::function<std::string()> reason);

 private:
  // Frees the reserve, accepts and closes one waiting connection, takes the reserve again;
  // false when that did not get past the lack of descriptors.
  bool ShedWaitingConnection();

  boost::asio::any_io_executor ex_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<FrontState> shared_;
  int reserve_ = -1;  // an open /dev/null while serving
};

}  // namespace endpoint
