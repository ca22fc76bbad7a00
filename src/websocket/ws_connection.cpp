#include "websocket/ws_connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "chat/json_records.hpp"
#include "metrics/metrics.hpp"
#include "websocket/ws_frame.hpp"

namespace endpoint {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Frames per socket write of a long record: few system calls, yet a control answer waits for
// at most one such batch.
constexpr std::size_t kFramesPerSend = 16;
// Header of a frame with up to kWriteBufferSize payload bytes.
constexpr std::size_t kDataHeaderSize = 4;
static_assert(kWriteBufferSize <= 0xFFFF);

// A close frame's reason must fit 125 bytes after the 2-byte code; cut at a character start.
std::string_view CutReason(std::string_view reason) {
  constexpr std::size_t kMax = ws::kMaxControlPayload - 2;
  if (reason.size() <= kMax) return reason;
  std::size_t n = kMax;
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  return reason.substr(0, n);
}

class WsCategoryImpl : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int ev) const override {
    switch (static_cast<WsError>(ev)) {
      case WsError::kCloseSent:
        return "websocket: close sent";
      case WsError::kClosed:
        return "websocket: connection closed";
      case WsError::kWriteTimeout:
        return "websocket: write timeout";
    }
    return "websocket: unknown error";
  }
};

}  // namespace

const boost::system::error_category& WsCategory() {
  static const WsCategoryImpl category;
  return category;
}

error_code make_error_code(WsError e) { return {static_cast<int>(e), WsCategory()}; }

struct WsConnection::Impl : std::enable_shared_from_this<Impl> {
  // One side that writes to the socket: the data writer or the read side's control answers.
  // Its timer is its deadline; while it waits for its turn, the timer is also its wake-up.
  struct Writer {
    explicit Writer(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    Clock::time_point deadline;
    std::uint64_t op = 0;  // counts finished operations, so a late deadline sees it is stale
    bool armed = false;    // the deadline handler is pending
    bool waiting = false;  // waits for its turn
    bool granted = false;  // its turn was handed over while it waited
  };

  Impl(asio::ip::tcp::socket s, std::string init, WsTimeouts t)
      : socket(std::move(s)),
        timeouts(t),
        initial(std::move(init)),
        data(socket.get_executor()),
        control(socket.get_executor()) {
    // The HTTP read's buffer came along with these bytes; keep only the bytes, not its
    // capacity, for the life of the connection.
    initial.shrink_to_fit();
    error_code ignored;
    // Writes are tried at once without blocking; only a full send buffer makes them wait.
    socket.non_blocking(true, ignored);
    // Records go out as whole frames in one send; Nagle would only delay the next one.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  }

  // --- state of the connection -------------------------------------------------------------
  asio::ip::tcp::socket socket;
  WsTimeouts timeouts;
  bool open = true;
  error_code dead;          // why we closed the socket
  error_code write_broken;  // a network error on a write: the stream may end inside a frame
  bool close_sent = false;
  std::optional<std::pair<std::uint16_t, std::string>> pending_close;  // asked by SendClose

  // --- read side ---------------------------------------------------------------------------
  std::string initial;  // the first bytes of the stream, taken by the HTTP read
  std::size_t initial_pos = 0;
  std::array<char, kReadBufferSize> rbuf;
  std::size_t rpos = 0;
  std::size_t rlen = 0;
  ws::FrameParser parser;

  // --- write side --------------------------------------------------------------------------
  bool busy = false;  // one side holds the socket's write turn
  Writer data;
  Writer control;
  bool data_active = false;
  std::string record;  // the encoded record being written
  std::array<std::uint8_t, kFramesPerSend * kDataHeaderSize> data_headers;
  std::array<char, 2 + ws::kMaxControlPayload> control_frame;

  void Kill(error_code why) {
    if (!open) return;
    open = false;
    dead = why;
    error_code ignored;
    socket.close(ignored);
    for (Writer* w : {&data, &control}) w->timer.cancel();
  }

  // --- the write turn ----------------------------------------------------------------------
  bool TryEnter() {
    if (busy) return false;
    busy = true;
    return true;
  }

  // Waits until the turn is handed to `w`; false when the connection died or the deadline
  // passed first (which kills it).
  asio::awaitable<bool> WaitTurn(Writer& w) {
    w.waiting = true;
    w.granted = false;
    w.armed = false;  // expires_at drops a pending deadline handler; this wait is bounded itself
    w.timer.expires_at(w.deadline);
    auto [ec] = co_await w.timer.async_wait(kNoThrow);
    w.waiting = false;
    // A turn handed over in the same moment as the deadline still counts.
    if (w.granted) co_return open;
    if (!ec) {
      metrics::WebSocketTimedOut(&w == &data);
      Kill(WsError::kWriteTimeout);
    }
    co_return false;
  }

  // Hands the turn on; control answers go first, being small and bound to one second.
  void Leave() {
    for (Writer* w : {&control, &data}) {
      if (w->waiting && !w->granted) {
        w->granted = true;
        w->timer.cancel();
        return;
      }
    }
    busy = false;
  }

  void ArmDeadline(Writer& w) {
    if (w.armed) return;
    w.armed = true;
    w.timer.expires_at(w.deadline);
    w.timer.async_wait(
        [self = weak_from_this(), which = &w == &data, op = w.op](const error_code& ec) {
          auto impl = self.lock();
          if (!impl) return;
          Writer& w = which ? impl->data : impl->control;
          if (ec || w.op != op) return;
          w.armed = false;
          metrics::WebSocketTimedOut(which);
          impl->Kill(WsError::kWriteTimeout);
        });
  }

  void Finish(Writer& w) {
    ++w.op;
    if (w.armed) {
      w.armed = false;
      w.timer.cancel();
    }
  }

  // Writes all of `bufs` while holding the turn: first without blocking, then, if the send
  // buffer is full, asynchronously under w's deadline.
  asio::awaitable<error_code> WriteAll(Writer& w, std::span<asio::const_buffer> bufs) {
    error_code ec;
    std::size_t n = socket.write_some(bufs, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return open ? ec : dead;
    }
    std::size_t first = 0;
    while (first < bufs.size() && n >= bufs[first].size()) n -= bufs[first++].size();
    if (first == bufs.size()) co_return error_code{};
    bufs[first] += n;
    ArmDeadline(w);
    auto [wec, written] = co_await asio::async_write(socket, bufs.subspan(first), kNoThrow);
    if (wec) co_return open ? wec : dead;
    co_return error_code{};
  }

  asio::awaitable<error_code> WriteRecord() {
    if (!open) co_return dead;
    if (close_sent || pending_close) co_return WsError::kCloseSent;
    if (write_broken) co_return write_broken;
    if (data_active) co_return asio::error::in_progress;
    data_active = true;
    data.deadline = Clock::now() + timeouts.write;
    error_code ec;
    const std::string_view payload = record;
    std::size_t offset = 0;
    bool first_frame = true;
    do {
      if (!TryEnter() && !co_await WaitTurn(data)) {
        ec = dead;
        break;
      }
      if (close_sent) {  // a close answer went out between our frames
        Leave();
        ec = WsError::kCloseSent;
        break;
      }
      std::array<asio::const_buffer, 2 * kFramesPerSend> bufs;
      std::size_t nbufs = 0;
      for (std::size_t f = 0; f < kFramesPerSend && (first_frame || offset < payload.size()); ++f) {
        const std::size_t len = std::min(kWriteBufferSize, payload.size() - offset);
        const bool fin = offset + len == payload.size();
        std::uint8_t* hdr = &data_headers[f * kDataHeaderSize];
        const std::size_t hlen = ws::WriteFrameHeader(
            hdr, fin, first_frame ? ws::Opcode::kText : ws::Opcode::kContinuation, len);
        bufs[nbufs++] = asio::buffer(hdr, hlen);
        if (len) bufs[nbufs++] = asio::buffer(payload.data() + offset, len);
        offset += len;
        first_frame = false;
      }
      ec = co_await WriteAll(data, std::span(bufs.data(), nbufs));
      Leave();
    } while (!ec && offset < payload.size());
    Finish(data);
    data_active = false;
    if (record.capacity() > kWriteBufferSize) {
      std::string().swap(record);  // keep no big buffer on an idle connection
    }
    if (ec && open && ec != WsError::kCloseSent) write_broken = ec;
    if (pending_close) StartClose();
    co_return ec;
  }

  // Sends the close frame that SendClose asked for. The client's close frame then ends the
  // read; a client that sends none is cut off after the control timeout.
  void StartClose() {
    asio::co_spawn(
        socket.get_executor(),
        [](std::shared_ptr<Impl> self) -> asio::awaitable<void> {
          auto [code, reason] = std::move(*self->pending_close);
          co_await self->SendClose(code, reason);
          asio::steady_timer answer(self->socket.get_executor(), self->timeouts.control);
          co_await answer.async_wait(kNoThrow);
          self->Kill(WsError::kCloseSent);
        }(shared_from_this()),
        asio::detached);
  }

  // Writes a pong or close answer, giving it up (and the connection) after the control
  // timeout. Its payload is copied at once, so it may point into the parser.
  asio::awaitable<void> SendControl(ws::Opcode op, std::string_view payload) {
    if (!open || write_broken) co_return;
    auto* hdr = reinterpret_cast<std::uint8_t*>(control_frame.data());
    const std::size_t hlen = ws::WriteFrameHeader(hdr, true, op, payload.size());
    std::copy(payload.begin(), payload.end(), control_frame.begin() + hlen);
    control.deadline = Clock::now() + timeouts.control;
    if (TryEnter() || co_await WaitTurn(control)) {
      std::array<asio::const_buffer, 1> bufs = {
          asio::buffer(control_frame.data(), hlen + payload.size())};
      error_code ec = co_await WriteAll(control, bufs);
      Leave();
      if (ec && open) write_broken = ec;
    }
    Finish(control);
  }

  asio::awaitable<void> SendClose(std::uint16_t code, std::string_view reason) {
    if (close_sent) co_return;  // one close frame per connection
    close_sent = true;
    std::array<char, ws::kMaxControlPayload> payload;
    std::size_t len = 0;
    if (code != ws::kCloseNoStatus) {
      payload[0] = static_cast<char>(code >> 8);
      payload[1] = static_cast<char>(code & 0xFF);
      reason = CutReason(reason);
      std::copy(reason.begin(), reason.end(), payload.begin() + 2);
      len = 2 + reason.size();
    }
    co_await SendControl(ws::Opcode::kClose, std::string_view(payload.data(), len));
  }

  support::Error ReadError(const error_code& ec) const {
    if (!open) return support::Error(dead.message());
    if (ec == asio::error::eof) {
      return support::Error(ws::CloseErrorText(1006, "unexpected EOF"));
    }
    return support::Error(ec.message());
  }

  asio::awaitable<support::Error> Read(realtime::Message& msg) {
    if (close_sent) co_return support::Error(make_error_code(WsError::kCloseSent).message());
    for (;;) {
      ws::Event ev;
      if (initial_pos < initial.size()) {
        ev = parser.Parse(std::string_view(initial).substr(initial_pos), &initial_pos);
        if (initial_pos == initial.size()) std::string().swap(initial);
      } else if (rpos < rlen) {
        ev = parser.Parse(std::string_view(rbuf.data() + rpos, rlen - rpos), &rpos);
      } else {
        if (!open) co_return support::Error(dead.message());
        // A long payload is read straight into the message, past the small read buffer.
        std::span<char> direct = parser.DirectSpace(kReadBufferSize);
        if (!direct.empty()) {
          auto [ec, n] = co_await socket.async_read_some(asio::buffer(direct), kNoThrow);
          if (ec) co_return ReadError(ec);
          ev = parser.Filled(n);
        } else {
          auto [ec, n] = co_await socket.async_read_some(asio::buffer(rbuf), kNoThrow);
          if (ec) co_return ReadError(ec);
          rpos = 0;
          rlen = n;
          continue;
        }
      }
      switch (ev.kind) {
        case ws::EventKind::kNeedMore:
        case ws::EventKind::kPong:
          break;
        case ws::EventKind::kPing:
          // The read goes on whether or not the pong could be written.
          co_await SendControl(ws::Opcode::kPong, ev.payload);
          break;
        case ws::EventKind::kMessage: {
          support::Error err = DecodeMessage(ev.payload, msg);
          parser.ReleaseMessage();
          co_return err;
        }
        case ws::EventKind::kClose: {
          support::Error err(ws::CloseErrorText(ev.code, ev.payload));
          co_await SendClose(ev.code, {});
          co_return err;
        }
        case ws::EventKind::kFault: {
          const std::string reason(CutReason(ev.payload));
          co_await SendClose(ev.code, reason);
          co_return support::Error("websocket: " + reason);
        }
      }
    }
  }
};

WsConnection::WsConnection(asio::ip::tcp::socket socket, std::string initial, WsTimeouts timeouts)
    : impl_(std::make_shared<Impl>(std::move(socket), std::move(initial), timeouts)) {}

WsConnection::~WsConnection() { impl_->Kill(WsError::kClosed); }

asio::awaitable<support::Error> WsConnection::Read(realtime::Message& msg) {
  return impl_->Read(msg);
}

asio::awaitable<error_code> WsConnection::WriteMessage(const realtime::Message& msg) {
  if (!impl_->data_active) {
    impl_->record.clear();
    EncodeMessage(msg, impl_->record);
  }
  return impl_->WriteRecord();
}

asio::awaitable<error_code> WsConnection::WritePresence(const realtime::PresenceUpdate& update) {
  if (!impl_->data_active) {
    impl_->record.clear();
    EncodePresence(update, impl_->record);
  }
  return impl_->WriteRecord();
}

void WsConnection::Close() { impl_->Kill(WsError::kClosed); }

void WsConnection::SendClose(std::uint16_t code, std::string reason) {
  if (!impl_->open || impl_->close_sent || impl_->pending_close) return;
  impl_->pending_close.emplace(code, std::move(reason));
  // A record under way goes out whole first; its writer sends the close when it is done.
  if (!impl_->data_active) impl_->StartClose();
}

}  // namespace endpoint
