// A plain Beast WebSocket echo server on one thread: the reference for what relaying one frame
// costs with a stock library and no application work at all.
//
//   echo [--port P]   (default 8002, 127.0.0.1 only)

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// Completions hand back their error code in a tuple instead of throwing, so a client that leaves
// is an ordinary return below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The stream and its buffer live in the coroutine frame, so each co_return also closes the
// connection.
asio::awaitable<void> Session(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  websocket::stream<tcp::socket> ws(std::move(socket));
  // Set before async_accept so that the handshake is already under a time limit; idle connections
  // are bounded as well.
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto [ec] = co_await ws.async_accept(kTuple);
  if (ec) co_return;
  beast::flat_buffer buf;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buf, kTuple);
    if (rec) co_return;
    // The reply keeps the kind of the message just read, text or binary; without this a binary
    // message would go out as text.
    ws.text(ws.got_text());
    auto [wec, m] = co_await ws.async_write(buf.data(), kTuple);
    if (wec) co_return;
    // async_read appends to the buffer. Left unconsumed, "ab" followed by "cd" would be echoed as
    // "ab" and then "abcd".
    buf.consume(buf.size());
  }
}

// The acceptor is held by reference and belongs to main, where it outlives the run loop.
asio::awaitable<void> Listen(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;  // e.g. out of descriptors for a moment
    }
    // Detached, so accepting goes on while earlier sessions are still open; all of them take turns
    // on the one thread.
    asio::co_spawn(acceptor.get_executor(), Session(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8002;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--port P]\n", argv[0]);
      return 2;
    }
  }
  // The hint of 1 tells Asio that a single thread will run this context.
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  // Each step is skipped once `ec` is set, so the message below reports the first one that failed.
  acceptor.open(ep.protocol(), ec);
  // Allows a quick restart on the same port while old connections are still in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "echo: cannot listen on 127.0.0.1:%d: %s\n", port, ec.message().c_str());
    return 1;
  }
  std::printf("echo listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // stop() makes run() return without waiting for open sessions; their suspended frames are
  // destroyed together with the context.
  signals.async_wait([&](auto, int) { io.stop(); });
  asio::co_spawn(io, Listen(acceptor), asio::detached);
  io.run();
  return 0;
}
