#include "servegrpc/h2_unary.hpp"

#include <google/protobuf/message_lite.h>
#include <linux/sockios.h>
#include <nghttp2/nghttp2.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace servegrpc::h2 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Nothing of what was written waits in the send queue any more (it may still be unacknowledged).
bool AllTransmitted(int fd) {
  int unsent = 0;
  return ::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 && unsent == 0;
}

// The caller cannot cancel a call: every wait ignores cancellation from outside.
auto Uncancellable() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(),
                                      asio::as_tuple(asio::use_awaitable));
}

// Names this client and its version, as gRPC clients do.
constexpr std::string_view kUserAgent = "chat-relay-backend-link/1.0";

// One whole reply message, prefix included, fits the windows we open, so a reply up to the
// limit never waits for a WINDOW_UPDATE; nghttp2 reopens them as the data is taken.
constexpr int32_t kWindow = static_cast<int32_t>(kMaxReplyBytes + 5);

Status Error(StatusCode code, std::string text) { return Status(code, std::move(text)); }

bool IsGrpcContentType(std::string_view v) {
  constexpr std::string_view base = "application/grpc";
  if (v.substr(0, base.size()) != base) return false;
  return v.size() == base.size() || v[base.size()] == '+' || v[base.size()] == ';';
}

// The reply side of the stream as nghttp2 reports it. Its callbacks only record what came;
// what it means is decided once the stream has ended (Finish).
struct Reply {
  // Header blocks: the response's (after any 1xx) and then the trailers'.
  bool in_response_block = false;
  bool response_seen = false;  // final (non-1xx) response headers complete
  bool trailers_seen = false;
  bool trailers_only = false;  // the response headers ended the stream
  int http_status = 0;
  int block_status = 0;  // :status of the block being read
  std::string content_type;
  std::optional<std::string> grpc_status;
  std::string grpc_message;

  // Length-prefixed messages in the DATA frames.
  std::array<unsigned char, 5> prefix{};
  std::size_t prefix_have = 0;
  std::size_t body_left = 0;
  bool in_body = false;
  int messages = 0;
  std::string message;

  // A fault found while reading; the call ends with it at once.
  std::optional<Status> fault;

  bool stream_closed = false;
  uint32_t close_error = 0;  // RST_STREAM's error code, 0 for a normal end

  void Data(const uint8_t* p, std::size_t n) {
    // The body of an answer that is not gRPC's is no message; it is not kept.
    if (http_status != 200 || !IsGrpcContentType(content_type)) return;
    while (n > 0 && !fault) {
      if (!in_body) {
        const std::size_t take = std::min(n, prefix.size() - prefix_have);
        std::memcpy(prefix.data() + prefix_have, p, take);
        prefix_have += take;
        p += take;
        n -= take;
        if (prefix_have < prefix.size()) return;
        prefix_have = 0;
        const std::size_t length = (std::size_t{prefix[1]} << 24) | (std::size_t{prefix[2]} << 16) |
                                   (std::size_t{prefix[3]} << 8) | prefix[4];
        if (++messages > 1) {
          fault = Error(StatusCode::INTERNAL,
                        "cardinality violation: the backend sent more than one reply message");
          return;
        }
        if (prefix[0] != 0) {
          // We asked for no encoding, so a compressed message cannot be read.
          fault = Error(StatusCode::INTERNAL,
                        "grpc: compressed reply message received, but no compression was asked");
          return;
        }
        if (length > kMaxReplyBytes) {
          // Refused from its prefix: nothing past the limit is ever buffered.
          fault = Error(StatusCode::RESOURCE_EXHAUSTED, "grpc: received message larger than max (" +
                                                            std::to_string(length) + " vs. " +
                                                            std::to_string(kMaxReplyBytes) + ")");
          return;
        }
        message.reserve(length);
        body_left = length;
        in_body = true;
      }
      const std::size_t take = std::min(n, body_left);
      message.append(reinterpret_cast<const char*>(p), take);
      p += take;
      n -= take;
      body_left -= take;
      if (body_left == 0) in_body = false;
    }
  }

  // The call's status once the stream has ended, as a gRPC client reads it.
  Status Finish() const {
    if (fault) return *fault;
    const bool have_status = trailers_seen || trailers_only;
    if (have_status && grpc_status) return FromGrpcStatus();
    if (close_error != 0) {
      return Error(CodeFromResetError(close_error),
                   "stream reset with HTTP/2 error code " +
                       std::string(nghttp2_http2_strerror(close_error)));
    }
    if (response_seen && http_status != 200) return FromHttpStatus();
    if (response_seen && !IsGrpcContentType(content_type)) return WrongContentType();
    return Error(StatusCode::INTERNAL, "server closed the stream without sending trailers");
  }

  Status FromGrpcStatus() const {
    if (http_status != 200) return FromHttpStatus();
    if (!IsGrpcContentType(content_type)) return WrongContentType();
    int code = 0;
    const std::string& s = *grpc_status;
    bool digits = !s.empty() && s.size() <= 9;
    for (char c : s) digits = digits && c >= '0' && c <= '9';
    if (!digits) return Error(StatusCode::INTERNAL, "malformed grpc-status \"" + s + "\"");
    code = std::stoi(s);
    Status status(static_cast<StatusCode>(code), PercentDecode(grpc_message));
    if (!status.ok()) return status;
    if (prefix_have != 0 || in_body) {
      return Error(StatusCode::INTERNAL, "the reply ended inside a message");
    }
    if (messages == 0) {
      return Error(StatusCode::INTERNAL,
                   "the call ended with status OK but without a reply message");
    }
    return status;
  }

  Status FromHttpStatus() const {
    return Error(
        CodeFromHttpStatus(http_status),
        "unexpected HTTP status code received from the backend: " + std::to_string(http_status));
  }

  Status WrongContentType() const {
    return Error(StatusCode::INTERNAL,
                 "unexpected content-type \"" + content_type + "\" in the backend's reply");
  }
};

// What a call sends: the headers' path and authority, and the message with its 5-byte prefix.
// Owned by the call's race, which outlives every attempt that may submit it.
struct Request {
  std::string_view path;
  const Target* target = nullptr;
  std::string framed;
};

// One HTTP/2 connection to the backend: its socket, its nghttp2 session, and the state of
// the one stream it carries. Shared by the coroutines that use it; destroyed on the
// executor when the last of them lets go.
class Connection {
 public:
  explicit Connection(const asio::any_io_executor& ex) : socket(ex) {
    nghttp2_session_client_new(&session, Callbacks(), this);
  }
  ~Connection() { nghttp2_session_del(session); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Our SETTINGS (the preface goes with them), the connection window, then the bytes out.
  // With `early` set the request goes out in the same write: the peer's SETTINGS still decide
  // whether the connection has completed, and a failure before them is a failure to connect.
  asio::awaitable<bool> Handshake(bool early) {
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kWindow)},
    };
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kWindow);
    if (early && !Submit()) co_return false;
    if (!co_await Flush()) co_return false;
    while (!settings_received) {
      if (!co_await ReadOnce()) co_return false;
      if (!nghttp2_session_want_read(session)) co_return false;
      // Our SETTINGS ACK waits for the request and goes out in the same write.
      if (settings_received) break;
      if (!co_await Flush()) co_return false;
    }
    co_return true;
  }

  // Queues the request (`request` set before): false when nghttp2 refuses it, with the fault
  // in the reply.
  bool Submit() {
    if (stream_id > 0) return true;
    const auto nv = [](std::string_view name, std::string_view value) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                        value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv headers[] = {
        nv(":method", "POST"),
        nv(":scheme", "http"),
        nv(":path", request->path),
        nv(":authority", request->target->authority),
        nv("content-type", "application/grpc"),
        nv("user-agent", kUserAgent),
        nv("te", "trailers"),
    };
    nghttp2_data_provider body{};
    body.read_callback = &Connection::ReadBody;
    stream_id = nghttp2_submit_request(session, nullptr, headers, std::size(headers), &body, this);
    if (stream_id < 0) {
      reply.fault = Error(StatusCode::INTERNAL, nghttp2_strerror(stream_id));
      return false;
    }
    return true;
  }

  // Sends the request unless it has gone already and reads until the stream has ended or has
  // a fault.
  asio::awaitable<void> Exchange() {
    if (!Submit()) co_return;
    const auto over = [this] { return reply.stream_closed || reply.fault || gave_up; };
    while (!over()) {
      if (!co_await Flush() || over()) break;
      if (!nghttp2_session_want_read(session)) {
        // nghttp2 has ended the session over a fault of the backend's and sent its GOAWAY.
        protocol_error = Error(StatusCode::INTERNAL, "HTTP/2 connection error from the backend");
        break;
      }
      if (!co_await ReadOnce()) break;
    }
  }

  // The outcome of a call whose Exchange has returned.
  Status Result() const {
    if (reply.stream_closed || reply.fault) return reply.Finish();
    if (protocol_error) return *protocol_error;
    if (goaway_received && goaway_error != NGHTTP2_NO_ERROR) {
      return Error(StatusCode::UNAVAILABLE, "the backend went away (GOAWAY " +
                                                std::string(nghttp2_http2_strerror(goaway_error)) +
                                                ") before the status");
    }
    return Error(StatusCode::UNAVAILABLE,
                 "the backend closed the connection before the status" +
                     (io_error ? ": " + io_error.message() : std::string()));
  }

  // Every way out: the stream cancelled if still open, GOAWAY, then the socket closed. Sent
  // without waiting (a few bytes into an empty send buffer), so closing never hangs on a
  // backend that does not read.
  void Close() {
    if (!socket.is_open()) return;
    // Frames after a write cut short, or beside one still in flight, would not parse.
    if (!write_broken && !writing) {
      std::string last;
      if (stream_id > 0 && !reply.stream_closed) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
        // Taken out first: once its GOAWAY is queued, nghttp2 sends nothing after it.
        Collect(last);
      }
      nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
      Collect(last);
      const int fd = socket.native_handle();
      std::size_t sent = 0;
      while (sent < last.size()) {
        const ssize_t n =
            ::send(fd, last.data() + sent, last.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      // The backend ended the stream itself, with nothing amiss: it has no more to send.
      const bool ended_clean = reply.stream_closed && reply.close_error == 0 && !reply.fault &&
                               !protocol_error && !io_error && !gave_up;
      if (ended_clean && sent == last.size() && AllTransmitted(fd)) {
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
        while (::recv(fd, in.data(), in.size(), MSG_DONTWAIT) > 0) {
        }
      }
    }
    error_code ignored;
    socket.close(ignored);
  }

  tcp::socket socket;
  nghttp2_session* session = nullptr;
  Reply reply;
  int32_t stream_id = -1;
  bool settings_received = false;
  bool goaway_received = false;
  uint32_t goaway_error = 0;
  bool write_broken = false;
  bool writing = false;
  bool gave_up = false;  // the call's bound ran out
  error_code io_error;
  std::optional<Status> protocol_error;
  const Request* request = nullptr;  // set before Handshake or Exchange, whichever submits it
  std::size_t request_sent = 0;

 private:
  // nghttp2's frames for us to send, gathered into one write.
  void Collect(std::string& to) {
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n <= 0) return;
      to.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }

  // A few frames into a send buffer that is all but always empty: sent at once, so that only
  // a full buffer costs a turn of the loop.
  asio::awaitable<bool> Flush() {
    out.clear();
    Collect(out);
    if (out.empty()) co_return true;
    const ssize_t now =
        ::send(socket.native_handle(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (now < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      io_error = error_code(errno, asio::error::get_system_category());
      write_broken = true;
      co_return false;
    }
    const std::size_t done = now > 0 ? static_cast<std::size_t>(now) : 0;
    if (done == out.size()) co_return true;
    writing = true;
    auto [ec, n] = co_await asio::async_write(
        socket, asio::buffer(out.data() + done, out.size() - done), Uncancellable());
    writing = false;
    if (ec) {
      io_error = ec;
      write_broken = true;
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> ReadOnce() {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(in), Uncancellable());
    if (ec) {
      io_error = ec;
      co_return false;
    }
    const ssize_t rv = nghttp2_session_mem_recv(session, in.data(), n);
    if (rv < 0) {
      protocol_error = Error(StatusCode::INTERNAL, std::string("HTTP/2 error from the backend: ") +
                                                       nghttp2_strerror(static_cast<int>(rv)));
      co_return false;
    }
    co_return true;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, std::size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* c = static_cast<Connection*>(user);
    const std::string& framed = c->request->framed;
    const std::size_t n = std::min(length, framed.size() - c->request_sent);
    std::memcpy(buf, framed.data() + c->request_sent, n);
    c->request_sent += n;
    if (c->request_sent == framed.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != c->stream_id) return 0;
    c->reply.in_response_block = !c->reply.response_seen;
    c->reply.block_status = 0;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      std::size_t namelen, const uint8_t* value, std::size_t valuelen, uint8_t,
                      void* user) {
    auto* c = static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != c->stream_id) return 0;
    Reply& r = c->reply;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      // nghttp2 has checked that it is three digits.
      r.block_status = std::stoi(std::string(v));
      if (r.block_status >= 200) r.http_status = r.block_status;
      return 0;
    }
    if (r.in_response_block && r.block_status >= 100 && r.block_status < 200) return 0;
    if (r.in_response_block && n == "content-type") {
      r.content_type.assign(v);
    } else if (n == "grpc-status") {
      r.grpc_status.emplace(v);
    } else if (n == "grpc-message") {
      r.grpc_message.assign(v);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) c->settings_received = true;
        break;
      case NGHTTP2_GOAWAY:
        c->goaway_received = true;
        c->goaway_error = frame->goaway.error_code;
        break;
      case NGHTTP2_HEADERS: {
        if (frame->hd.stream_id != c->stream_id) break;
        Reply& r = c->reply;
        const bool end_stream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
        if (r.in_response_block) {
          if (r.block_status >= 200) {
            r.response_seen = true;
            r.trailers_only = end_stream;
          }
        } else {
          r.trailers_seen = true;
        }
        r.in_response_block = false;
        break;
      }
      default:
        break;
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                         std::size_t len, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (stream_id == c->stream_id) c->reply.Data(data, len);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (stream_id != c->stream_id) return 0;
    c->reply.stream_closed = true;
    c->reply.close_error = error_code;
    return 0;
  }

  static nghttp2_session_callbacks* Callbacks() {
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

  std::string out;
  std::array<uint8_t, 32 * 1024> in;
};

// Pick-first over the resolved addresses: each attempt is TCP and the SETTINGS exchange; the
// next starts when the latest has failed or has not completed within kStagger; the first to
// complete carries the call and the others are closed.
class Race : public std::enable_shared_from_this<Race> {
 public:
  explicit Race(const asio::any_io_executor& ex) : wake(ex), resolver(ex) {}

  struct Attempt {
    std::shared_ptr<Connection> conn;
    bool done = false;
  };

  void Start(const asio::any_io_executor& ex, const tcp::endpoint& where) {
    attempts.push_back({std::make_shared<Connection>(ex), false});
    attempts.back().conn->request = &request;
    asio::co_spawn(ex, Run(shared_from_this(), attempts.size() - 1, where), asio::detached);
  }

  bool LatestFailed() const { return !attempts.empty() && attempts.back().done && !winner; }
  bool AllFailed() const {
    return std::all_of(attempts.begin(), attempts.end(), [](const Attempt& a) { return a.done; });
  }

  // Closes every attempt but the winner.
  void CloseOthers() {
    for (auto& a : attempts) {
      if (a.conn != winner) a.conn->Close();
    }
  }

  // Wakes the call when the resolution or an attempt has finished, or the call's bound has
  // run out (`expired`). It runs out by itself only for a stagger or the connect bound.
  asio::steady_timer wake;
  bool expired = false;
  tcp::resolver resolver;
  bool resolving = true;
  error_code resolve_error;
  tcp::resolver::results_type resolved;
  std::vector<Attempt> attempts;
  std::shared_ptr<Connection> winner;
  error_code last_error;
  tcp::endpoint last_endpoint;
  bool over = false;  // the race is decided or given up; late finishers just close

  // The call's request. Its path and target are only read while the call waits for the race;
  // the message lives here, as long as any attempt.
  Request request;
  // A lone address has nothing to race: its attempt sends the request with its preface, which
  // saves the call a round trip.
  bool early = false;

 private:
  static asio::awaitable<void> Run(std::shared_ptr<Race> self, std::size_t i, tcp::endpoint where) {
    auto conn = self->attempts[i].conn;
    auto [ec] = co_await conn->socket.async_connect(where, Uncancellable());
    bool ok = false;
    if (!ec && !self->over) {
      conn->socket.set_option(tcp::no_delay(true), ec);
      ok = co_await conn->Handshake(self->early);
      if (!ok) ec = conn->io_error ? conn->io_error : make_error_code(asio::error::eof);
    }
    self->attempts[i].done = true;
    if (ok && !self->over) {
      self->winner = conn;
      self->over = true;
    } else {
      if (ec) {
        self->last_error = ec;
        self->last_endpoint = where;
      }
      conn->Close();
    }
    self->wake.cancel();
  }
};

std::string Describe(const tcp::endpoint& ep) {
  std::string addr = ep.address().to_string();
  if (ep.address().is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(ep.port());
}

}  // namespace

Target ParseTarget(std::string_view target) {
  Target t;
  const auto colon = target.rfind(':');
  std::string_view host = colon == std::string_view::npos ? target : target.substr(0, colon);
  t.port = colon == std::string_view::npos ? "443" : std::string(target.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  t.host = host.empty() ? "localhost" : std::string(host);
  t.authority = (host.empty() ? std::string("localhost") : std::string(target.substr(0, colon))) +
                ":" + t.port;
  return t;
}

namespace {

// The call over `given` addresses, or over those `target` resolves to when there are none.
asio::awaitable<Outcome> Call(const Target& target, std::vector<tcp::endpoint> given,
                              std::string_view path, const google::protobuf::MessageLite& request,
                              Clock::duration timeout) {
  const auto ex = co_await asio::this_coro::executor;
  const auto call_deadline = Clock::now() + timeout;
  Outcome outcome;
  const auto timed_out = [&] {
    outcome.timed_out = true;
    outcome.status = Error(StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  };

  // One timer bounds the whole call, armed once: when it runs out it wakes the wait under way
  // (resolution, connecting) or cancels the exchange's socket waits, and the stream is reset
  // on the way out.
  auto race = std::make_shared<Race>(ex);
  race->request.path = path;
  race->request.target = &target;
  // The 5-byte prefix (not compressed, big-endian length) and the message in one buffer.
  std::string& framed = race->request.framed;
  const std::size_t size = request.ByteSizeLong();
  framed.resize(5 + size);
  framed[0] = 0;
  for (int i = 0; i < 4; ++i) framed[1 + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
  request.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(framed.data() + 5));

  asio::steady_timer bound(ex);
  bound.expires_at(call_deadline);
  bound.async_wait([race](error_code ec) {
    if (ec) return;
    race->expired = true;
    race->wake.cancel();
    if (race->winner) {
      race->winner->gave_up = true;
      race->winner->socket.cancel(ec);
    }
  });
  // Cancelled on every way out: its handler keeps the race alive until it has run.
  struct Disarm {
    asio::steady_timer& timer;
    ~Disarm() { timer.cancel(); }
  } disarm{bound};

  // The system's resolver, on Asio's resolver thread; no cache. Bounded like the rest: the
  // resolver lives in the race, which its handler keeps alive should the call give up first.
  race->resolving = given.empty();
  if (race->resolving) {
    // A numeric port needs no services lookup.
    const bool numeric_port =
        !target.port.empty() && std::all_of(target.port.begin(), target.port.end(),
                                            [](char c) { return c >= '0' && c <= '9'; });
    race->resolver.async_resolve(
        target.host, target.port,
        numeric_port ? tcp::resolver::numeric_service : tcp::resolver::flags{},
        [race](const error_code& ec, tcp::resolver::results_type results) {
          race->resolve_error = ec;
          race->resolved = std::move(results);
          race->resolving = false;
          race->wake.cancel();
        });
    race->wake.expires_at(Clock::time_point::max());
    while (race->resolving && !race->expired) co_await race->wake.async_wait(Uncancellable());
    if (race->resolving) {
      race->resolver.cancel();
      timed_out();
      co_return outcome;
    }
  }
  if (given.empty() && (race->resolve_error || race->resolved.empty())) {
    outcome.status =
        Error(StatusCode::UNAVAILABLE,
              "name resolution failed for " + target.host + ":" + target.port +
                  (race->resolve_error ? ": " + race->resolve_error.message() : std::string()));
    co_return outcome;
  }

  std::vector<tcp::endpoint> addresses = std::move(given);
  for (const auto& entry : race->resolved) addresses.push_back(entry.endpoint());
  race->early = addresses.size() == 1;
  const auto connect_deadline = Clock::now() + kConnectTimeout;
  std::size_t next = 0;
  auto next_at = Clock::now();
  for (;;) {
    if (race->winner) break;
    const auto now = Clock::now();
    if (race->expired) {
      race->over = true;
      race->CloseOthers();
      timed_out();
      co_return outcome;
    }
    if (now >= connect_deadline || (next == addresses.size() && race->AllFailed())) {
      race->over = true;
      race->CloseOthers();
      outcome.status = Error(
          StatusCode::UNAVAILABLE,
          now >= connect_deadline
              ? "failed to connect to all addresses: no connection completed within " +
                    std::to_string(kConnectTimeout.count()) + " s"
              : "failed to connect to all addresses; last error: " + Describe(race->last_endpoint) +
                    ": " + race->last_error.message());
      co_return outcome;
    }
    if (next < addresses.size() && (now >= next_at || race->LatestFailed())) {
      race->Start(ex, addresses[next++]);
      next_at = Clock::now() + kStagger;
      continue;
    }
    // The call's bound wakes this wait itself; the timer is armed only for what comes sooner.
    auto wake_at = connect_deadline < call_deadline ? connect_deadline : Clock::time_point::max();
    if (next < addresses.size()) wake_at = std::min(wake_at, next_at);
    race->wake.expires_at(wake_at);
    co_await race->wake.async_wait(Uncancellable());
  }
  std::shared_ptr<Connection> conn = race->winner;
  race->CloseOthers();
  outcome.connected = true;
  // Connected in the turn in which the bound ran out, before the call saw it.
  if (race->expired) conn->gave_up = true;

  co_await conn->Exchange();
  bound.cancel();
  if (conn->gave_up && !conn->reply.stream_closed && !conn->reply.fault) {
    timed_out();
  } else {
    outcome.status = conn->Result();
    if (outcome.status.ok()) outcome.reply = std::move(conn->reply.message);
  }
  conn->Close();
  co_return outcome;
}

}  // namespace

asio::awaitable<Outcome> UnaryCall(const Target& target, std::string_view path,
                                   const google::protobuf::MessageLite& request,
                                   Clock::duration timeout) {
  co_return co_await Call(target, {}, path, request, timeout);
}

asio::awaitable<Outcome> UnaryCallAt(std::vector<tcp::endpoint> addresses, const Target& target,
                                     std::string_view path,
                                     const google::protobuf::MessageLite& request,
                                     Clock::duration timeout) {
  co_return co_await Call(target, std::move(addresses), path, request, timeout);
}

StatusCode CodeFromHttpStatus(int http_status) {
  switch (http_status) {
    case 400:
      return StatusCode::INTERNAL;
    case 401:
      return StatusCode::UNAUTHENTICATED;
    case 403:
      return StatusCode::PERMISSION_DENIED;
    case 404:
      return StatusCode::UNIMPLEMENTED;
    case 429:
    case 502:
    case 503:
    case 504:
      return StatusCode::UNAVAILABLE;
    default:
      return StatusCode::UNKNOWN;
  }
}

StatusCode CodeFromResetError(std::uint32_t h2_error) {
  switch (h2_error) {
    case NGHTTP2_REFUSED_STREAM:
      return StatusCode::UNAVAILABLE;
    case NGHTTP2_CANCEL:
      return StatusCode::CANCELLED;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return StatusCode::RESOURCE_EXHAUSTED;
    case NGHTTP2_INADEQUATE_SECURITY:
      return StatusCode::PERMISSION_DENIED;
    default:
      return StatusCode::INTERNAL;
  }
}

std::string PercentDecode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace servegrpc::h2
