// Fuzz target of the WebSocket connection after the handshake: the input's bytes reach a real
// WsConnection over a socket pair, cut into writes of sizes the input picks (the first piece
// possibly as the bytes the HTTP read took past the upgrade request), while records are queued
// on the connection between the pieces. The connection reads until its read fails, then is
// closed, as a chat session does. What the client gets back must be well-formed server frames:
// records whole and in the order accepted, control frames within their bounds, a close frame
// at most once, last, with a code RFC 6455 lets an endpoint send; and the connection must end
// by itself once the client has sent all.
//
// The harness is the client: it writes and reads its end of the pair without blocking and runs
// the connection's io_context with poll() between its steps, so an input never waits on a
// timer and every input ends within a bounded number of steps.
//
// Input: byte 0 seeds the cutting and the writes; byte 1 says how many records are queued (low
// nibble), whether the first piece is handed over as initial bytes (bit 4), whether the server
// starts a close of its own half-way (bit 5), whether the client reads lazily against a
// small queue cap, so that the queue fills (bit 6), and whether the connection is read the way
// the chat session reads it, what is at hand and then a wait on the socket (bit 7). The rest
// is the stream.

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/json_records.hpp"
#include "support/utf8.hpp"
#include "websocket/ws_connection.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ws_stream_fuzz: %s\n", what);
    std::abort();
  }
}

// Codes an endpoint may put in a close frame it sends.
bool SendableCloseCode(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// Checks the server's frames; returns the data messages in order.
std::vector<std::string> ParseServerFrames(std::string_view in) {
  std::vector<std::string> messages;
  std::string current;
  bool inMessage = false, closed = false;
  std::size_t at = 0;
  while (at < in.size()) {
    Check(!closed, "a frame after the close frame");
    // A connection closed at once (Close(), a write timeout, a full queue) may end the stream
    // inside a frame; before that, every frame is whole.
    if (in.size() - at < 2) break;
    const auto b0 = static_cast<unsigned char>(in[at]), b1 = static_cast<unsigned char>(in[at + 1]);
    Check((b0 & 0x70) == 0 && (b1 & 0x80) == 0, "reserved bit or mask on a server frame");
    const bool fin = b0 & 0x80;
    const unsigned op = b0 & 0x0F;
    std::size_t len = b1 & 0x7F, head = 2;
    if (len == 126) {
      if (in.size() - at < 4) break;
      len = (static_cast<unsigned char>(in[at + 2]) << 8) | static_cast<unsigned char>(in[at + 3]);
      head = 4;
    } else {
      Check(len < 126, "64-bit length on a server frame");
    }
    if (in.size() - at - head < len) break;
    std::string_view payload = in.substr(at + head, len);
    at += head + len;
    if (op >= 8) {
      Check(fin && len <= 125, "control frame too long or fragmented");
      Check(op == 8 || op == 10, "server sent a control frame other than close or pong");
      if (op == 8) {
        Check(len != 1, "close payload of one byte");
        if (len >= 2) {
          unsigned code = (static_cast<unsigned char>(payload[0]) << 8) |
                          static_cast<unsigned char>(payload[1]);
          Check(SendableCloseCode(code), "close code an endpoint may not send");
          Check(support::utf8::Valid(payload.substr(2)), "close reason not UTF-8");
        }
        closed = true;
      }
      continue;
    }
    Check(inMessage ? op == 0 : op == 1, "data frame out of order");
    current.append(payload);
    inMessage = !fin;
    if (fin) messages.push_back(std::move(current)), current.clear();
  }
  return messages;
}

// The client's end of the pair, without blocking.
struct Client {
  int fd = -1;
  bool eof = false;
  std::string answer;

  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  // Takes what the server has sent; true when anything came (or the end).
  bool Drain() {
    bool any = false;
    char buf[16384];
    while (!eof) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        answer.append(buf, static_cast<std::size_t>(n));
        any = true;
      } else if (n == 0 || errno == ECONNRESET) {
        // A server end closed with client bytes unread resets the pair: also the end.
        eof = any = true;
      } else {
        Check(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR, "client recv failed");
        break;
      }
    }
    return any;
  }
  // Sends what the socket takes; returns how many bytes.
  std::size_t Send(std::string_view bytes) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) return static_cast<std::size_t>(n);
    // The server end is gone once the connection has closed itself: the rest is not read.
    Check(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EPIPE ||
              errno == ECONNRESET,
          "client send failed");
    return errno == EPIPE || errno == ECONNRESET ? bytes.size() : 0;
  }
};

// Steps of the io_context without any progress of either side before the connection is taken
// to have hung: far more than any input needs, since every step with work does some.
constexpr int kIdleSteps = 20000;

// The chat side's reading of a message: its text decoded, the connection's memory let go.
// True when the text is no message, which ends the reading as a failed read does.
bool Decode(endpoint::WsConnection& c, std::string_view text, realtime::Message& msg) {
  const bool failed = static_cast<bool>(endpoint::DecodeMessage(text, msg));
  c.ReleaseMessage();
  return failed;
}

void RunOne(std::uint8_t seed, std::uint8_t shape, std::string_view stream) {
  asio::io_context ioc;
  // poll() on an io_context that ran out of work returns at once until restarted: the guard
  // keeps it going between the harness's steps.
  auto work = asio::make_work_guard(ioc);
  int fds[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair");
  // Small buffers, so that the connection's own queue and flushing are used.
  const int small = 4096;
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  Client client;
  client.fd = fds[1];
  tcp::socket server(ioc);
  boost::system::error_code ec;
  server.assign(tcp::v4(), fds[0], ec);
  Check(!ec, "assign");

  // Piece sizes and write moments from a small generator, so each input is replayed alike.
  std::uint32_t state = seed * 2654435761u + 1;
  auto next = [&](std::uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  };
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < stream.size();) {
    std::size_t n = 1 + next(next(4) == 0 ? 3000 : 40);
    pieces.push_back(stream.substr(at, n));
    at += pieces.back().size();
  }
  std::string initial;
  std::size_t first = 0;
  if ((shape & 0x10) && !pieces.empty()) initial = std::string(pieces[first++]);
  const bool serverCloses = shape & 0x20;
  const bool lazyClient = shape & 0x40;
  endpoint::WsTimeouts timeouts;
  if (lazyClient) timeouts.queue_cap = 4096;
  auto c =
      std::make_shared<endpoint::WsConnection>(std::move(server), std::move(initial), timeouts);

  bool readerDone = false;
  realtime::Message msg;
  std::function<void()> readAtHand = [&] {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          std::string_view text;
          while (std::optional<boost::system::error_code> ec = co_await c->ReadAvailable(text)) {
            if (*ec || Decode(*c, text, msg)) {
              c->Close();
              readerDone = true;
              co_return;
            }
          }
          c->WaitReadable([&] { readAtHand(); });
        },
        asio::detached);
  };
  if (shape & 0x80) {
    readAtHand();
  } else {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          std::string_view text;
          while (!co_await c->Read(text) && !Decode(*c, text, msg)) {
          }
          c->Close();
          readerDone = true;
        },
        asio::detached);
  }

  // Records in the order the connection accepted them.
  std::vector<std::string> accepted;
  const unsigned writes = shape & 0x0F;
  unsigned queued = 0, queueDone = 0;
  auto queueOne = [&] {
    const unsigned k = queued++;
    asio::co_spawn(
        ioc,
        [&, k]() -> asio::awaitable<void> {
          std::string text;
          boost::system::error_code wec;
          if (k % 3 == 2) {
            realtime::PresenceUpdate p{{"ann", std::string(next(600), 'f')}};
            endpoint::EncodePresence(p, text);
            wec = c->WriteText(text);
          } else {
            // Up to 3000 bytes: longer than one 1024-byte frame now and then.
            realtime::Message m{"ann", "ben", std::string(next(3000), 'x')};
            endpoint::EncodeMessage(m, text);
            wec = c->WriteText([&m](std::string& out) { endpoint::EncodeMessage(m, out); });
          }
          if (!wec) accepted.push_back(std::move(text));
          ++queueDone;
          co_return;
        },
        asio::detached);
  };

  const std::size_t closeAt = first + (pieces.size() - first) / 2;
  for (std::size_t i = first; i <= pieces.size(); ++i) {
    if (queued < writes && next(2) == 0) queueOne();
    if (serverCloses && i == closeAt) c->SendClose(1001, "going away");
    if (i == pieces.size()) break;
    std::string_view piece = pieces[i];
    for (int idle = 0; !piece.empty();) {
      const std::size_t n = client.Send(piece);
      piece.remove_prefix(n);
      const bool drained = (!lazyClient || n == 0) && client.Drain();
      const std::size_t ran = ioc.poll();
      idle = n == 0 && !drained && ran == 0 ? idle + 1 : 0;
      Check(idle < kIdleSteps, "the connection stopped reading while the client had bytes to send");
    }
    ioc.poll();
    if (!lazyClient) client.Drain();
  }
  while (queued < writes) queueOne();
  ::shutdown(client.fd, SHUT_WR);
  for (int idle = 0; !(readerDone && client.eof && queueDone == queued);) {
    const bool drained = client.Drain();
    const std::size_t ran = ioc.poll();
    idle = !drained && ran == 0 ? idle + 1 : 0;
    Check(idle < kIdleSteps, "the connection did not end after the client had sent all");
  }
  c.reset();
  work.reset();
  ioc.poll();

  auto messages = ParseServerFrames(client.answer);
  // Each message the client got is the next record accepted, whole: records may be lost when
  // the stream ends, never cut, changed or reordered.
  Check(messages.size() <= accepted.size(), "more messages than records accepted");
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Check(messages[i] == accepted[i], "a record arrived changed or out of order");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  RunOne(data[0], data[1], std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
  return 0;
}
