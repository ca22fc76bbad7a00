#include "servegrpc/h2_connection.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

namespace servegrpc::h2 {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Names this client and its version, as gRPC clients do.
constexpr std::string_view kUserAgent = "chat-relay-backend-link/1.0";

// One whole reply message, prefix included, fits the windows we open, so a reply up to the
// limit never waits for a WINDOW_UPDATE; nghttp2 reopens them as the data is taken.
constexpr int32_t kWindow = static_cast<int32_t>(kMaxReplyBytes + 5);

// Nothing of what was written waits in the send queue any more (it may still be unacknowledged).
bool AllTransmitted(int fd) {
  int unsent = 0;
  return ::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 && unsent == 0;
}

nghttp2_nv Field(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

Connection::Connection(const asio::any_io_executor& ex) : socket(ex) {
  nghttp2_session_client_new(&session_, Callbacks(), this);
}

Connection::~Connection() { nghttp2_session_del(session_); }

asio::awaitable<bool> Connection::Handshake(bool early) {
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kWindow)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindow);
  if (early && !Submit()) co_return false;
  if (!co_await Flush()) co_return false;
  while (!settings_received_) {
    if (!co_await ReadOnce()) co_return false;
    if (!nghttp2_session_want_read(session_)) co_return false;
    // Our SETTINGS ACK waits for the request and goes out in the same write.
    if (settings_received_) break;
    if (!co_await Flush()) co_return false;
  }
  co_return true;
}

bool Connection::Submit() {
  if (stream_id_ > 0) return true;
  const nghttp2_nv headers[] = {
      Field(":method", "POST"),
      Field(":scheme", "http"),
      Field(":path", request->path),
      Field(":authority", request->authority),
      Field("content-type", "application/grpc"),
      Field("user-agent", kUserAgent),
      Field("te", "trailers"),
  };
  nghttp2_data_provider body{};
  body.read_callback = &Connection::ReadBody;
  stream_id_ = nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &body, this);
  if (stream_id_ < 0) {
    reply.Fail(Status(StatusCode::INTERNAL, nghttp2_strerror(stream_id_)));
    return false;
  }
  return true;
}

asio::awaitable<void> Connection::Exchange() {
  if (!Submit()) co_return;
  const auto over = [this] { return reply.over() || gave_up; };
  while (!over()) {
    if (!co_await Flush() || over()) break;
    if (!nghttp2_session_want_read(session_)) {
      // nghttp2 has ended the session over a fault of the backend's and sent its GOAWAY.
      protocol_error_ = Status(StatusCode::INTERNAL, "HTTP/2 connection error from the backend");
      break;
    }
    if (!co_await ReadOnce()) break;
  }
}

Status Connection::Result() const {
  if (reply.over()) return reply.Finish();
  if (protocol_error_) return *protocol_error_;
  if (goaway_received_ && goaway_error_ != NGHTTP2_NO_ERROR) {
    return Status(StatusCode::UNAVAILABLE, "the backend went away (GOAWAY " +
                                               std::string(nghttp2_http2_strerror(goaway_error_)) +
                                               ") before the status");
  }
  return Status(StatusCode::UNAVAILABLE,
                "the backend closed the connection before the status" +
                    (io_error ? ": " + io_error.message() : std::string()));
}

void Connection::GiveUp() {
  gave_up = true;
  error_code ignored;
  socket.cancel(ignored);
}

std::size_t Connection::SendLast(int fd) {
  std::string last;
  if (stream_id_ > 0 && !reply.closed()) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id_, NGHTTP2_CANCEL);
    // Taken out first: once its GOAWAY is queued, nghttp2 sends nothing after it.
    Collect(last);
  }
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  Collect(last);
  std::size_t sent = 0;
  while (sent < last.size()) {
    const ssize_t n =
        ::send(fd, last.data() + sent, last.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return last.size() - sent;
}

void Connection::Close() {
  if (!socket.is_open()) return;
  // Frames after a write cut short, or beside one still in flight, would not parse.
  if (!write_broken_ && !writing_) {
    const int fd = socket.native_handle();
    const bool all_sent = SendLast(fd) == 0;
    // The backend ended the stream itself, with nothing amiss: it has no more to send.
    const bool ended_clean = reply.closed() && reply.close_error() == 0 && !reply.faulted() &&
                             !protocol_error_ && !io_error && !gave_up;
    if (ended_clean && all_sent && AllTransmitted(fd)) {
      // One connection per call: a normal close would leave each call's port in TIME_WAIT for
      // a minute, so at a few hundred calls a second the ephemeral range fills up and every
      // connect searches it (or fails, towards a remote backend). With the GOAWAY already on
      // the wire, a reset loses nothing: the backend reads the GOAWAY before the reset. Not
      // for a backend that may still be sending: its next write would fail on the reset
      // before it had read the GOAWAY.
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else {
      // Bytes left unread would make close() answer with a reset that can discard the GOAWAY.
      while (::recv(fd, in_.data(), in_.size(), MSG_DONTWAIT) > 0) {
      }
    }
  }
  error_code ignored;
  socket.close(ignored);
}

void Connection::Collect(std::string& to) {
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) return;
    to.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
}

// A few frames into a send buffer that is all but always empty: sent at once, so that only a
// full buffer costs a turn of the loop.
asio::awaitable<bool> Connection::Flush() {
  out_.clear();
  Collect(out_);
  if (out_.empty()) co_return true;
  const ssize_t now =
      ::send(socket.native_handle(), out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (now < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    io_error = error_code(errno, asio::error::get_system_category());
    write_broken_ = true;
    co_return false;
  }
  const std::size_t done = now > 0 ? static_cast<std::size_t>(now) : 0;
  if (done == out_.size()) co_return true;
  writing_ = true;
  auto [ec, n] = co_await asio::async_write(
      socket, asio::buffer(out_.data() + done, out_.size() - done), Uncancellable());
  writing_ = false;
  if (ec) {
    io_error = ec;
    write_broken_ = true;
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Connection::ReadOnce() {
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(in_), Uncancellable());
  if (ec) {
    io_error = ec;
    co_return false;
  }
  const ssize_t rv = nghttp2_session_mem_recv(session_, in_.data(), n);
  if (rv < 0) {
    protocol_error_ = Status(StatusCode::INTERNAL, std::string("HTTP/2 error from the backend: ") +
                                                       nghttp2_strerror(static_cast<int>(rv)));
    co_return false;
  }
  co_return true;
}

ssize_t Connection::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, std::size_t length,
                             uint32_t* flags, nghttp2_data_source*, void* user) {
  auto* c = static_cast<Connection*>(user);
  const std::string& framed = c->request->framed;
  const std::size_t n = std::min(length, framed.size() - c->request_sent_);
  std::memcpy(buf, framed.data() + c->request_sent_, n);
  c->request_sent_ += n;
  if (c->request_sent_ == framed.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int Connection::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == c->stream_id_) {
    c->reply.BeginHeaders();
  }
  return 0;
}

int Connection::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                         std::size_t namelen, const uint8_t* value, std::size_t valuelen, uint8_t,
                         void* user) {
  auto* c = static_cast<Connection*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == c->stream_id_) {
    c->reply.Header(std::string_view(reinterpret_cast<const char*>(name), namelen),
                    std::string_view(reinterpret_cast<const char*>(value), valuelen));
  }
  return 0;
}

int Connection::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) c->settings_received_ = true;
      break;
    case NGHTTP2_GOAWAY:
      c->goaway_received_ = true;
      c->goaway_error_ = frame->goaway.error_code;
      break;
    case NGHTTP2_HEADERS:
      if (frame->hd.stream_id == c->stream_id_) {
        c->reply.EndHeaders(frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
      }
      break;
    default:
      break;
  }
  return 0;
}

int Connection::OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                            std::size_t len, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (stream_id == c->stream_id_) c->reply.Data(data, len);
  return 0;
}

int Connection::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                              void* user) {
  auto* c = static_cast<Connection*>(user);
  if (stream_id == c->stream_id_) c->reply.Closed(error_code);
  return 0;
}

nghttp2_session_callbacks* Connection::Callbacks() {
  static nghttp2_session_callbacks* callbacks = [] {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &OnStreamClose);
    return cb;
  }();
  return callbacks;
}

}  // namespace servegrpc::h2
