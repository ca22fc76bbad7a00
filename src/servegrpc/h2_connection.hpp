#pragma once

// One HTTP/2 connection to the backend carrying one stream: its socket, its nghttp2 session,
// and the reply reader fed from nghttp2's callbacks. HTTP/2 itself (framing, HPACK, flow
// control) is nghttp2's. Shared by the coroutines that use it (the attempt that opens it, the
// call that uses it); destroyed on the executor when the last of them lets go.

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "servegrpc/grpc_reply.hpp"
#include "servegrpc/status.hpp"

namespace servegrpc::h2 {

// The caller cannot cancel a call: every wait ignores cancellation from outside.
inline auto Uncancellable() {
  return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
}

// What a call sends: the headers' path and authority, and the message with its 5-byte prefix.
// Owned by the call's race, which outlives every attempt that may submit it.
struct Request {
  std::string_view path;
  std::string_view authority;
  std::string framed;
};

class Connection {
 public:
  explicit Connection(const boost::asio::any_io_executor& ex);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Our SETTINGS (the preface goes with them), the connection window, then the bytes out.
  // With `early` set the request goes out in the same write: the peer's SETTINGS still decide
  // whether the connection has completed, and a failure before them is a failure to connect.
  boost::asio::awaitable<bool> Handshake(bool early);

  // Sends the request unless it has gone already and reads until the stream has ended or has
  // a fault, or the call has given up.
  boost::asio::awaitable<void> Exchange();

  // The outcome of a call whose Exchange has returned.
  Status Result() const;

  // Every way out: the stream cancelled if still open, GOAWAY, then the socket closed. Sent
  // without waiting, so closing never hangs on a backend that does not read.
  void Close();

  // The call's bound has run out: the exchange's waits end and the stream is reset on Close.
  void GiveUp();

  boost::asio::ip::tcp::socket socket;
  ReplyReader reply;
  bool gave_up = false;  // the call's bound ran out
  boost::system::error_code io_error;
  const Request* request = nullptr;  // set before Handshake or Exchange, whichever submits it

 private:
  // Queues the request: false when nghttp2 refuses it, with the fault in the reply.
  bool Submit();
  // nghttp2's frames for us to send, gathered into one write.
  void Collect(std::string& to);
  boost::asio::awaitable<bool> Flush();
  boost::asio::awaitable<bool> ReadOnce();
  // GOAWAY (after RST_STREAM for a stream still open) put on the wire without waiting.
  std::size_t SendLast(int fd);

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, std::size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user);
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      std::size_t namelen, const uint8_t* value, std::size_t valuelen, uint8_t,
                      void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                         std::size_t len, void* user);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static nghttp2_session_callbacks* Callbacks();

  nghttp2_session* session_ = nullptr;
  int32_t stream_id_ = -1;
  bool settings_received_ = false;
  bool goaway_received_ = false;
  uint32_t goaway_error_ = 0;
  bool write_broken_ = false;
  bool writing_ = false;
  std::optional<Status> protocol_error_;
  std::size_t request_sent_ = 0;
  std::string out_;
  std::array<uint8_t, 32 * 1024> in_;
};

}  // namespace servegrpc::h2
