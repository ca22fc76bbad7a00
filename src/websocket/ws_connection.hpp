#pragma once

// The server side of one WebSocket connection (RFC 6455), after the 101 answer: one reader
// (its chat session) and any number of record writers (whoever holds the manager's lock).
// A write only puts the framed record into the connection's outgoing queue and returns; the
// connection sends its queue itself, so a client that reads slowly costs nobody else. The
// read side's control answers (pong, close) go out between whole data frames.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "realtime/connection.hpp"
#include "support/error.hpp"

namespace endpoint {

// One read buffer for the thread: every connection reads into it and keeps only the bytes of
// a frame it could not finish.
inline constexpr std::size_t kReadBufferSize = 64 * 1024;
// Payload bytes per frame written; a longer record goes out as a fragmented message.
inline constexpr std::size_t kWriteBufferSize = 1024;
// A connection with bytes waiting that the client takes none of for this long is closed.
inline constexpr std::chrono::seconds kWriteTimeout{10};
// A pong or close answer not sent within this long closes the connection.
inline constexpr std::chrono::seconds kControlTimeout{1};
// Most bytes of frames that may wait in a connection's outgoing queue; a record that would take
// the queue past it closes the connection. Room for the longest record a 1 MiB message can
// become (six bytes for each character it escapes, and the frame headers).
inline constexpr std::size_t kQueueCap = 7 * 1024 * 1024;
// The close frame of a connection that a newer one of its user replaced.
inline constexpr std::uint16_t kReplacedCode = 4001;
inline constexpr std::string_view kReplacedReason = "replaced by a newer connection of this user";

struct WsTimeouts {
  std::chrono::steady_clock::duration write = kWriteTimeout;
  std::chrono::steady_clock::duration control = kControlTimeout;
  std::size_t queue_cap = kQueueCap;
};

// Errors of the WebSocket layer itself; everything else comes from the network.
enum class WsError {
  kCloseSent = 1,  // a close frame went out: no more writes
  kClosed,         // Close() was called
  kWriteTimeout,   // the client took no bytes within the bound; the connection was closed
  kQueueFull,      // the outgoing queue passed its cap; the connection was closed
  kMemoryLimit,    // it held the most when the clients passed their bound; it was closed
};
const boost::system::error_category& WsCategory();
boost::system::error_code make_error_code(WsError e);

// The connection's socket, bound to its io_context's own executor rather than a polymorphic
// one: that makes the socket, and the wait an idle connection keeps on it, smaller by half.
using WsSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Allocates exactly what is asked for. Asio's default for handlers recycles freed blocks of
// any larger size; the wait that an idle connection keeps would hold one for as long as it lasts.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

class WsConnection : public realtime::Connection {
 public:
  // `initial` holds the bytes that the HTTP read took past the upgrade request: they are the
  // first bytes of the WebSocket stream. The socket's executor must be an io_context's.
  WsConnection(boost::asio::ip::tcp::socket socket, std::string initial, WsTimeouts timeouts = {});
  ~WsConnection() override;

  // Waits for the next data message (text or binary), answering control frames meanwhile,
  // and decodes its first JSON value into `msg`. Only one Read (or ReadAvailable) at a time.
  boost::asio::awaitable<support::Error> Read(realtime::Message& msg);

  // Like Read, but where Read would wait for the client's next bytes it completes with nullopt
  // instead: then WaitReadable, and ReadAvailable again once it has called back. A reader that
  // waits this way holds no coroutine while its client is silent, only the socket's wait.
  boost::asio::awaitable<std::optional<support::Error>> ReadAvailable(realtime::Message& msg);

  // Calls `ready()` once, on the connection's executor, when the socket has bytes, has ended or
  // was closed; ReadAvailable then tells which. Keep `ready` small: an idle connection holds it.
  template <class Ready>
  void WaitReadable(Ready ready) {
    ReadWaitSocket().async_wait(
        WsSocket::wait_read,
        boost::asio::bind_allocator(
            ExactAllocator<void>{},
            [ready = std::move(ready)](const boost::system::error_code&) mutable { ready(); }));
  }

  boost::asio::any_io_executor get_executor() const;

  // Each queues one record as one text message and completes at once: an error means the
  // connection is closed (or closing) and the record was dropped.
  boost::asio::awaitable<boost::system::error_code> WriteMessage(
      const realtime::Message& msg) override;
  boost::asio::awaitable<boost::system::error_code> WritePresence(
      const realtime::PresenceUpdate& update) override;

  // The session's own record to its client, queued like the others: a write that completes at
  // once cannot come between two records of a writer under the manager's lock.
  boost::system::error_code WriteReceipt(const realtime::Receipt& receipt);

  // Closes a connection that a newer one of the same user replaced: a close frame with a code
  // of the private range, so that the client does not reconnect in a loop, then the end.
  void Replaced() override;

  // Queues a close frame behind the records already queued; later writes fail. The read goes
  // on until the client answers with its own close frame, but returns no data message any
  // more: those it meets are dropped and counted in DroppedAfterClose.
  void SendClose(std::uint16_t code, std::string reason);

  // The data messages that reads dropped because our close frame had been queued.
  std::size_t DroppedAfterClose() const;

  // Closes the network connection at once, without a close frame. Pending operations fail.
  // Safe to call more than once.
  void Close();

 private:
  // The socket, ready for WaitReadable's wait: what the last read learnt of it is stale then.
  WsSocket& ReadWaitSocket();

  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the task that sends the queue
};

}  // namespace endpoint

template <>
struct boost::system::is_error_code_enum<endpoint::WsError> : std::true_type {};
