#pragma once

// The server side of one WebSocket connection (RFC 6455), after the 101 answer: one reader
// and any number of writers of text messages. It knows nothing of what the messages carry.
// A write only puts the framed text into the connection's outgoing queue and returns; the
// connection sends its queue itself, so a client that reads slowly costs nobody else. The
// read side's control answers (pong, close) go out between whole data frames.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace endpoint {

// One read buffer for the thread: every connection reads into it and keeps only the bytes of
// a frame it could not finish.
inline constexpr std::size_t kReadBufferSize = 64 * 1024;
// Payload bytes per frame written; a longer text goes out as a fragmented message.
inline constexpr std::size_t kWriteBufferSize = 1024;
// A connection with bytes waiting that the client takes none of for this long is closed.
inline constexpr std::chrono::seconds kWriteTimeout{10};
// A pong or close answer not sent within this long closes the connection.
inline constexpr std::chrono::seconds kControlTimeout{1};
// Most bytes of frames that may wait in a connection's outgoing queue; a text that would take
// the queue past it closes the connection. Room for the longest text a 1 MiB chat message can
// become (six bytes for each character it escapes, and the frame headers).
inline constexpr std::size_t kQueueCap = 7 * 1024 * 1024;

struct WsTimeouts {
  std::chrono::steady_clock::duration write = kWriteTimeout;
  std::chrono::steady_clock::duration control = kControlTimeout;
  std::size_t queue_cap = kQueueCap;
};

// Errors of the WebSocket layer itself; everything else comes from the network. A read's
// failure says by its code why the connection ends; FailureText gives the words for the log.
enum class WsError {
  kCloseSent = 1,  // a close frame went out: no more writes, or its answer did not come in time
  kClosed,         // Close() was called
  kWriteTimeout,   // the client took no bytes within the bound; the connection was closed
  kQueueFull,      // the outgoing queue passed its cap; the connection was closed
  kMemoryLimit,    // it held the most when the clients passed their bound; it was closed
  kPeerClosed,     // the client sent a close frame, which was answered
  kEndOfStream,    // the client's stream ended without a close frame
  kProtocolFault,  // the client broke the protocol; a close frame 1002 went back
  kMessageTooBig,  // a message past the size bound; a close frame 1009 went back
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

class WsConnection {
 public:
  // `initial` holds the bytes that the HTTP read took past the upgrade request: they are the
  // first bytes of the WebSocket stream. The socket's executor must be an io_context's.
  WsConnection(boost::asio::ip::tcp::socket socket, std::string initial, WsTimeouts timeouts = {});
  // A handle that moves, so that its owner can keep it inside a block of its own; the one moved
  // from may only be destroyed.
  WsConnection(WsConnection&&) noexcept = default;
  WsConnection& operator=(WsConnection&&) = delete;
  ~WsConnection();

  // Waits for the next data message (text or binary), answering control frames meanwhile, and
  // points `message` at its bytes: valid until ReleaseMessage, the next read or Close. Only one
  // Read (or ReadAvailable) at a time. A failure ends the connection's reading for good.
  boost::asio::awaitable<boost::system::error_code> Read(std::string_view& message);

  // Like Read, but where Read would wait for the client's next bytes it completes with nullopt
  // instead: then WaitReadable, and ReadAvailable again once it has called back. A reader that
  // waits this way holds no coroutine while its client is silent, only the socket's wait.
  boost::asio::awaitable<std::optional<boost::system::error_code>> ReadAvailable(
      std::string_view& message);

  // The reader is done with the message of the last read: its memory goes back at once.
  void ReleaseMessage();

  // A read's failure in words, for the log: a close frame's code and reason, a fault's name,
  // or the error's own message.
  std::string FailureText(const boost::system::error_code& ec) const;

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

  // Queues `text` as one text message and returns at once: an error means the connection is
  // closed (or closing) and the text was dropped. Nothing waits, so two writes of one writer
  // can have no other write between them.
  boost::system::error_code WriteText(std::string_view text);
  // The same with the text written by `fill(std::string& out)` into a scratch buffer of the
  // thread, which the frames are then made from: no buffer of the writer's own in between.
  template <class Fill>
  requires std::invocable<const Fill&, std::string&> boost::system::error_code WriteText(
      const Fill& fill) {
    return WriteFilled([](std::string& out, const void* f) { (*static_cast<const Fill*>(f))(out); },
                       &fill);
  }

  // Queues a close frame behind the texts already queued; later writes fail. The read goes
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
  boost::system::error_code WriteFilled(void (*fill)(std::string&, const void*), const void* f);

  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the task that sends the queue
};

// Told once that a connection's session has ended: a plain function with one pointer of
// context, half the size of a std::function, since every open connection holds one.
class WsEnded {
 public:
  using Fn = void (*)(void* context, WsConnection& c);
  WsEnded() = default;
  WsEnded(Fn fn, void* context) : fn_(fn), context_(context) {}

  explicit operator bool() const { return fn_ != nullptr; }
  // Calls the function the first time only.
  void operator()(WsConnection& c) {
    if (Fn fn = std::exchange(fn_, nullptr)) fn(context_, c);
  }

 private:
  Fn fn_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace endpoint

template <>
struct boost::system::is_error_code_enum<endpoint::WsError> : std::true_type {};
