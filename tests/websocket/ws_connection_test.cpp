#include "websocket/ws_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bounded_run.hpp"
#include "chat/json_records.hpp"
#include "frames.hpp"
#include "metrics/metrics.hpp"
#include "websocket/client_memory.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using endpoint::WsConnection;
using endpoint::WsError;
using realtime::Message;
using namespace std::chrono_literals;
using namespace wire_test;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A WsConnection on one end of a loopback TCP pair and a raw client socket on the other, on
// one io_context. Every wait is bounded by Run's limit.
struct LoopbackOptions {
  std::string initial;
  endpoint::WsTimeouts timeouts;
  int small_buffers = 0;  // when set, shrinks the server's send and the client's receive buffer
};

struct Loopback {
  explicit Loopback(LoopbackOptions o = {}) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.open(tcp::v4());
    if (o.small_buffers) client.set_option(asio::socket_base::receive_buffer_size(o.small_buffers));
    client.connect(acceptor.local_endpoint());
    client.set_option(tcp::no_delay(true));
    tcp::socket server(io);
    acceptor.accept(server);
    if (o.small_buffers) server.set_option(asio::socket_base::send_buffer_size(o.small_buffers));
    conn = std::make_shared<WsConnection>(std::move(server), std::move(o.initial), o.timeouts);
  }

  void Spawn(asio::awaitable<void> a) { asio::co_spawn(io, std::move(a), asio::detached); }

  // Runs the io_context until `a` has finished; fails the test when it takes longer than
  // `limit` (a hang, not a measurement).
  void Run(asio::awaitable<void> a, std::chrono::seconds limit = 20s) {
    bool done = false;
    std::exception_ptr ex;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) {
      done = true;
      ex = e;
    });
    ASSERT_TRUE(testing_support::RunUntil(
        io, [&] { return done; }, limit))
        << "did not finish";
    if (ex) std::rethrow_exception(ex);
  }

  // Runs the io_context until `cond` holds, bounded like Run.
  template <class Cond>
  void RunUntil(Cond cond, std::chrono::seconds limit = 20s) {
    ASSERT_TRUE(testing_support::RunUntil(io, cond, limit)) << "did not happen";
  }

  // Runs the io_context for `d`: queued bytes fill the socket buffers meanwhile.
  void RunFor(std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  }

  // Runs every handler that is ready, so that pending operations reach their waits.
  void Settle() {
    io.restart();
    io.poll();
  }

  asio::io_context io;
  tcp::socket client{io};
  std::shared_ptr<WsConnection> conn;
};

asio::awaitable<void> Send(tcp::socket& s, std::string data, bool bytewise = false) {
  if (!bytewise) {
    co_await asio::async_write(s, asio::buffer(data), kNoThrow);
    co_return;
  }
  for (char c : data) co_await asio::async_write(s, asio::buffer(&c, 1), kNoThrow);
}

asio::awaitable<void> SendThenEnd(tcp::socket& s, std::string data) {
  co_await asio::async_write(s, asio::buffer(data), kNoThrow);
  s.shutdown(tcp::socket::shutdown_send);
}

asio::awaitable<void> Receive(tcp::socket& s, std::size_t n, std::string& out) {
  out.resize(n);
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), kNoThrow);
  out.resize(got);
}

asio::awaitable<void> ReceiveToEnd(tcp::socket& s, std::string& out) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
    out.append(buf, n);
    if (ec) co_return;
  }
}

struct ServerFrame {
  bool ok = false;
  std::uint8_t b0 = 0;
  std::string payload;
};

// One whole frame, read byte-exact so that what follows stays in the socket.
asio::awaitable<ServerFrame> NextFrame(tcp::socket& s) {
  std::string in;
  for (std::size_t need; (need = FrameBytesNeeded(in)) > in.size();) {
    const std::size_t had = in.size();
    in.resize(need);
    auto [ec, n] =
        co_await asio::async_read(s, asio::buffer(in.data() + had, need - had), kNoThrow);
    if (ec) co_return ServerFrame{};
  }
  Frame f = *TakeFrame(in);
  const auto b0 = static_cast<std::uint8_t>((f.fin ? 0x80 : 0) | f.rsv << 4 | f.opcode);
  co_return ServerFrame{!f.masked, b0, std::move(f.payload)};  // a server must not mask
}

// Reads frames until a data message is complete; pongs met on the way are collected.
asio::awaitable<void> ReceiveMessage(tcp::socket& s, std::vector<ServerFrame>& frames,
                                     std::string& message, std::vector<std::string>& pongs) {
  for (;;) {
    ServerFrame f = co_await NextFrame(s);
    frames.push_back(f);
    if (!f.ok) co_return;
    if ((f.b0 & 0x0F) == 0xA) {
      pongs.push_back(f.payload);
      continue;
    }
    message += f.payload;
    if (f.b0 & 0x80) co_return;
  }
}

// The chat side's use of a connection: a message's text decoded into `msg`, a failure in the
// words the log gives it. The code of the last read that failed is kept beside, in
// `last_read_error`.
error_code last_read_error;

asio::awaitable<std::optional<support::Error>> ReadMessageAvailable(WsConnection& c, Message& msg) {
  std::string_view text;
  const std::optional<error_code> ec = co_await c.ReadAvailable(text);
  if (!ec) co_return std::nullopt;
  if (*ec) last_read_error = *ec;
  if (*ec) co_return support::Error(c.FailureText(*ec));
  support::Error err = endpoint::DecodeMessage(text, msg);
  c.ReleaseMessage();
  co_return err;
}

asio::awaitable<support::Error> ReadMessage(WsConnection& c, Message& msg) {
  std::string_view text;
  const error_code ec = co_await c.Read(text);
  if (ec) last_read_error = ec;
  if (ec) co_return support::Error(c.FailureText(ec));
  support::Error err = endpoint::DecodeMessage(text, msg);
  c.ReleaseMessage();
  co_return err;
}

asio::awaitable<error_code> WriteMessage(WsConnection& c, const Message& msg) {
  co_return c.WriteText([&](std::string& out) { endpoint::EncodeMessage(msg, out); });
}

asio::awaitable<error_code> WritePresence(WsConnection& c, const realtime::PresenceUpdate& p) {
  co_return c.WriteText([&](std::string& out) { endpoint::EncodePresence(p, out); });
}

asio::awaitable<void> ReadInto(WsConnection& c, Message& msg, support::Error& err,
                               bool* done = nullptr) {
  err = co_await ReadMessage(c, msg);
  if (done) *done = true;
}

asio::awaitable<void> WriteInto(WsConnection& c, Message msg, error_code& ec,
                                bool* done = nullptr) {
  ec = co_await WriteMessage(c, msg);
  if (done) *done = true;
}

std::string Json(std::string_view sender, std::string_view content = "hi") {
  std::string out;
  endpoint::EncodeMessage({std::string(sender), "r", std::string(content)}, out);
  return out;
}

std::string CloseAnswer(std::uint16_t code, std::string_view reason = {}) {
  return ServerFrameBytes(0x8, ClosePayload(code, reason));
}

// After the test's own checks: closing the connection must show the client nothing more.
void ExpectNothingMore(Loopback& l) {
  l.conn->Close();
  std::string rest;
  l.Run(ReceiveToEnd(l.client, rest));
  EXPECT_EQ(rest, "") << "unexpected bytes after the expected ones";
}

TEST(WsConnectionRead, InitialBytesAreTheStartOfTheStream) {
  const std::string stream =
      Text(Json("a")) + Binary(Json("b").substr(0, 10), false) + Continuation(Json("b").substr(10));
  const std::size_t first = Text(Json("a")).size();
  for (std::size_t split :
       {std::size_t{0}, std::size_t{1}, std::size_t{3}, first, first + 2, stream.size()}) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE("initial " + std::to_string(split) + (bytewise ? ", byte by byte" : ""));
      Loopback l({.initial = stream.substr(0, split)});
      l.Spawn(Send(l.client, stream.substr(split), bytewise));
      Message msg;
      support::Error err;
      l.Run(ReadInto(*l.conn, msg, err));
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(msg.Sender, "a");
      l.Run(ReadInto(*l.conn, msg, err));
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(msg.Sender, "b");
    }
  }
}

TEST(WsConnectionRead, PingIsAnsweredAndTheReadGoesOn) {
  Loopback l;
  // One ping alone, one empty, one between the fragments of a message.
  l.Spawn(Send(l.client, Control(0x9, "hello") + Control(0xA, "ignored") + Control(0x9, "") +
                             Text(Json("a").substr(0, 5), false) + Control(0x9, "mid") +
                             Continuation(Json("a").substr(5))));
  Message msg;
  support::Error err;
  l.Run(ReadInto(*l.conn, msg, err));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(msg.Sender, "a");
  const std::string want = std::string("\x8A\x05hello\x8A\x00\x8A\x03mid", 14);
  std::string got;
  l.Run(Receive(l.client, want.size(), got));
  EXPECT_EQ(got, want);
  ExpectNothingMore(l);
}

struct CloseCase {
  const char* name;
  std::string frame;                    // from the client
  std::string answer;                   // exact bytes back
  std::string error;                    // the read's error text
  WsError code = WsError::kPeerClosed;  // the read's error code
};

class WsConnectionClose : public testing::TestWithParam<CloseCase> {};

TEST_P(WsConnectionClose, AnswersAndFails) {
  const auto& c = GetParam();
  Loopback l;
  l.Spawn(Send(l.client, c.frame));
  Message msg{"keep", "keep", "keep"};
  support::Error err;
  l.Run(ReadInto(*l.conn, msg, err));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), c.error);
  EXPECT_EQ(last_read_error, make_error_code(c.code));
  EXPECT_EQ(msg, (Message{"keep", "keep", "keep"}));
  std::string got;
  l.Run(Receive(l.client, c.answer.size(), got));
  EXPECT_EQ(got, c.answer);
  // Once a close frame went out, no record may follow it.
  error_code wec;
  l.Run(WriteInto(*l.conn, {"a", "b", "c"}, wec));
  EXPECT_EQ(wec, make_error_code(WsError::kCloseSent));
  ExpectNothingMore(l);
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, WsConnectionClose,
    testing::Values(
        CloseCase{"Empty", Control(0x8, ""), std::string("\x88\x00", 2),
                  "websocket: close 1005 (no status)"},
        CloseCase{"Normal", CloseFrame(1000), CloseAnswer(1000), "websocket: close 1000 (normal)"},
        CloseCase{"GoingAwayBye", CloseFrame(1001, "bye"), CloseAnswer(1001),
                  "websocket: close 1001 (going away): bye"},
        CloseCase{"Unnamed", CloseFrame(1012), CloseAnswer(1012), "websocket: close 1012"},
        CloseCase{"Private", CloseFrame(4999, "x"), CloseAnswer(4999), "websocket: close 4999: x"},
        CloseCase{"AfterFragment", Text("{", false) + CloseFrame(1000), CloseAnswer(1000),
                  "websocket: close 1000 (normal)"}),
    [](const auto& info) { return std::string(info.param.name); });

CloseCase Fault(const char* name, std::string frame, std::string reason) {
  return {name, std::move(frame), CloseAnswer(1002, reason), "websocket: " + reason,
          WsError::kProtocolFault};
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WsConnectionClose,
    testing::Values(
        Fault("Code1004", CloseFrame(1004), "invalid close code 1004"),
        Fault("Code2000", CloseFrame(2000), "invalid close code 2000"),
        Fault("Code5000", CloseFrame(5000), "invalid close code 5000"),
        Fault("BadReason", CloseFrame(1000, "\xC3"), "invalid UTF-8 in close reason"),
        Fault("OneByteBody", Control(0x8, "\x03"), "close frame with a one-byte body"),
        Fault("Unmasked", ClientFrame{.payload = "{}", .masked = false}.Bytes(),
              "frame not masked"),
        Fault("Reserved", ClientFrame{.payload = "{}", .rsv = 4}.Bytes(), "reserved bits set"),
        Fault("Opcode", ClientFrame{.opcode = 0x3}.Bytes(), "undefined opcode 3"),
        Fault("LongPing", Control(0x9, std::string(126, 'p')),
              "control frame longer than 125 bytes"),
        Fault("PingNotFinal", ClientFrame{.fin = false, .opcode = 0x9}.Bytes(),
              "control frame not final"),
        Fault("LoneContinuation", Continuation("{}"),
              "continuation frame without a message under way"),
        Fault("DataInFragmented", Text("{", false) + Text("}"),
              "new data frame inside a fragmented message"),
        CloseCase{"TooBig", ClientFrame{.length_override = (1 << 20) + 1}.Bytes(),
                  CloseAnswer(1009, "read limit exceeded"), "websocket: read limit exceeded",
                  WsError::kMessageTooBig},
        CloseCase{"TooBigFragments",
                  Text(std::string(1 << 19, ' '), false) +
                      ClientFrame{.opcode = 0, .length_override = (1 << 19) + 1}.Bytes(),
                  CloseAnswer(1009, "read limit exceeded"), "websocket: read limit exceeded",
                  WsError::kMessageTooBig}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WsConnectionRead, EndWithoutCloseFrame) {
  const std::string kAbnormal = "websocket: close 1006 (abnormal closure): unexpected EOF";
  const std::string frame = Text(Json("a"));
  const std::string cases[] = {"",
                               frame.substr(0, 1),
                               frame.substr(0, 7),
                               frame.substr(0, frame.size() - 1),
                               Text("{", false),
                               Text("{", false) + Control(0x9, "p").substr(0, 3)};
  for (const auto& sent : cases) {
    SCOPED_TRACE(std::to_string(sent.size()) + " bytes sent");
    Loopback l;
    l.Spawn(SendThenEnd(l.client, sent));
    Message msg;
    support::Error err;
    l.Run(ReadInto(*l.conn, msg, err));
    EXPECT_EQ(err.message(), kAbnormal);
    EXPECT_EQ(last_read_error, make_error_code(WsError::kEndOfStream));
  }
}

TEST(WsConnectionRead, ConnectionResetIsTheSystemsError) {
  Loopback l;
  Message msg;
  support::Error err;
  l.client.set_option(asio::socket_base::linger(true, 0));
  l.client.close();
  l.Run(ReadInto(*l.conn, msg, err));
  EXPECT_EQ(err.message(), error_code(asio::error::connection_reset).message());
  EXPECT_EQ(last_read_error, error_code(asio::error::connection_reset));
}

TEST(WsConnectionRead, JsonFaultsEndTheReadWithoutCloseFrame) {
  struct Case {
    std::string frame;
    std::string error;
  };
  const Case cases[] = {
      {Text(""), "unexpected EOF"},
      {Binary("  "), "unexpected EOF"},
      {Text("{\"sender\":\"a\""), "unexpected EOF"},
      {Text("{\"sender\":1}"), "json: field \"sender\" must be a string, got a number"},
  };
  for (const auto& c : cases) {
    Loopback l;
    l.Spawn(Send(l.client, c.frame));
    Message msg;
    support::Error err;
    l.Run(ReadInto(*l.conn, msg, err));
    EXPECT_EQ(err.message(), c.error);
    ExpectNothingMore(l);
  }
}

TEST(WsConnectionRead, LargestMessageInOneFrameAndInMany) {
  // A message of exactly 1 MiB: {"content":"xxx..."} with the padding to fill it.
  const std::size_t max = 1 << 20;
  const std::string head = "{\"content\":\"";
  const std::string json = head + std::string(max - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(json.size(), max);
  std::string fragmented;
  for (std::size_t at = 0; at < json.size(); at += 1000) {
    const std::string part = json.substr(at, 1000);
    const bool fin = at + 1000 >= json.size();
    fragmented += at == 0 ? Text(part, fin) : Continuation(part, fin);
  }
  for (const std::string& stream : {Text(json), fragmented}) {
    Loopback l;
    l.Spawn(Send(l.client, stream + Text(Json("next"))));
    Message msg;
    support::Error err;
    l.Run(ReadInto(*l.conn, msg, err));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(msg.Content.size(), max - head.size() - 2);
    EXPECT_EQ(msg.Content.find_first_not_of('x'), std::string::npos);
    l.Run(ReadInto(*l.conn, msg, err));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(msg.Sender, "next");
  }
}

TEST(WsConnectionWrite, RecordsAsSingleTextFrames) {
  Loopback l;
  error_code ec;
  l.Run(WriteInto(*l.conn, {"alice", "bob", "a<b&c"}, ec));
  ASSERT_FALSE(ec) << ec.message();
  const std::string json =
      "{\"sender\":\"alice\",\"recever\":\"bob\",\"content\":\"a\\u003cb\\u0026c\"}\n";
  std::string got;
  l.Run(Receive(l.client, 2 + json.size(), got));
  EXPECT_EQ(got, "\x81" + std::string(1, static_cast<char>(json.size())) + json);

  auto presence = [](WsConnection& c, error_code& ec) -> asio::awaitable<void> {
    ec = co_await WritePresence(c, {});
  };
  l.Run(presence(*l.conn, ec));
  ASSERT_FALSE(ec) << ec.message();
  l.Run(Receive(l.client, 2 + 21, got));
  EXPECT_EQ(got, "\x81\x15{\"onlineFriends\":[]}\n");
  ExpectNothingMore(l);
}

TEST(WsConnectionWrite, LongRecordAsFragmentsOfTheWriteBuffer) {
  for (std::size_t content : {std::size_t{900}, std::size_t{3000}, std::size_t{200000}}) {
    Loopback l;
    const Message m{"s", "r", std::string(content, 'y')};
    std::string json;
    endpoint::EncodeMessage(m, json);
    error_code ec;
    std::vector<ServerFrame> frames;
    std::string message;
    std::vector<std::string> pongs;
    bool written = false;
    l.Spawn(WriteInto(*l.conn, m, ec, &written));
    l.Run(ReceiveMessage(l.client, frames, message, pongs));
    l.RunUntil([&] { return written; });
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(message, json);
    const std::size_t want =
        (json.size() + endpoint::kWriteBufferSize - 1) / endpoint::kWriteBufferSize;
    ASSERT_EQ(frames.size(), want);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      ASSERT_TRUE(frames[i].ok);
      EXPECT_EQ(frames[i].b0 & 0x0F, i == 0 ? 0x1 : 0x0);
      EXPECT_EQ((frames[i].b0 & 0x80) != 0, i + 1 == frames.size());
      EXPECT_LE(frames[i].payload.size(), endpoint::kWriteBufferSize);
    }
  }
}

TEST(WsConnectionClose, ClosesAtOnceWithoutCloseFrame) {
  Loopback l;
  l.conn->Close();
  l.conn->Close();
  error_code ec;
  l.Run(WriteInto(*l.conn, {"a", "b", "c"}, ec));
  EXPECT_EQ(ec, make_error_code(WsError::kClosed));
  Message msg;
  support::Error err;
  l.Run(ReadInto(*l.conn, msg, err));
  EXPECT_EQ(err.message(), "websocket: connection closed");
  EXPECT_EQ(last_read_error, make_error_code(WsError::kClosed));
  std::string rest;
  l.Run(ReceiveToEnd(l.client, rest));
  EXPECT_EQ(rest, "");
}

// A client that does not read: the record waits in the queue, and the write does not wait for it.
TEST(WsConnectionClose, WhileQueueAndReadArePending) {
  Loopback l({.small_buffers = 4096});
  error_code wec;
  support::Error rerr;
  Message msg;
  bool read = false;
  l.Run(WriteInto(*l.conn, {"a", "b", std::string(4 << 20, 'z')}, wec));
  EXPECT_FALSE(wec) << wec.message();
  l.Spawn(ReadInto(*l.conn, msg, rerr, &read));
  l.Settle();
  l.conn->Close();
  l.RunUntil([&] { return read; });
  EXPECT_EQ(rerr.message(), "websocket: connection closed");
  l.Run(WriteInto(*l.conn, {"a", "b", "c"}, wec));
  EXPECT_EQ(wec, make_error_code(WsError::kClosed));
}

TEST(WsConnectionTimeout, StalledQueueIsGivenUpAndEndsTheRead) {
  const auto before = metrics::registry;
  Loopback l({.timeouts = {.write = 200ms}, .small_buffers = 4096});
  error_code wec;
  support::Error rerr;
  Message msg;
  bool read = false;
  l.Spawn(ReadInto(*l.conn, msg, rerr, &read));
  // One record of 4 MiB, far more than the socket takes.
  l.Run(WriteInto(*l.conn, {"a", "b", std::string(4 << 20, 'z')}, wec));
  EXPECT_FALSE(wec) << wec.message();
  l.RunUntil([&] { return read; });
  EXPECT_EQ(rerr.message(), "websocket: write timeout");
  EXPECT_EQ(last_read_error, make_error_code(WsError::kWriteTimeout));
  l.Run(WriteInto(*l.conn, {"a", "b", "c"}, wec));
  EXPECT_EQ(wec, make_error_code(WsError::kWriteTimeout));
  EXPECT_EQ(metrics::registry.writeTimeouts, before.writeTimeouts + 1);
  EXPECT_EQ(metrics::registry.controlTimeouts, before.controlTimeouts);
}

// Records written while the client does not read pile up to the cap; the one that finds the
// queue past it fails, and so does the read.
TEST(WsConnectionTimeout, QueuePastItsCapClosesTheConnection) {
  Loopback l({.timeouts = {.queue_cap = 64 * 1024}, .small_buffers = 4096});
  support::Error rerr;
  Message msg;
  bool read = false;
  l.Spawn(ReadInto(*l.conn, msg, rerr, &read));
  error_code wec;
  int accepted = 0;
  while (!wec && accepted < 1000) {
    l.Run(WriteInto(*l.conn, {"a", "b", std::string(10000, 'z')}, wec));
    if (!wec) ++accepted;
  }
  EXPECT_EQ(wec, make_error_code(WsError::kQueueFull));
  // The kernel's buffers take some records; the queue no more than the cap and one record.
  EXPECT_LT(accepted, 100);
  l.RunUntil([&] { return read; });
  EXPECT_EQ(rerr.message(), "websocket: write queue full");
  EXPECT_EQ(last_read_error, make_error_code(WsError::kQueueFull));
}

// The cap counts the bytes that would wait, the record's own frames included: a record escaped
// past it closes the connection, however few characters it came from, even with nothing queued.
TEST(WsConnectionTimeout, RecordThatWouldPassTheCapClosesTheConnection) {
  struct Case {
    std::size_t chars;
    char c;
    bool fits;
  };
  // '<' is written as six bytes; the cap is 64 KiB.
  const Case cases[] = {
      {10000, '<', true}, {11000, '<', false}, {60000, 'a', true}, {70000, 'a', false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.chars) + " x " + c.c);
    Loopback l({.timeouts = {.queue_cap = 64 * 1024}, .small_buffers = 4096});
    support::Error rerr;
    Message msg;
    bool read = false;
    l.Spawn(ReadInto(*l.conn, msg, rerr, &read));
    error_code wec;
    l.Run(WriteInto(*l.conn, {"a", "b", std::string(c.chars, c.c)}, wec));
    if (c.fits) {
      EXPECT_FALSE(wec) << wec.message();
      l.Settle();
      EXPECT_FALSE(read);
      continue;
    }
    EXPECT_EQ(wec, make_error_code(WsError::kQueueFull));
    l.RunUntil([&] { return read; });
    EXPECT_EQ(rerr.message(), "websocket: write queue full");
    EXPECT_EQ(last_read_error, make_error_code(WsError::kQueueFull));
  }
}

// Many records queued behind a slow client arrive whole and in order, with a pong between
// whole frames.
TEST(WsConnectionWrite, QueuedRecordsArriveWholeAndInOrder) {
  Loopback l({.small_buffers = 4096});
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    const Message m{std::to_string(i), "r", std::string(1000 + 37 * i, 'a' + i % 26)};
    want.emplace_back();
    endpoint::EncodeMessage(m, want.back());
    error_code wec;
    l.Run(WriteInto(*l.conn, m, wec));
    ASSERT_FALSE(wec) << wec.message();
  }
  support::Error rerr;
  Message msg;
  bool read = false;
  l.Spawn(ReadInto(*l.conn, msg, rerr, &read));
  std::vector<std::string> got;
  std::vector<std::string> pongs;
  auto client = [&](Loopback& l) -> asio::awaitable<void> {
    co_await Send(l.client, Control(0x9, "p"));
    while (got.size() < want.size()) {
      std::vector<ServerFrame> frames;
      std::string message;
      co_await ReceiveMessage(l.client, frames, message, pongs);
      if (frames.empty() || !frames.back().ok) co_return;
      got.push_back(message);
    }
  };
  l.Run(client(l));
  EXPECT_EQ(got, want);
  EXPECT_EQ(pongs, std::vector<std::string>{"p"});
  EXPECT_FALSE(read);
  ExpectNothingMore(l);
}

// A close frame sent by the server goes out behind the queued records; the client's answer ends
// the read, and is not answered again.
TEST(WsConnectionClose, SendCloseAfterTheQueuedRecords) {
  // The close bound is far away: the client answers, and a slow (sanitizer) build must not be
  // cut off while it reads the record.
  Loopback l({.timeouts = {.control = 20s}, .small_buffers = 4096});
  const Message big{"a", "b", std::string(300000, 'q')};
  std::string json;
  endpoint::EncodeMessage(big, json);
  error_code wec;
  l.Run(WriteInto(*l.conn, big, wec));
  ASSERT_FALSE(wec) << wec.message();
  l.conn->SendClose(1001, "going away");
  l.Run(WriteInto(*l.conn, {"a", "b", "c"}, wec));
  EXPECT_EQ(wec, make_error_code(WsError::kCloseSent));
  support::Error rerr;
  Message msg;
  bool read = false;
  l.Spawn(ReadInto(*l.conn, msg, rerr, &read));
  std::vector<ServerFrame> frames;
  std::string message;
  std::vector<std::string> pongs;
  auto client = [&](Loopback& l) -> asio::awaitable<void> {
    co_await ReceiveMessage(l.client, frames, message, pongs);
    frames.push_back(co_await NextFrame(l.client));
    co_await Send(l.client, CloseFrame(1001));
  };
  l.Run(client(l));
  EXPECT_EQ(message, json);
  ASSERT_TRUE(frames.back().ok);
  EXPECT_EQ(frames.back().b0, 0x88);
  EXPECT_EQ(frames.back().payload, CloseAnswer(1001, "going away").substr(2));
  l.RunUntil([&] { return read; });
  EXPECT_EQ(rerr.message(), "websocket: close 1001 (going away)");
  ExpectNothingMore(l);
}

// The pong of a ping that arrives during a long write goes out between two whole frames.
TEST(WsConnectionWrite, ControlAnswerBetweenFrames) {
  Loopback l({.small_buffers = 4096});
  const Message big{"a", "b", std::string(2 << 20, 'q')};
  std::string json;
  endpoint::EncodeMessage(big, json);
  error_code wec;
  bool written = false;
  l.Spawn(WriteInto(*l.conn, big, wec, &written));
  support::Error rerr;
  Message msg;
  bool read = false;
  l.Spawn(ReadInto(*l.conn, msg, rerr, &read));
  l.Settle();
  // Queued, not sent: the client has not read yet.
  ASSERT_TRUE(written);
  std::vector<ServerFrame> frames;
  std::string message;
  std::vector<std::string> pongs;
  auto client = [&](Loopback& l) -> asio::awaitable<void> {
    co_await Send(l.client, Control(0x9, "p1") + Text(Json("after")));
    co_await ReceiveMessage(l.client, frames, message, pongs);
    while (pongs.empty() && !frames.empty() && frames.back().ok) {
      ServerFrame f = co_await NextFrame(l.client);
      frames.push_back(f);
      if ((f.b0 & 0x0F) == 0xA) pongs.push_back(f.payload);
    }
  };
  l.Run(client(l));
  EXPECT_EQ(message, json);
  EXPECT_EQ(pongs, std::vector<std::string>{"p1"});
  // It did not wait for the whole record: the record's last frame came after it.
  EXPECT_EQ(frames.back().b0, 0x80);
  l.RunUntil([&] { return written && read; });
  EXPECT_FALSE(wec) << wec.message();
  EXPECT_FALSE(rerr) << rerr.message();
  EXPECT_EQ(msg.Sender, "after");
}

// A close frame sent by the server (the drain) goes out behind the queued record, whole; the
// client's answer ends the read as a close, and without one the connection is cut off.
TEST(WsConnectionClose, SendCloseAfterTheWriteUnderWay) {
  for (bool answered : {true, false}) {
    // The bound runs from SendClose, so it must outlast sending the record through small
    // buffers, also in a sanitizer build on a loaded machine; the record is still far more
    // than the buffers hold.
    Loopback l({.timeouts = {.control = 2s}, .small_buffers = 4096});
    const Message big{"a", "b", std::string(1 << 17, 'q')};
    std::string json;
    endpoint::EncodeMessage(big, json);
    error_code wec;
    bool written = false;
    l.Spawn(WriteInto(*l.conn, big, wec, &written));
    support::Error rerr;
    Message msg;
    bool read = false;
    l.Spawn(ReadInto(*l.conn, msg, rerr, &read));
    l.Settle();
    // The record is queued at once; the close frame goes out behind it, whole.
    ASSERT_TRUE(written);
    l.conn->SendClose(1001, "going away");
    l.conn->SendClose(1000, "");  // a second one is not sent
    std::vector<ServerFrame> frames;
    std::string message;
    std::vector<std::string> pongs;
    l.Run(ReceiveMessage(l.client, frames, message, pongs));
    EXPECT_EQ(message, json);
    ServerFrame close;
    l.Run([&]() -> asio::awaitable<void> { close = co_await NextFrame(l.client); }());
    EXPECT_EQ(close.b0, 0x88);
    EXPECT_EQ(close.payload, std::string("\x03\xE9going away"));
    if (answered) l.Spawn(Send(l.client, Control(0x8, std::string("\x03\xE9"))));
    l.RunUntil([&] { return written && read; });
    EXPECT_FALSE(wec) << wec.message();
    EXPECT_EQ(rerr.message(),
              answered ? "websocket: close 1001 (going away)" : "websocket: close sent");
    l.Run(WriteInto(*l.conn, {"a", "b", "c"}, wec));
    EXPECT_TRUE(wec);
    if (answered) ExpectNothingMore(l);
  }
}

// Once our close frame is queued no data message is returned any more, whether it was read
// already or is still in the socket: each is dropped and counted, and the read ends with the
// client's answer or, without one, when the close bound cuts the connection off.
TEST(WsConnectionClose, DataMessagesAfterOurCloseAreDroppedAndCounted) {
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "client answers" : "client does not answer");
    Loopback l({.timeouts = {.control = 300ms}});
    Message msg;
    support::Error rerr;
    l.Run(Send(l.client, Text(Json("a")) + Text(Json("b")) + Text(Json("c"))));
    l.Run(ReadInto(*l.conn, msg, rerr));
    ASSERT_FALSE(rerr) << rerr.message();
    EXPECT_EQ(msg.Sender, "a");
    l.conn->SendClose(1001, "going away");
    std::string after = Text(Json("d"));
    if (answered) after += CloseFrame(1001);
    l.Run(Send(l.client, after));
    l.Run(ReadInto(*l.conn, msg, rerr));
    EXPECT_EQ(rerr.message(),
              answered ? "websocket: close 1001 (going away)" : "websocket: close sent");
    EXPECT_EQ(last_read_error,
              make_error_code(answered ? WsError::kPeerClosed : WsError::kCloseSent));
    EXPECT_EQ(msg.Sender, "a") << "no message was decoded after the close";
    EXPECT_EQ(l.conn->DroppedAfterClose(), 3u);
  }
}

// Nothing follows the server's close frame: a ping that comes once it is under way gets no
// pong, while one that comes while it still waits behind a record is answered ahead of it.
TEST(WsConnectionClose, PingDuringOurCloseIsAnsweredOnlyAheadOfIt) {
  for (bool closeUnderWay : {true, false}) {
    SCOPED_TRACE(closeUnderWay ? "close under way" : "close behind a record");
    Loopback l({.timeouts = {.control = 20s}, .small_buffers = 4096});
    const Message big{"a", "b", std::string(closeUnderWay ? 10 : 1 << 17, 'q')};
    error_code wec;
    l.Run(WriteInto(*l.conn, big, wec));
    ASSERT_FALSE(wec) << wec.message();
    l.conn->SendClose(1001, "going away");
    support::Error rerr;
    Message msg;
    bool read = false;
    l.Spawn(ReadInto(*l.conn, msg, rerr, &read));
    if (!closeUnderWay) l.Run(Send(l.client, Control(0x9, "p1")));
    l.Settle();
    std::vector<ServerFrame> frames;
    std::string message;
    std::vector<std::string> pongs;
    l.Run(ReceiveMessage(l.client, frames, message, pongs));
    ServerFrame close;
    l.Run([&]() -> asio::awaitable<void> {
      do close = co_await NextFrame(l.client);
      while (close.ok && close.b0 == 0x8A);
    }());
    EXPECT_EQ(close.b0, 0x88);
    if (closeUnderWay) l.Run(Send(l.client, Control(0x9, "p2")));
    l.Run(Send(l.client, CloseFrame(1001)));
    l.RunUntil([&] { return read; });
    EXPECT_EQ(rerr.message(), "websocket: close 1001 (going away)");
    // The pong of the ping that came in time is somewhere ahead of the close frame.
    const bool answered = !pongs.empty() || std::any_of(frames.begin(), frames.end(),
                                                        [](auto& f) { return f.b0 == 0x8A; });
    EXPECT_EQ(answered, !closeUnderWay);
    ExpectNothingMore(l);
  }
}

// A ping or close that cannot be answered within the control timeout kills the connection.
TEST(WsConnectionTimeout, StalledControlAnswerKillsTheConnection) {
  struct Case {
    std::string frame;
    std::string error;
  };
  const Case cases[] = {{Control(0x9, "p"), "websocket: write timeout"},
                        {CloseFrame(1000), "websocket: close 1000 (normal)"}};
  for (const auto& c : cases) {
    const auto before = metrics::registry;
    Loopback l({.timeouts = {.write = 60s, .control = 200ms}, .small_buffers = 4096});
    error_code wec;
    l.Run(WriteInto(*l.conn, {"a", "b", std::string(4 << 20, 'z')}, wec));
    ASSERT_FALSE(wec) << wec.message();
    l.RunFor(300ms);  // until the socket takes nothing more
    l.Spawn(Send(l.client, c.frame));
    support::Error rerr;
    Message msg;
    l.Run(ReadInto(*l.conn, msg, rerr));
    EXPECT_EQ(rerr.message(), c.error);
    l.Run(WriteInto(*l.conn, {"a", "b", "c"}, wec));
    EXPECT_EQ(wec, make_error_code(WsError::kWriteTimeout));
    EXPECT_EQ(metrics::registry.controlTimeouts, before.controlTimeouts + 1);
    EXPECT_EQ(metrics::registry.writeTimeouts, before.writeTimeouts);
  }
}

// The way a chat session reads: every message at hand, then a wait on the socket with no
// coroutine left. `got` collects the senders read, or "error: " and the read's error text.
asio::awaitable<void> ReadAtHand(WsConnection& c, Message& msg, std::vector<std::string>& got) {
  while (std::optional<support::Error> r = co_await ReadMessageAvailable(c, msg)) {
    if (*r) {
      got.push_back("error: " + r->message());
      co_return;
    }
    got.push_back(msg.Sender);
  }
}

// Waits for the socket and reads what is at hand, until `got` has grown by `n` entries.
void WaitAndRead(Loopback& l, Message& msg, std::vector<std::string>& got, std::size_t n = 1) {
  const std::size_t want = got.size() + n;
  while (got.size() < want) {
    bool ready = false;
    l.conn->WaitReadable([&ready] { ready = true; });
    l.RunUntil([&] { return ready; });
    l.Run(ReadAtHand(*l.conn, msg, got));
  }
}

TEST(WsConnectionReadAvailable, StopsWhereReadWouldWaitAndGoesOnAfterTheWait) {
  Loopback l;
  Message msg;
  std::vector<std::string> got;
  // Nothing sent yet: it completes at once, without a message.
  l.Run(ReadAtHand(*l.conn, msg, got));
  EXPECT_TRUE(got.empty());

  bool ready = false;
  l.conn->WaitReadable([&ready] { ready = true; });
  l.Settle();
  EXPECT_FALSE(ready) << "the wait ended with nothing sent";

  // Two whole messages and the start of a third in one send: the two, then nothing.
  const std::string third = Text(Json("c"));
  l.Spawn(Send(l.client, Text(Json("a")) + Text(Json("b")) + third.substr(0, 3)));
  l.RunUntil([&] { return ready; });
  l.Run(ReadAtHand(*l.conn, msg, got));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));

  l.Spawn(Send(l.client, third.substr(3)));
  WaitAndRead(l, msg, got);
  EXPECT_EQ(got.back(), "c");

  // A ping alone is answered, and no message comes of it.
  l.Spawn(Send(l.client, Control(0x9, "p")));
  bool pinged = false;
  l.conn->WaitReadable([&pinged] { pinged = true; });
  l.RunUntil([&] { return pinged; });
  l.Run(ReadAtHand(*l.conn, msg, got));
  EXPECT_EQ(got.size(), 3u);
  std::string pong;
  l.Run(Receive(l.client, 3, pong));
  EXPECT_EQ(pong, "\x8A\x01p");

  // A message longer than the thread's buffer, in two sends: read straight into the message.
  const std::string json = Json("long", std::string(200000, 'x'));
  const std::string frame = Text(json);
  l.Spawn(Send(l.client, frame.substr(0, 100000)));
  l.Settle();
  l.Run(ReadAtHand(*l.conn, msg, got));
  EXPECT_EQ(got.size(), 3u) << "a message came before its last bytes";
  l.Spawn(Send(l.client, frame.substr(100000)));
  WaitAndRead(l, msg, got);
  EXPECT_EQ(got.back(), "long");
  EXPECT_EQ(msg.Content.size(), 200000u);
  ExpectNothingMore(l);
}

TEST(WsConnectionReadAvailable, TheWaitEndsWhenTheStreamDoes) {
  struct Case {
    const char* name;
    std::function<void(Loopback&)> end;
    std::string error;
  };
  const Case cases[] = {
      {"client ends", [](Loopback& l) { l.client.shutdown(tcp::socket::shutdown_send); },
       "error: websocket: close 1006 (abnormal closure): unexpected EOF"},
      {"client closes",
       [](Loopback& l) { l.Spawn(Send(l.client, Control(0x8, ClosePayload(1000, "")))); },
       "error: websocket: close 1000 (normal)"},
      {"connection closed", [](Loopback& l) { l.conn->Close(); },
       "error: websocket: connection closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback l;
    Message msg;
    std::vector<std::string> got;
    l.Run(ReadAtHand(*l.conn, msg, got));
    c.end(l);
    WaitAndRead(l, msg, got);
    EXPECT_EQ(got, (std::vector<std::string>{c.error}));
  }
}

namespace memory {

// The bound for the test's length, restored after it.
struct LimitForTheTest {
  explicit LimitForTheTest(std::size_t bytes) : before(endpoint::ClientMemoryLimit()) {
    endpoint::SetClientMemoryLimit(bytes);
  }
  ~LimitForTheTest() { endpoint::SetClientMemoryLimit(before); }
  std::size_t before;
};

// A second connection on `l`'s loop, with its client socket.
struct Another {
  explicit Another(Loopback& l) : client(l.io) {
    tcp::acceptor acceptor(l.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    tcp::socket server(l.io);
    acceptor.accept(server);
    conn = std::make_shared<WsConnection>(std::move(server), std::string());
  }
  tcp::socket client;
  std::shared_ptr<WsConnection> conn;
};

// The frame of a chat message whose content is `n` bytes.
std::string LongFrame(std::size_t n) { return Text(Json("long", std::string(n, 'x'))); }
constexpr std::size_t kLongHeader = 14;  // 64-bit length and mask

// A frame's header and three of its bytes, in separate sends, hold three bytes, not room for
// the frame; the message grows as its bytes come, and is gone once read.
TEST(WsConnectionMemory, PartialFrameHoldsOnlyTheBytesReceived) {
  Loopback l;
  const std::size_t before = endpoint::ClientMemoryHeld();
  const std::string frame = LongFrame(1000000);
  Message msg;
  support::Error err;
  bool read = false;
  l.Spawn(ReadInto(*l.conn, msg, err, &read));
  l.Run(Send(l.client, frame.substr(0, kLongHeader)));
  l.RunFor(20ms);
  l.Run(Send(l.client, frame.substr(kLongHeader, 3)));
  l.RunUntil([&] { return endpoint::ClientMemoryHeld() > before; });
  EXPECT_EQ(endpoint::ClientMemoryHeld() - before, 3u);

  std::size_t received = 3;
  for (std::size_t piece : {100u, 70000u, 300000u}) {
    l.Run(Send(l.client, frame.substr(kLongHeader + received, piece)));
    received += piece;
    l.RunUntil([&] { return endpoint::ClientMemoryHeld() - before >= received; });
    l.RunFor(20ms);
    EXPECT_LE(endpoint::ClientMemoryHeld() - before, received * 3 / 2) << received;
  }
  l.Run(Send(l.client, frame.substr(kLongHeader + received)));
  l.RunUntil([&] { return read; });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(msg.Content.size(), 1000000u);
  EXPECT_EQ(endpoint::ClientMemoryHeld(), before);
}

// Past the bound the connection holding the most gets a close frame 1008 and is closed, even
// when another one's bytes took the total past it; the others keep what they hold.
TEST(WsConnectionMemory, PastTheBoundTheConnectionHoldingTheMostIsClosed) {
  Loopback l;
  Another other(l);
  const std::size_t before = endpoint::ClientMemoryHeld();
  // A message buffer holds its bytes and at most half as much again: 300,000 bytes hold no more
  // than 450,000, 180,000 no more than 270,000; together at least 480,000.
  LimitForTheTest limit(before + 460000);
  Message msg, otherMsg;
  support::Error err, otherErr;
  bool read = false, otherRead = false;
  l.Spawn(ReadInto(*l.conn, msg, err, &read));
  l.Spawn(ReadInto(*other.conn, otherMsg, otherErr, &otherRead));
  const std::string frame = LongFrame(500000);
  l.Run(Send(l.client, frame.substr(0, 300000)));
  l.RunUntil([&] { return endpoint::ClientMemoryHeld() >= before + 300000 - kLongHeader; });
  l.RunFor(20ms);
  EXPECT_FALSE(read) << "closed while under the bound";
  const std::string otherFrame = LongFrame(200000);
  l.Run(Send(other.client, otherFrame.substr(0, 180000)));
  l.RunUntil([&] { return read; });
  EXPECT_EQ(err.message(), "websocket: client memory limit exceeded");
  EXPECT_EQ(last_read_error, make_error_code(WsError::kMemoryLimit));
  ServerFrame close;
  l.Run([&]() -> asio::awaitable<void> { close = co_await NextFrame(l.client); }());
  EXPECT_EQ(close.b0, 0x88);
  EXPECT_EQ(close.payload, "\x03\xF0" + std::string("client memory limit exceeded"));
  std::string rest;
  l.Run(ReceiveToEnd(l.client, rest));
  EXPECT_EQ(rest, "");
  // The other one holds its bytes and reads on.
  EXPECT_FALSE(otherRead);
  EXPECT_GE(endpoint::ClientMemoryHeld() - before, 180000 - kLongHeader);
  EXPECT_LE(endpoint::ClientMemoryHeld() - before, 270000u);
  l.Run(Send(other.client, otherFrame.substr(180000)));
  l.RunUntil([&] { return otherRead; });
  EXPECT_FALSE(otherErr) << otherErr.message();
  EXPECT_EQ(otherMsg.Sender, "long");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Resident pages of the process.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * 4096;
}

// Long queues freed go back to the system, not only to the allocator. (The sanitizers bring
// allocators of their own.)
TEST(WsConnectionMemory, FreedQueuesGoBackToTheSystem) {
  // As after a burst of large blocks: glibc then takes blocks below that size from its heap,
  // and keeps them there once freed.
  void* volatile burst = std::malloc(30 << 20);  // volatile: the pair must not be left out
  std::free(burst);
  std::vector<std::unique_ptr<Loopback>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<Loopback>(LoopbackOptions{.small_buffers = 4096}));
  }
  const std::size_t before = ResidentBytes();
  for (auto& l : slow) {
    for (int k = 0; k < 30; ++k) {
      error_code wec;
      l->Run(WriteInto(*l->conn, {"a", "b", std::string(100000, 'q')}, wec));
      ASSERT_FALSE(wec) << wec.message();
    }
  }
  const std::size_t peak = ResidentBytes();
  ASSERT_GT(peak, before + (16 << 20));
  for (auto& l : slow) {
    l->conn->Close();
    l->Settle();
  }
  EXPECT_LT(ResidentBytes(), before + (peak - before) / 4);
}
#endif

}  // namespace memory

}  // namespace
