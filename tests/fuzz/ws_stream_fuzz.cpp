// Fuzz target of the WebSocket connection after the handshake: the input's bytes reach a real
// WsConnection over a loopback connection, cut into writes of sizes the input picks (the first
// piece possibly as the bytes the HTTP read took past the upgrade request), while records are
// written to the connection between the pieces. The connection reads until its read fails,
// then is closed, as a chat session does. What the client gets back must be well-formed server
// frames: records whole and in the order written, control frames within their bounds, a close
// frame at most once, last, with a code RFC 6455 lets an endpoint send; and the connection must
// end by itself once the client has sent all.
//
// Input: byte 0 seeds the cutting and the writes, byte 1 says how many records are written
// (low nibble) and whether the first piece is handed over as initial bytes (bit 4); the rest is
// the stream.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chat/json_records.hpp"
#include "support/utf8.hpp"
#include "websocket/ws_connection.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ws_stream_fuzz: %s\n", what);
    std::abort();
  }
}

struct Loop {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

Loop& TheLoop() {
  static Loop* l = new Loop();
  return *l;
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
    Check(in.size() - at >= 2, "frame header cut short");
    const auto b0 = static_cast<unsigned char>(in[at]), b1 = static_cast<unsigned char>(in[at + 1]);
    Check((b0 & 0x70) == 0 && (b1 & 0x80) == 0, "reserved bit or mask on a server frame");
    const bool fin = b0 & 0x80;
    const unsigned op = b0 & 0x0F;
    std::size_t len = b1 & 0x7F, head = 2;
    if (len == 126) {
      Check(in.size() - at >= 4, "frame header cut short");
      len = (static_cast<unsigned char>(in[at + 2]) << 8) | static_cast<unsigned char>(in[at + 3]);
      head = 4;
    } else {
      Check(len < 126, "64-bit length on a server frame");
    }
    // A reset may cut the stream after a close frame; before it, every frame is whole.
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

asio::awaitable<void> Run(std::uint8_t seed, std::uint8_t shape, std::string_view stream,
                          std::vector<std::string>& written, std::string& answer) {
  Loop& l = TheLoop();
  auto ex = co_await asio::this_coro::executor;
  tcp::socket client(ex);
  auto [cec] = co_await client.async_connect(l.acceptor.local_endpoint(), kNoThrow);
  Check(!cec, "connect");
  auto [aec, server] = co_await l.acceptor.async_accept(kNoThrow);
  Check(!aec, "accept");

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
  auto c = std::make_shared<endpoint::WsConnection>(std::move(server), std::move(initial));

  auto reader = [&]() -> asio::awaitable<void> {
    realtime::Message msg;
    while (!co_await c->Read(msg)) {
    }
    c->Close();
  };
  unsigned writes = shape & 0x0F;
  bool writing = false;
  auto writeOne = [&](unsigned k) -> asio::awaitable<void> {
    writing = true;
    if (k % 3 == 2) {
      realtime::PresenceUpdate p{{"ann", std::string(next(600), 'f')}};
      std::string text;
      endpoint::EncodePresence(p, text);
      written.push_back(text);
      co_await c->WritePresence(p);
    } else {
      // Up to 3000 bytes: longer than one 1024-byte frame now and then.
      realtime::Message m{"ann", "ben", std::string(next(3000), 'x')};
      std::string text;
      endpoint::EncodeMessage(m, text);
      written.push_back(text);
      co_await c->WriteMessage(m);
    }
    writing = false;
  };
  auto sender = [&]() -> asio::awaitable<void> {
    unsigned k = 0;
    for (std::size_t i = first; i <= pieces.size(); ++i) {
      if (k < writes && !writing && next(2) == 0) asio::co_spawn(ex, writeOne(k++), asio::detached);
      if (i == pieces.size()) break;
      auto [ec, n] = co_await asio::async_write(client, asio::buffer(pieces[i]), kNoThrow);
      if (ec) break;
      co_await asio::post(ex, asio::use_awaitable);  // let the connection read in between
    }
    boost::system::error_code ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
  };
  auto receiver = [&]() -> asio::awaitable<void> {
    char buf[8192];
    while (true) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kNoThrow);
      answer.append(buf, n);
      if (ec) co_return;
    }
  };
  auto watchdog = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(ex, std::chrono::seconds(20));
    co_await t.async_wait(kNoThrow);
  };
  auto r = co_await ((reader() && sender() && receiver()) || watchdog());
  Check(r.index() == 0, "the connection did not end after the client had sent all");
  while (writing) co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  Loop& l = TheLoop();
  std::vector<std::string> written;
  std::string answer;
  bool done = false;
  asio::co_spawn(l.ioc, Run(data[0], data[1], stream, written, answer), [&](std::exception_ptr e) {
    Check(!e, "harness failed");
    done = true;
  });
  while (!done) l.ioc.run_one();
  l.ioc.poll();
  auto messages = ParseServerFrames(answer);
  // Each message the client got is the next record asked for, whole: records may be lost when
  // the stream ends, never cut, changed or reordered.
  Check(messages.size() <= written.size(), "more messages than records written");
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Check(messages[i] == written[i], "a record arrived changed or out of order");
  }
  return 0;
}
