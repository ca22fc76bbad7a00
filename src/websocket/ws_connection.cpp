#include "websocket/ws_connection.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>
#include <stdexcept>
#include <variant>
#include <vector>

#include "metrics/metrics.hpp"
#include "support/log_texts.hpp"
#include "support/logger.hpp"
#include "websocket/client_memory.hpp"
#include "websocket/ws_frame.hpp"

namespace endpoint {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Sent bytes are dropped from the queue's front once this many gathered.
constexpr std::size_t kDropSentAt = 64 * 1024;
// Frames written have at most a 16-bit length (FrameSize).
static_assert(kWriteBufferSize <= 0xFFFF);
// The text scratch keeps no more than this between messages.
constexpr std::size_t kScratchKept = 64 * 1024;
// Freeing this much at once asks the allocator to give its free pages back to the system: glibc
// keeps freed heap memory for reuse, and a burst of long queues would stay resident for good.
constexpr std::size_t kGiveBackAt = 256 * 1024;

std::atomic<std::size_t> client_memory_limit{kNoClientMemoryLimit};
// What the connections of this thread's loop hold: the relay runs every connection on one
// thread, so this is the process's figure.
thread_local std::size_t client_memory_held = 0;

// A connection's bounds, kept in 12 bytes rather than WsTimeouts' 24: every connection holds
// them. Milliseconds, and a queue cap of at most 1 GiB, are finer and larger than any use.
struct Bounds {
  explicit Bounds(const WsTimeouts& t)
      : write_ms(Millis(t.write)),
        control_ms(Millis(t.control)),
        queue_cap(static_cast<std::uint32_t>(std::min<std::size_t>(t.queue_cap, 1u << 30))) {}
  static std::uint32_t Millis(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<std::uint32_t>(std::clamp<decltype(ms)>(ms, 0, UINT32_MAX));
  }
  std::chrono::milliseconds write() const { return std::chrono::milliseconds(write_ms); }
  std::chrono::milliseconds control() const { return std::chrono::milliseconds(control_ms); }

  std::uint32_t write_ms;
  std::uint32_t control_ms;
  std::uint32_t queue_cap;
};

bool WouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// A close frame's reason must fit 125 bytes after the 2-byte code; cut at a character start.
std::string_view CutReason(std::string_view reason) {
  constexpr std::size_t kMax = ws::kMaxControlPayload - 2;
  if (reason.size() <= kMax) return reason;
  std::size_t n = kMax;
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  return reason.substr(0, n);
}

// The thread's read buffer and the scratch where texts are written: shared by all
// connections of the io_context thread, so an idle connection carries none of them.
std::span<char> ReadBuffer() {
  thread_local std::array<char, kReadBufferSize> buffer;
  return buffer;
}
std::string& TextScratch() {
  thread_local std::string scratch;
  return scratch;
}
// Where a text's frames are made before they are sent: only what the socket does not take at
// once is kept by the connection.
std::string& FrameScratch() {
  thread_local std::string scratch;
  return scratch;
}

void AppendFrame(std::string& out, bool fin, ws::Opcode op, std::string_view payload) {
  std::uint8_t hdr[ws::kMaxHeaderSize];
  out.append(reinterpret_cast<const char*>(hdr),
             ws::WriteFrameHeader(hdr, fin, op, payload.size()));
  out.append(payload);
}

// One text message: frames of up to kWriteBufferSize payload bytes.
void AppendMessage(std::string& out, std::string_view payload) {
  out.reserve(out.size() + payload.size() + 4 * (payload.size() / kWriteBufferSize + 1));
  ws::Opcode op = ws::Opcode::kText;
  do {
    const std::string_view part = payload.substr(0, kWriteBufferSize);
    payload.remove_prefix(part.size());
    AppendFrame(out, payload.empty(), op, part);
    op = ws::Opcode::kContinuation;
  } while (!payload.empty());
}

// Bytes of the frames AppendMessage makes of a payload of `n` bytes.
std::size_t FramedSize(std::size_t n) {
  const std::size_t whole = n / kWriteBufferSize, rest = n % kWriteBufferSize;
  std::size_t size = n + whole * 4;  // a full frame's length takes 16 bits
  if (rest != 0 || n == 0) size += rest < 126 ? 2 : 4;
  return size;
}
static_assert(6 * ws::kMaxMessageSize + 6 * ws::kMaxMessageSize / kWriteBufferSize * 4 + 4096 <=
              kQueueCap);

// Heap bytes of a string (a short one lives inside the string itself).
std::size_t HeapBytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

// Posts `fn` unless the one posted before under `flag` is still to run. The flag goes down when
// it runs, or when a loop that will not run it drops it.
template <class Fn>
void PostOnce(const WsSocket::executor_type& ex, bool& flag, Fn fn) {
  if (flag) return;
  flag = true;
  struct Lower {
    explicit Lower(bool& f) : flag(f) {}
    ~Lower() { flag = false; }
    bool& flag;
  };
  asio::post(ex, [lower = std::make_shared<Lower>(flag), fn = std::move(fn)] {
    lower->flag = false;
    fn();
  });
}

// At the end of this turn of the loop, so that a burst of releases costs one walk of the heap.
void GiveBackLater(const WsSocket::executor_type& ex) {
  thread_local bool posted = false;
  PostOnce(ex, posted, [] { ::malloc_trim(0); });
}

std::string ClosePayload(std::uint16_t code, std::string_view reason) {
  if (code == ws::kCloseNoStatus) return {};
  std::string out{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  out += CutReason(reason);
  return out;
}

// Size of the frame at the front of `frames`: our own, so unmasked, with at most a 16-bit length.
std::size_t FrameSize(std::string_view f) {
  const std::size_t len7 = static_cast<std::uint8_t>(f[1]) & 0x7F;
  if (len7 < 126) return 2 + len7;
  return 4 + (static_cast<std::size_t>(static_cast<std::uint8_t>(f[2])) << 8 |
              static_cast<std::uint8_t>(f[3]));
}

// The same descriptor on a socket of the io_context's own executor type.
WsSocket Rebind(tcp::socket s) {
  auto* io = s.get_executor().target<asio::io_context::executor_type>();
  if (!io)
    throw std::invalid_argument("WsConnection: the socket's executor is not an io_context's");
  WsSocket out(*io);
  error_code ec;
  const tcp protocol = s.local_endpoint(ec).protocol();
  const tcp::socket::native_handle_type fd = s.release(ec);
  if (!ec) out.assign(protocol, fd, ec);
  if (ec) throw boost::system::system_error(ec, "WsConnection");
  return out;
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
      case WsError::kQueueFull:
        return support::texts::kWriteQueueFull;
      case WsError::kMemoryLimit:
        return "websocket: client memory limit exceeded";
      case WsError::kPeerClosed:
        return "websocket: close";
      case WsError::kEndOfStream:
        return ws::CloseErrorText(1006, "unexpected EOF");
      case WsError::kProtocolFault:
        return "websocket: protocol fault";
      case WsError::kMessageTooBig:
        return "websocket: message too big";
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

void SetClientMemoryLimit(std::size_t bytes) {
  client_memory_limit.store(bytes, std::memory_order_relaxed);
}
std::size_t ClientMemoryLimit() { return client_memory_limit.load(std::memory_order_relaxed); }
std::size_t ClientMemoryHeld() { return client_memory_held; }

struct WsConnection::Impl : std::enable_shared_from_this<Impl> {
  enum class State : std::uint8_t {
    kOpen,
    kCloseQueued,    // SendClose: writes are refused; reads go on until the client's close
    kCloseAnswered,  // the read side sent a close frame: reads and writes end
    kBroken,         // a send failed: nothing more is sent; reads go on until they fail too
    kDead,           // the socket is closed
  };

  Impl(tcp::socket s, std::string initial, WsTimeouts t)
      : socket(Rebind(std::move(s))), timeouts(t), pending(std::move(initial)) {
    // The HTTP read's buffer came along with these bytes; keep only the bytes.
    pending.shrink_to_fit();
    Account();
    error_code ignored;
    // Sends are tried at once; only a full send buffer leaves bytes to the queue. Reads into
    // the thread's buffer must not block either.
    socket.non_blocking(true, ignored);
    // Records go out as whole frames in one send; Nagle would only delay the next one.
    socket.set_option(tcp::no_delay(true), ignored);
  }

  WsSocket socket;
  Bounds timeouts;
  State state = State::kOpen;
  bool drained = false;      // the last read found the socket empty, or emptied it
  bool flushing = false;     // Flush waits for the socket to take the rest (write side)
  bool closing = false;      // our close frame is queued: no data message is taken in any more
  bool message_out = false;  // the last read's message is still in the parser for its reader
  // Data messages read and dropped since then; beside the flags, in what was padding.
  std::uint32_t dropped_after_close = 0;
  // Why the connection broke or died, and the words of a read's failure where its code has too
  // few: made only as the connection ends, so that an open one carries a pointer alone.
  struct Ending {
    error_code why;  // for kBroken and kDead
    std::string failure;
  };
  std::unique_ptr<Ending> ending;
  Ending& End() {
    if (!ending) ending = std::make_unique<Ending>();
    return *ending;
  }
  error_code Why() const { return ending ? ending->why : error_code(); }

  // Read side: bytes read but not used yet (the HTTP read's, or those behind a finished event).
  std::string pending;
  std::uint32_t pending_pos = 0;  // pending holds at most one read's bytes
  std::uint32_t unyielded = 0;    // bytes read since this connection last let the loop turn
  ws::FrameParser parser;

  bool Sending() const { return state != State::kBroken && state != State::kDead; }

  // kBroken when a send failed (the stream may end inside a frame; reads go on), kDead when
  // the socket is closed. Waiting writers see it when their wait ends.
  void Stop(State to, error_code ec) {
    if (state == State::kDead || (to == State::kBroken && !Sending())) return;
    state = to;
    End().why = ec;
    if (to != State::kDead) return;
    error_code ignored;
    socket.close(ignored);
    CountDroppedInPending();
    // Nothing more is read or sent: the memory goes back now, not when the session lets go.
    q.reset();
    std::string().swap(pending);
    pending_pos = 0;
    parser.Discard();
    Account();
  }
  void Kill(error_code ec) { Stop(State::kDead, ec); }

  // Whole data messages still kept when the connection dies after our close frame were not
  // delivered either: counted like those that later reads would have dropped.
  void CountDroppedInPending() {
    while (closing && pending_pos < pending.size()) {
      std::size_t used = pending_pos;
      const ws::Event ev = parser.Parse(std::string_view(pending).substr(pending_pos), &used);
      if (used == pending_pos) return;
      pending_pos = static_cast<std::uint32_t>(used);
      if (ev.kind == ws::EventKind::kMessage) {
        parser.ReleaseMessage();
        ++dropped_after_close;
      } else if (ev.kind == ws::EventKind::kFault || ev.kind == ws::EventKind::kClose) {
        return;
      }
    }
  }

  error_code Refusal() const {
    if (state == State::kOpen) return {};
    return Sending() ? error_code(WsError::kCloseSent) : Why();
  }

  // ---- What the connection holds, against the clients' bound ----
  // The connections of this thread's loop that hold anything (client_memory_held is their sum).
  struct Budget {
    std::vector<Impl*> holders;  // Impl::slot is the place in it
    bool check_posted = false;
  };
  static Budget& ThreadBudget() {
    thread_local Budget budget;
    return budget;
  }

  std::uint32_t held = 0;  // counted in the budget (the bounds keep it far below 4 GiB)
  std::uint32_t slot = 0;

  ~Impl() {
    if (held == 0) return;
    Budget& b = ThreadBudget();
    client_memory_held -= held;
    b.holders[slot] = b.holders.back();
    b.holders[slot]->slot = slot;
    b.holders.pop_back();
  }

  // Counts what the connection holds now; once the clients hold more than the bound, a check
  // at the end of the loop's turn closes the ones holding the most (never from inside the
  // operation that grew, which may still use its buffers).
  void Account() {
    const std::size_t now = parser.HeldBytes() + HeapBytes(pending) + (q ? HeapBytes(q->out) : 0);
    if (now == held) return;
    Budget& b = ThreadBudget();
    if (held == 0) {
      slot = static_cast<std::uint32_t>(b.holders.size());
      b.holders.push_back(this);
    } else if (now == 0) {
      b.holders[slot] = b.holders.back();
      b.holders[slot]->slot = slot;
      b.holders.pop_back();
    }
    client_memory_held = client_memory_held - held + now;
    if (held >= now + kGiveBackAt) GiveBackLater(socket.get_executor());
    const bool grew = now > held;
    held = static_cast<std::uint32_t>(now);
    if (grew && client_memory_held > ClientMemoryLimit()) {
      PostOnce(socket.get_executor(), b.check_posted, [] { EvictOverLimit(); });
    }
  }

  static void EvictOverLimit() {
    Budget& b = ThreadBudget();
    const std::size_t limit = ClientMemoryLimit();
    if (client_memory_held <= limit) return;
    std::vector<Impl*> largest = b.holders;
    std::sort(largest.begin(), largest.end(), [](Impl* x, Impl* y) { return x->held > y->held; });
    for (Impl* c : largest) {
      if (client_memory_held <= limit) break;
      c->Evict(limit);
    }
  }

  // Our close frame goes right behind the frame under way, the rest of the queue is dropped,
  // and the connection is closed at once: it is not given time to take more.
  void Evict(std::size_t limit) {
    error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    support::Logf(
        support::texts::kMemoryLimitClosing,
        ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port()),
        std::to_string(held), std::to_string(client_memory_held), std::to_string(limit));
    if (Sending() && !flushing) {
      Queue& w = Make();
      w.out.resize(w.boundary);
      AppendFrame(w.out, true, ws::Opcode::kClose,
                  ClosePayload(ws::kClosePolicyViolation, "client memory limit exceeded"));
      socket.write_some(asio::buffer(w.out.data() + w.sent, w.out.size() - w.sent), ec);
      // Bytes left unread would turn the close into a reset, which may cost the client our
      // close frame: what has come is read and dropped (a few buffers' worth at most).
      for (int k = 0; k < 16; ++k) {
        const std::span<char> into = ReadBuffer();
        if (socket.read_some(asio::buffer(into.data(), into.size()), ec) < into.size()) break;
      }
    }
    Kill(WsError::kMemoryLimit);
  }

  // ---- Write side ----
  // The frames the socket did not take at once: `out` holds whole frames, of which the first
  // `sent` bytes went out; the frame under way ends at `boundary`, where a control answer may go
  // in. Made only while bytes wait, so that a connection whose client keeps up holds none.
  struct Queue {
    std::string out;
    std::size_t sent = 0;
    std::size_t boundary = 0;
  };
  std::unique_ptr<Queue> q;
  std::uint64_t written = 0;  // every byte sent
  Queue& Make() {
    if (!q) q = std::make_unique<Queue>();
    return *q;
  }
  std::size_t Boundary() const { return q ? q->boundary : 0; }
  std::size_t Waiting() const { return q ? q->out.size() - q->sent : 0; }
  // Bounds the wait for the client's answer to a close frame of ours; made when one is sent.
  std::unique_ptr<asio::steady_timer> close_wait;

  // Queues whole `frames` at `at` (the back, or the boundary for a control answer) and sends
  // what the socket takes at once, unless Flush is waiting for it already.
  void Push(std::size_t at, std::string_view frames) {
    Make().out.insert(at, frames);
    if (!flushing) SendNow();
  }

  void SendNow() {
    if (!q) return;
    Queue& w = *q;
    error_code ec;
    const std::size_t n =
        socket.write_some(asio::buffer(w.out.data() + w.sent, w.out.size() - w.sent), ec);
    if (ec && !WouldBlock(ec)) return Stop(State::kBroken, ec);
    Sent(n);
  }

  // `n` more bytes of the queue went out.
  void Sent(std::size_t n) {
    Queue& w = *q;
    w.sent += n;
    written += n;
    while (w.boundary < w.sent) w.boundary += FrameSize(std::string_view(w.out).substr(w.boundary));
    if (w.sent == w.out.size()) {
      q.reset();                         // all out: a connection keeps no buffer
    } else if (w.sent >= kDropSentAt) {  // keep the queue from growing by what went out
      w.out.erase(0, w.sent);
      w.boundary -= w.sent;
      w.sent = 0;
    }
    Account();
    if (q && !flushing) {
      flushing = true;
      // The task holds the connection until its queue is out or given up.
      asio::co_spawn(
          socket.get_executor(), [self = shared_from_this()] { return self->Flush(); },
          asio::detached);
    }
  }

  // Sends as the socket takes it until `end` bytes went out in all, or the queue did. Past
  // `bound` the connection is closed: renewed at each step for data, one span for a control answer.
  asio::awaitable<void> SendUntil(std::uint64_t end, asio::steady_timer::duration bound,
                                  bool data_write) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(socket.get_executor(), bound);
    while (Sending() && Waiting() > 0 && written < end) {
      if (data_write) timer.expires_after(bound);
      auto result = co_await (socket.async_wait(WsSocket::wait_write, kNoThrow) ||
                              timer.async_wait(kNoThrow));
      if (result.index() == 1) {
        metrics::WebSocketTimedOut(data_write);
        co_return Kill(WsError::kWriteTimeout);
      }
      auto [ec] = std::get<0>(result);
      ec ? Stop(State::kBroken, ec) : SendNow();
    }
  }

  asio::awaitable<void> Flush() {
    co_await SendUntil(UINT64_MAX, timeouts.write(), true);
    flushing = false;
    if (!Sending()) q.reset();
    Account();
  }

  // Queues `text` as one text message.
  error_code QueueText(std::string_view text) {
    if (auto refused = Refusal()) return refused;
    // The cap counts the bytes that would wait, this message's frames included.
    if (Waiting() + FramedSize(text.size()) > timeouts.queue_cap) {
      Kill(WsError::kQueueFull);
      return WsError::kQueueFull;
    }
    if (q || flushing) {
      AppendMessage(Make().out, text);
      if (!flushing) SendNow();
    } else {
      SendFirst(text);
    }
    Account();
    return Refusal();  // a send that failed at once fails this write
  }

  // Nothing waits: the frames go out from the thread's scratch, and only what the socket does
  // not take is queued.
  void SendFirst(std::string_view text) {
    std::string& frames = FrameScratch();
    frames.clear();
    AppendMessage(frames, text);
    error_code ec;
    const std::size_t n = socket.write_some(asio::buffer(frames), ec);
    if (ec && !WouldBlock(ec)) {
      Stop(State::kBroken, ec);
    } else if (n == frames.size()) {
      written += n;
    } else {
      Make().out.assign(frames);
      Sent(n);
    }
    if (frames.capacity() > kScratchKept) {
      if (frames.capacity() >= kGiveBackAt) GiveBackLater(socket.get_executor());
      std::string().swap(frames);
    }
  }

  // Queues the text that `fill` writes into the thread's scratch.
  error_code QueueFilled(void (*fill)(std::string&, const void*), const void* f) {
    if (auto refused = Refusal()) return refused;
    std::string& text = TextScratch();
    text.clear();
    fill(text, f);
    const error_code ec = QueueText(text);
    if (text.capacity() > kScratchKept) {
      if (text.capacity() >= kGiveBackAt) GiveBackLater(socket.get_executor());
      std::string().swap(text);
    }
    return ec;
  }

  // Sends a pong or close answer right after the frame under way and waits until it is out,
  // at most the control timeout; past it the connection is closed.
  asio::awaitable<void> SendControl(ws::Opcode op, std::string_view payload) {
    if (!Sending()) co_return;
    std::string frame;
    AppendFrame(frame, true, op, payload);
    const std::uint64_t end = written + (q ? q->boundary - q->sent : 0) + frame.size();
    Push(Boundary(), frame);
    co_await SendUntil(end, timeouts.control(), false);
  }

  // Queues our close frame behind the messages queued; a client that does not answer within the
  // control bound is cut off, so that a drain never waits on it (its read then ends with
  // "websocket: close sent").
  void QueueClose(std::uint16_t code, std::string_view reason) {
    if (state != State::kOpen) return;
    state = State::kCloseQueued;
    closing = true;
    std::string frame;
    AppendFrame(frame, true, ws::Opcode::kClose, ClosePayload(code, reason));
    Push(q ? q->out.size() : 0, frame);
    close_wait = std::make_unique<asio::steady_timer>(socket.get_executor(), timeouts.control());
    close_wait->async_wait([weak = weak_from_this()](error_code ec) {
      auto c = weak.lock();
      if (!ec && c && c->state == State::kCloseQueued) c->Kill(WsError::kCloseSent);
    });
  }
  // ---- End of the write side ----

  // The read side's close frame: an answer to the client's, or for a protocol fault.
  asio::awaitable<void> AnswerClose(std::uint16_t code, std::string_view reason) {
    const bool ours_queued = state == State::kCloseQueued;
    if (state == State::kOpen || ours_queued) state = State::kCloseAnswered;
    if (ours_queued) co_return;         // our own close frame is on its way already
    if (q) q->out.resize(q->boundary);  // no message may follow a close frame
    co_await SendControl(ws::Opcode::kClose, ClosePayload(code, reason));
  }

  error_code ReadError(const error_code& ec) const {
    if (state == State::kDead) return Why();
    if (ec == asio::error::eof) return WsError::kEndOfStream;
    return ec;
  }

  void ReleaseMessage() {
    if (!message_out) return;
    message_out = false;
    parser.ReleaseMessage();
    Account();
  }

  // The next event from the bytes kept from an earlier read.
  ws::Event FromPending() {
    std::size_t used = pending_pos;
    ws::Event ev = parser.Parse(std::string_view(pending).substr(pending_pos), &used);
    pending_pos = static_cast<std::uint32_t>(used);
    if (pending_pos == pending.size()) {
      std::string().swap(pending);
      pending_pos = 0;
    }
    Account();
    return ev;
  }

  // The next event from what the socket holds now, read without waiting; `ec` says why none
  // was read. A long payload is read straight into its message, the rest into the thread's
  // buffer, keeping what the event leaves unused. The message grows by what the socket holds,
  // never ahead of the bytes.
  ws::Event FromSocket(error_code& ec) {
    std::span<char> direct;
    if (parser.DataToCome() >= kReadBufferSize) {
      const std::size_t arrived = socket.available(ec);
      if (!ec) direct = parser.DirectSpace(arrived);
    }
    const std::span<char> into = direct.empty() ? ReadBuffer() : direct;
    const std::size_t n = socket.read_some(asio::buffer(into.data(), into.size()), ec);
    // A short read took all there was: the next one waits first rather than find it empty.
    drained = WouldBlock(ec) || n < into.size();
    if (ec) return {};
    unyielded += static_cast<std::uint32_t>(n);
    ws::Event ev;
    if (!direct.empty()) {
      ev = parser.Filled(n);
    } else {
      std::size_t used = 0;
      ev = parser.Parse(std::string_view(into.data(), n), &used);
      if (used < n) pending.assign(into.data() + used, n - used);
    }
    Account();
    return ev;
  }

  // The next data message, answering control frames meanwhile; nullopt when `wait` is false
  // and the socket has to be waited for. Events come from the bytes kept, from the socket
  // straight into a long message, or from the thread's buffer. One coroutine frame for all of
  // it: the steps it calls wait for nothing.
  asio::awaitable<std::optional<error_code>> Next(std::string_view& message, bool wait) {
    ReleaseMessage();
    if (state == State::kCloseAnswered) co_return Refusal();
    for (;;) {
      ws::Event ev;
      if (pending_pos < pending.size()) {
        ev = FromPending();
      } else if (state == State::kDead) {
        co_return Why();
      } else {
        if (drained) {
          if (!wait) co_return std::nullopt;
          auto [ec] = co_await socket.async_wait(WsSocket::wait_read, kNoThrow);
          if (ec) co_return ReadError(ec);
          unyielded = 0;
        } else if (unyielded >= kReadBufferSize) {
          // A client that keeps the socket full gets a buffer's worth, then the others' turn.
          co_await asio::post(socket.get_executor(), asio::use_awaitable);
          unyielded = 0;
        }
        error_code ec;
        ev = FromSocket(ec);
        if (WouldBlock(ec)) continue;
        if (ec) co_return ReadError(ec);
      }
      switch (ev.kind) {
        case ws::EventKind::kNeedMore:
        case ws::EventKind::kPong:
          break;
        case ws::EventKind::kPing:
          // The read goes on whether or not the pong could be sent. Our close frame is the last
          // frame: once it is under way (it is last in the queue, so the frame under way ends the
          // queue) a ping is not answered; before that the pong goes in ahead of it.
          if (state == State::kCloseQueued && (!q || q->boundary == q->out.size())) break;
          co_await SendControl(ws::Opcode::kPong, ev.payload);
          break;
        case ws::EventKind::kMessage: {
          // What the client sent before it saw our close frame (buffered here or still in the
          // socket) is not delivered: the reads go on only to find the client's answer.
          if (closing) {
            parser.ReleaseMessage();
            ++dropped_after_close;
            break;
          }
          message = ev.payload;
          message_out = true;
          co_return error_code();
        }
        case ws::EventKind::kClose: {
          End().failure = ws::CloseErrorText(ev.code, ev.payload);
          co_await AnswerClose(ev.code, {});
          co_return WsError::kPeerClosed;
        }
        case ws::EventKind::kFault: {
          const std::string reason(CutReason(ev.payload));
          End().failure = "websocket: " + reason;
          const WsError code = ev.code == ws::kCloseMessageTooBig ? WsError::kMessageTooBig
                                                                  : WsError::kProtocolFault;
          co_await AnswerClose(ev.code, reason);
          co_return code;
        }
      }
    }
  }
};

WsConnection::WsConnection(tcp::socket socket, std::string initial, WsTimeouts timeouts)
    : impl_(std::make_shared<Impl>(std::move(socket), std::move(initial), timeouts)) {}

WsConnection::~WsConnection() {
  if (impl_) impl_->Kill(WsError::kClosed);
}

asio::awaitable<error_code> WsConnection::Read(std::string_view& message) {
  co_return *co_await impl_->Next(message, true);
}

asio::awaitable<std::optional<error_code>> WsConnection::ReadAvailable(std::string_view& message) {
  return impl_->Next(message, false);
}

void WsConnection::ReleaseMessage() { impl_->ReleaseMessage(); }

std::string WsConnection::FailureText(const error_code& ec) const {
  const bool worded =
      ec == WsError::kPeerClosed || ec == WsError::kProtocolFault || ec == WsError::kMessageTooBig;
  if (worded && impl_->ending && !impl_->ending->failure.empty()) return impl_->ending->failure;
  return ec.message();
}

WsSocket& WsConnection::ReadWaitSocket() {
  impl_->drained = false;
  impl_->unyielded = 0;
  return impl_->socket;
}

asio::any_io_executor WsConnection::get_executor() const { return impl_->socket.get_executor(); }

error_code WsConnection::WriteText(std::string_view text) { return impl_->QueueText(text); }

error_code WsConnection::WriteFilled(void (*fill)(std::string&, const void*), const void* f) {
  return impl_->QueueFilled(fill, f);
}

void WsConnection::SendClose(std::uint16_t code, std::string reason) {
  impl_->QueueClose(code, reason);
}

void WsConnection::Close() { impl_->Kill(WsError::kClosed); }

std::size_t WsConnection::DroppedAfterClose() const { return impl_->dropped_after_close; }

}  // namespace endpoint
