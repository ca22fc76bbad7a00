// The HTTP front over the wire: every answer of its table, the header and body bounds,
// refused line ends and transfer codings, keep-alive, the time bounds before the 101, and the
// 101 answer's exact headers.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/http_front.hpp"
#include "relay_harness.hpp"
#include "test_client.hpp"

namespace endpoint_test {
namespace {

// Compared as a whole, so a missing charset or other spacing fails too.
const std::string kText = "text/plain; charset=utf-8";

// Checked on every answer of the front.
void ExpectCommonHeaders(const HttpAnswer& a, const std::string& what) {
  // A count, so that a Date sent twice fails just as a missing one does.
  EXPECT_EQ(a.Count("Date"), 1u) << what;
  EXPECT_EQ(a.Count("Server"), 0u) << what;
  EXPECT_EQ(a.Count("Access-Control-Expose-Headers"), 0u) << what;
  EXPECT_EQ(a.Count("Access-Control-Max-Age"), 0u) << what;
}

struct Case {
  const char* name;
  std::string request;
  // Passed to ReadAnswer: an answer to HEAD has a Content-Length but no body, which a client can
  // tell only from its own request.
  bool head;
  int status;
  std::string body;
  std::map<std::string, std::string> want;  // "" = must be absent
};

// All rows share one connection, so each answer has to end exactly where its framing says and each
// request body has to be consumed. A leftover byte, such as the "abc" of the POST row, would spoil
// the row after it.
TEST(Front, AnswersTheTableOnOneKeptAliveConnection) {
  Relay relay;
  // The lengths in the HEAD rows are those of the bodies a GET-like answer would have: "Cannot
  // HEAD /nothing" is 20 bytes and "Upgrade Required" is 16. An unknown method (400) and a plain
  // GET or HEAD on the route (426) get no Vary, even with a trusted origin. The %20 in the escaped
  // path stays as sent, since the path is not percent-decoded.
  const Case cases[] = {
      {"unknown method",
       "BREW /ws/a HTTP/1.1\r\nHost: x\r\nOrigin: https://trusted.example\r\n\r\n",
       false,
       400,
       "Invalid http method",
       {{"Content-Type", kText}, {"Vary", ""}}},
      {"lower-case method",
       "get / HTTP/1.1\r\nHost: x\r\n\r\n",
       false,
       400,
       "Invalid http method",
       {}},
      {"not found, path HTML-escaped, query dropped",
       "GET /a&b<c>'\"%20?x=<y> HTTP/1.1\r\nHost: x\r\n\r\n",
       false,
       404,
       "Cannot GET /a&amp;b&lt;c&gt;&#39;&#34;%20",
       {{"Content-Type", kText}, {"Vary", "Origin"}}},
      {"/ws/a/b is not the route",
       "GET /ws/a/b HTTP/1.1\r\nHost: x\r\n\r\n",
       false,
       404,
       "Cannot GET /ws/a/b",
       {}},
      {"HEAD elsewhere, no body",
       "HEAD /nothing HTTP/1.1\r\nHost: x\r\n\r\n",
       true,
       404,
       "",
       {{"Content-Length", "20"}, {"Content-Type", kText}}},
      {"trusted origin in capitals",
       "GET /x HTTP/1.1\r\nHost: x\r\nOrigin: HTTPS://Trusted.EXAMPLE\r\n\r\n",
       false,
       404,
       "Cannot GET /x",
       {{"Vary", "Origin"},
        {"Access-Control-Allow-Origin", "https://trusted.example"},
        {"Access-Control-Allow-Credentials", "true"}}},
      {"untrusted origin",
       "GET /x HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example\r\n\r\n",
       false,
       404,
       "Cannot GET /x",
       {{"Vary", "Origin"},
        {"Access-Control-Allow-Origin", ""},
        {"Access-Control-Allow-Credentials", ""}}},
      {"other method on the route",
       "POST /ws/alice HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       false,
       405,
       "Method Not Allowed",
       {{"Allow", "GET, HEAD"}, {"Content-Type", kText}, {"Vary", "Origin"}}},
      {"OPTIONS that is not a preflight",
       "OPTIONS /ws/alice HTTP/1.1\r\nHost: x\r\nOrigin: https://trusted.example\r\n\r\n",
       false,
       405,
       "Method Not Allowed",
       {{"Allow", "GET, HEAD"}, {"Vary", "Origin"}, {"Access-Control-Allow-Origin", ""}}},
      {"preflight",
       "OPTIONS /anywhere HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example\r\n"
       "Access-Control-Request-Method: PUT\r\nAccess-Control-Request-Headers: X-Token\r\n\r\n",
       false,
       204,
       "",
       {{"Vary", "Access-Control-Request-Method, Access-Control-Request-Headers, Origin"},
        {"Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH"},
        {"Access-Control-Allow-Headers", "X-Token"},
        {"Access-Control-Allow-Origin", ""},
        {"Content-Length", ""}}},
      {"plain GET on the route",
       "GET /ws/alice HTTP/1.1\r\nHost: x\r\nOrigin: https://trusted.example\r\n\r\n",
       false,
       426,
       "Upgrade Required",
       {{"Content-Type", kText},
        {"Vary", ""},
        {"Access-Control-Allow-Origin", ""},
        {"Access-Control-Allow-Credentials", ""},
        {"Sec-WebSocket-Version", ""}}},
      {"HEAD on the route",
       "HEAD /ws/alice HTTP/1.1\r\nHost: x\r\n\r\n",
       true,
       426,
       "",
       {{"Content-Length", "16"}, {"Vary", ""}}},
      {"chunked body is read and dropped",
       "PUT /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       false,
       404,
       "Cannot PUT /x",
       {}},
      {"codings ending in chunked, any case, over two lines",
       "PUT /y HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: CHUNKED\r\n"
       "\r\n3\r\nabc\r\n0\r\n\r\n",
       false,
       404,
       "Cannot PUT /y",
       {}},
  };
  RawClient client(relay.port());
  ASSERT_TRUE(client.connected());
  for (const auto& c : cases) {
    client.Send(c.request);
    auto a = client.ReadAnswer(c.head);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name;
    EXPECT_EQ(a->body, c.body) << c.name;
    ExpectCommonHeaders(*a, c.name);
    // A row names just the headers it cares about; others in the answer are not looked at here.
    for (const auto& [k, v] : c.want) {
      if (v.empty()) {
        EXPECT_EQ(a->Count(k), 0u) << c.name << ": " << k;
      } else {
        EXPECT_EQ(a->Get(k), v) << c.name << ": " << k;
      }
    }
  }
}

TEST(Front, PipelinedRequestsAreAnsweredInOrder) {
  Relay relay;
  RawClient client(relay.port());
  // The requests go out in one call, so what the front reads beyond one request must be kept for
  // the next. The extra CRLF after the first request has to be skipped, not taken for a broken
  // request line.
  client.Send(
      "GET /one HTTP/1.1\r\nHost: x\r\n\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  for (const char* body : {"Cannot GET /one", "Cannot GET /two", "Cannot GET /three"}) {
    auto a = client.ReadAnswer();
    ASSERT_TRUE(a) << body;
    EXPECT_EQ(a->body, body);
  }
  // The third request asked for Connection: close, so the stream must end after its answer.
  EXPECT_TRUE(client.EndsWithoutMoreBytes());
}

TEST(Front, AClientThatExpectsLeaveToSendItsBodyGetsIt) {
  Relay relay;
  RawClient client(relay.port());
  // The body is held back until the 100 arrives. A front that waited for the body without sending
  // it would leave both sides waiting.
  client.Send("PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  auto interim = client.ReadAnswer();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  client.Send("abc");
  auto a = client.ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "Cannot PUT /x");
}

// The end of a chunked body arriving a byte at a time, with trailers good and bad: the
// front answers each as it does the whole body in one piece (a debug build of the parser
// once aborted on the fourth byte of a last chunk).
TEST(Front, AChunkedBodyWhoseEndArrivesByteByByteIsAnswered) {
  struct Case {
    const char* name;
    std::string tail;
    int status;
  };
  // In the last row "abc" stands where a trailer field or the blank line is due. It has no colon,
  // so it is no field and the answer is 400.
  const std::vector<Case> cases = {
      {"no trailers", "0\r\n\r\n", 404},
      {"a trailer", "0\r\nX-Sum: 1\r\n\r\n", 404},
      {"a chunk, then a trailer", "3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n", 404},
      {"a trailer that is no field", "0\r\nabc\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Relay relay;
    RawClient client(relay.port());
    ASSERT_TRUE(client.connected()) << c.name;
    client.Send("PUT /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The pause makes it likely that each byte reaches the parser in a read of its own. The
    // longest tail is 23 bytes, so a row takes little more than a tenth of a second.
    for (char byte : c.tail) {
      client.Send(std::string_view(&byte, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto a = client.ReadAnswer();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name;
  }
}

TEST(Front, HttpOneZeroWithoutKeepAliveIsClosedAfterItsAnswer) {
  Relay relay;
  RawClient client(relay.port());
  // HTTP/1.0 needs no Host and closes by default, so neither Host nor Connection is sent.
  client.Send("GET /x HTTP/1.0\r\n\r\n");
  auto a = client.ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 404);
  EXPECT_TRUE(client.EndsWithoutMoreBytes());
}

// A request whose header block, request line to blank line, is exactly `size` bytes.
std::string RequestOfHeaderSize(size_t size) {
  const std::string start = "GET /x HTTP/1.1\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  // For 4096 bytes, the 24 of the start and the 4 of the end leave 4068 for padding. The size must
  // be at least 28, or the unsigned subtraction wraps round to a huge count.
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST(Front, HeaderBlockIsBoundedAtExactly4096Bytes) {
  Relay relay;
  {
    RawClient client(relay.port());
    client.Send(RequestOfHeaderSize(4096));
    auto a = client.ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 404);
  }
  // 4097 is the first size refused; 20000 shows that a block far beyond the bound still gets its
  // answer.
  for (size_t size : {4097u, 20000u}) {
    RawClient client(relay.port());
    client.Send(RequestOfHeaderSize(size));
    auto a = client.ReadAnswer();
    ASSERT_TRUE(a) << size;
    EXPECT_EQ(a->status, 431) << size;
    EXPECT_EQ(a->body, "Request Header Fields Too Large");
    EXPECT_EQ(a->Get("Content-Type"), kText);
    ExpectCommonHeaders(*a, "431");
  }
}

TEST(Front, BodyIsBoundedAt4MiB) {
  Relay relay;
  {
    // Exactly 4 MiB is read and dropped, and the connection serves the next request.
    RawClient client(relay.port());
    client.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n");
    // Sent in full before any answer is read, so the front has to keep taking the body in although
    // it has no use for it.
    client.Send(std::string(4194304, 'b'));
    client.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
    auto first = client.ReadAnswer();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "Cannot POST /x");
    auto second = client.ReadAnswer();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "Cannot GET /after");
  }
  {
    RawClient client(relay.port());
    // One byte over the bound and no body after it: the refusal has to come from the declared
    // length alone. It also takes precedence over the 405 that a POST on this route gets
    // otherwise.
    client.Send("POST /ws/a HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n");
    auto a = client.ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_EQ(a->body, "Request Entity Too Large");
    ExpectCommonHeaders(*a, "413");
  }
  {
    // A chunked body is counted as it arrives.
    RawClient client(relay.port());
    // The chunk size is hexadecimal: 400001 is 4194305 bytes, one over the bound. Neither the CRLF
    // after the chunk nor a last chunk is sent, so the answer cannot wait for the end of the body.
    client.Send("POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\n");
    client.Send(std::string(0x400001, 'c'));
    auto a = client.ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
  }
}

TEST(Front, RequestsThatCannotBeParsedGet400AndTheConnectionEnds) {
  Relay relay;
  // A wrong protocol name, a header line without a colon, and a length that is not a number.
  for (const char* request : {"GET /x HTTX/1.1\r\n\r\n", "GET /x HTTP/1.1\r\nBad Header\r\n\r\n",
                              "POST /x HTTP/1.1\r\nContent-Length: 12z\r\n\r\n"}) {
    RawClient client(relay.port());
    client.Send(request);
    auto a = client.ReadAnswer();
    ASSERT_TRUE(a) << request;
    EXPECT_EQ(a->status, 400) << request;
    // The wording of the body is left open; it just may not be empty.
    EXPECT_FALSE(a->body.empty()) << request;
    EXPECT_EQ(a->Get("Content-Type"), kText);
    EXPECT_TRUE(client.EndsWithoutMoreBytes()) << request;
  }
}

// Each of these is answered at once (the default head bound is longer than the client waits),
// and nothing after it is read as a request of its own.
TEST(Front, BareLineEndsAndTransferCodingsNotEndingInChunkedGet400AndTheConnectionEnds) {
  Relay relay;
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  };
  // A complete, valid request placed right behind a refused one. If the front went on to read it,
  // a second answer would follow and EndsWithoutMoreBytes would fail.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // The row with the request line alone shows that a bad line end is refused when it is seen,
  // without waiting for the rest of the head. "chunked, chunked" is refused although its last
  // coding is chunked, whereas gzip followed by chunked is accepted in the table test above. The
  // last row would get 426 if its coding were ignored.
  const Case cases[] = {
      {"LF only", "GET /x HTTP/1.1\nHost: x\n\n", "bad line ending"},
      {"request line alone, LF", "GET /x HTTP/1.1\n", "bad line ending"},
      {"one header line ends in LF", "GET /x HTTP/1.1\r\nHost: x\n\r\n", "bad line ending"},
      {"blank line is LF", "GET /x HTTP/1.1\r\nHost: x\r\n\n", "bad line ending"},
      {"LF ahead of the request", "\nGET /x HTTP/1.1\r\n\r\n", "bad line ending"},
      {"bare CR", "GET /x HTTP/1.1\rHost: x\r\n\r\n", "bad line ending"},
      {"gzip alone", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
       "bad Transfer-Encoding"},
      {"chunked, then gzip",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
       "bad Transfer-Encoding"},
      {"chunked twice",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       "bad Transfer-Encoding"},
      {"identity", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled,
       "bad Transfer-Encoding"},
      {"empty", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\n" + smuggled,
       "bad Transfer-Encoding"},
      {"on a GET of the route", "GET /ws/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "bad Transfer-Encoding"},
  };
  for (const auto& c : cases) {
    RawClient client(relay.port());
    client.Send(c.request);
    auto a = client.ReadAnswer();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, 400) << c.name;
    EXPECT_EQ(a->body, c.body) << c.name;
    EXPECT_EQ(a->Get("Connection"), "close") << c.name;
    EXPECT_TRUE(client.EndsWithoutMoreBytes()) << c.name;
  }
}

// Short bounds, so that the test need not wait the shipped ten seconds.
constexpr auto kHead = std::chrono::milliseconds(400);
// Must stay well above twice kHead: the keep-alive test sleeps 2 * 400 = 800 ms between requests
// and needs the connection to be open still.
constexpr auto kIdle = std::chrono::milliseconds(1500);
const endpoint::HttpTimeouts kShortTimeouts{kHead, kIdle};

TEST(Front, ARequestHeadThatDoesNotArriveInTimeGets408AndTheConnectionEnds) {
  Relay relay({}, kShortTimeouts);
  {
    SCOPED_TRACE("silent from the start");
    RawClient client(relay.port());
    // Nothing was sent, yet the first request on a connection is owed a 408; a connection that has
    // already served a request is closed silently instead.
    auto a = client.ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 408);
    EXPECT_EQ(a->body, "Request Timeout");
    EXPECT_TRUE(client.EndsWithoutMoreBytes());
  }
  {
    // One header line every 50 ms would never finish; the bound counts from the connection.
    SCOPED_TRACE("a head sent slowly");
    RawClient client(relay.port());
    // Lets the test end the sender early, as it runs beside ReadAnswer on the same client.
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      client.Send("GET /x HTTP/1.1\r\n");
      // Up to 100 lines at 50 ms each make about 5 seconds, far beyond the 400 ms bound, and the
      // blank line that would end the head is not sent.
      for (int i = 0; i < 100 && !stop; ++i) {
        client.Send("X-Slow: " + std::to_string(i) + "\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    auto a = client.ReadAnswer();
    // Stop and join come before the ASSERT, which returns from the test when it fails: destroying
    // a thread that is still joinable would terminate the whole program.
    stop = true;
    trickle.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 408);
    EXPECT_TRUE(client.EndsWithoutMoreBytes());
  }
}

TEST(Front, AKeptAliveConnectionWaitsForItsNextRequestUntilTheIdleBound) {
  Relay relay({}, kShortTimeouts);
  {
    SCOPED_TRACE("a request after the head bound but within the idle bound is answered");
    RawClient client(relay.port());
    client.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(client.ReadAnswer());
    // 800 ms is past the head bound of 400 ms and short of the idle bound of 1500 ms, so an answer
    // shows that the head bound does not run between requests.
    std::this_thread::sleep_for(2 * kHead);
    client.Send("GET /two HTTP/1.1\r\nHost: x\r\n\r\n");
    auto a = client.ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "Cannot GET /two");
    // Then, with nothing more, it is closed without a word.
    const auto idleFrom = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.EndsWithoutMoreBytes());
    // The clock here starts once the answer has been read, slightly after the front began to wait.
    // The 100 ms of slack allow for that, so at least 1400 ms must pass.
    EXPECT_GE(std::chrono::steady_clock::now() - idleFrom, kIdle - std::chrono::milliseconds(100));
  }
  {
    // The next request's head is due within the head bound of its first byte.
    SCOPED_TRACE("a later head sent too slowly");
    RawClient client(relay.port());
    client.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(client.ReadAnswer());
    std::this_thread::sleep_for(2 * kHead);
    // Just the request line, with no end of the head. Once a request has begun, silence brings a
    // 408 and not the wordless close of an idle connection.
    client.Send("GET /two HTTP/1.1\r\n");
    auto a = client.ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 408);
    EXPECT_TRUE(client.EndsWithoutMoreBytes());
  }
}

TEST(Front, AWebSocketConnectionHasNoIdleBound) {
  Relay relay({}, kShortTimeouts);
  RawClient client(relay.port());
  client.Send(UpgradeRequest("/ws/quiet"));
  auto a = client.ReadAnswer();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 101);
  // 1500 + 2 * 400 = 2300 ms of silence, longer than either HTTP bound, so a timer left running
  // after the 101 would have ended the connection.
  std::this_thread::sleep_for(kIdle + 2 * kHead);
  // A pong has to carry the payload of its ping, so the echoed text shows that this very frame was
  // answered.
  client.SendFrame(kPing, "still here");
  auto pong = client.ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, kPong);
  EXPECT_EQ(pong->payload, "still here");
  // The bytes 0x03 0xE8 are 1000 in network byte order, the code for a normal closure.
  client.SendFrame(kClose, std::string("\x03\xe8", 2));
  auto close = client.ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, kClose);
}

TEST(Front, HandshakeIsAnsweredWithExactlyTheUpgradeAndCorsHeaders) {
  Relay relay;
  struct Case {
    const char* name;
    // Whole header lines, each with its own CRLF, handed to UpgradeRequest.
    std::string extra;
    std::set<std::string> headers;
  };
  // The second row offers subprotocols and compression but expects the same headers as the plain
  // one: the front accepts neither, so neither may be named in the answer.
  const Case cases[] = {
      {"plain", "", {"Upgrade", "Connection", "Sec-WebSocket-Accept", "Vary", "Date"}},
      {"subprotocols and compression offered",
       "Sec-WebSocket-Protocol: chat, superchat\r\n"
       "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n",
       {"Upgrade", "Connection", "Sec-WebSocket-Accept", "Vary", "Date"}},
      {"trusted origin in capitals",
       "Origin: https://TRUSTED.example\r\n",
       {"Upgrade", "Connection", "Sec-WebSocket-Accept", "Vary", "Date",
        "Access-Control-Allow-Origin", "Access-Control-Allow-Credentials"}},
      {"untrusted origin",
       "Origin: https://evil.example\r\n",
       {"Upgrade", "Connection", "Sec-WebSocket-Accept", "Vary", "Date"}},
  };
  for (const auto& c : cases) {
    RawClient client(relay.port());
    client.Send(UpgradeRequest("/ws/alice", c.extra));
    auto a = client.ReadAnswer();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, 101) << c.name;
    std::set<std::string> names;
    for (const auto& h : a->headers) names.insert(h.first);
    EXPECT_EQ(names, c.headers) << c.name;
    // The set above hides repeated names, so the total is compared too: with equal names and equal
    // totals, each header was sent once.
    EXPECT_EQ(a->headers.size(), c.headers.size()) << c.name;
    EXPECT_EQ(a->Get("Upgrade"), "websocket");
    EXPECT_EQ(a->Get("Connection"), "Upgrade");
    // This value is derived from the key in the request, so it has to change together with the key
    // that UpgradeRequest sends.
    EXPECT_EQ(a->Get("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(a->Get("Vary"), "Origin");
    if (c.headers.count("Access-Control-Allow-Origin")) {
      EXPECT_EQ(a->Get("Access-Control-Allow-Origin"), "https://trusted.example");
      EXPECT_EQ(a->Get("Access-Control-Allow-Credentials"), "true");
    }
  }
}

// A session may end after the front that started it is gone (the loop still runs its last
// handlers): its `ended` must still find what it touches, and the hook still runs, once per
// session. Sessions that end while others run leave the front counting the rest.
TEST(Front, SessionsThatEndAfterTheFrontIsGoneStillReportTheirEnd) {
  namespace asio = boost::asio;
  // Declared first and so destroyed last: the front and the connections below are bound to this
  // context and must not outlive it.
  asio::io_context io;
  // Held by pointer so that the test can destroy the front while sessions are still open.
  auto front = std::make_unique<endpoint::HttpFront>(io.get_executor(), endpoint::CorsLayer({}));
  std::vector<endpoint::WsEnded> ended;
  std::vector<std::shared_ptr<endpoint::WsConnection>> conns;
  int hooks = 0;
  // Instead of running a session, the handler stores the connection and its end callback for the
  // test to use later. The returned pointer is to the heap object owned by the shared_ptr, so it
  // stays valid when the vector grows.
  front->HandleWebSocket([&](endpoint::WsConnection c, std::string, endpoint::WsEnded e) {
    conns.push_back(std::make_shared<endpoint::WsConnection>(std::move(c)));
    ended.push_back(std::move(e));
    return conns.back().get();
  });
  front->OnWebSocketEnded([&hooks] { ++hooks; });
  // Port 0 lets the system choose a free port, which is read back from LocalEndpoint. Listen
  // returns an error, so false means success.
  ASSERT_FALSE(front->Listen({asio::ip::address_v4::loopback(), 0}));
  const unsigned short port = front->LocalEndpoint().port();
  // This only queues the coroutine; it starts to run when the thread of Loop below calls io.run().
  // Until then the test thread may use the front directly.
  asio::co_spawn(io, front->Serve(), asio::detached);
  // Stopped and joined however the test ends.
  struct Loop {
    // Must be declared before the thread: members are initialized in this order, and the thread
    // uses io as soon as it starts.
    asio::io_context& io;
    std::thread thread{[this] {
      // Keeps run() from returning when no handler is pending, for instance once the front is
      // closed. Otherwise a later onLoop would post to a loop nobody runs and wait forever.
      auto work = asio::make_work_guard(io);
      io.run();
    }};
    ~Loop() {
      // Because of the work guard run() does not end by itself, so stop() has to come before
      // join(). As loop is declared after the front and the connections, the thread is gone before
      // they are destroyed.
      io.stop();
      thread.join();
    }
  } loop{io};
  // Everything the front touches stays on its loop's thread.
  auto onLoop = [&io](auto fn) {
    std::promise<void> done;
    // Capturing by reference works because the caller blocks until fn has run. For the same reason
    // onLoop must not be called on the loop's own thread, where it would wait for itself.
    asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  };

  std::vector<std::unique_ptr<RawClient>> clients;
  for (const char* path : {"/ws/first", "/ws/second", "/ws/third"}) {
    clients.push_back(std::make_unique<RawClient>(port));
    clients.back()->Send(UpgradeRequest(path));
    auto a = clients.back()->ReadAnswer();
    ASSERT_TRUE(a) << path;
    ASSERT_EQ(a->status, 101) << path;
  }
  // The handler runs once the 101 is written, which the client may read first.
  std::size_t open = 0;
  // At most 500 rounds of 10 ms, about 5 seconds. The size is read through onLoop because the
  // handler fills the vector on the other thread.
  for (int i = 0; i < 500 && open < 3; ++i) {
    onLoop([&] { open = ended.size(); });
    if (open < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(open, 3u);
  onLoop([&] {
    open = front->OpenWebSockets();
    ended.at(0)(*conns.at(0));
    // A repeated call for the same session may not count again: the number open must go from 3 to
    // 2, not to 1.
    ended.at(0)(*conns.at(0));  // told once only
  });
  EXPECT_EQ(open, 3u);
  onLoop([&] {
    // Read before the front is closed and destroyed, since there is nothing left to ask
    // afterwards.
    open = front->OpenWebSockets();
    front->Close();
    front.reset();
  });
  EXPECT_EQ(open, 2u);
  // These two callbacks run with the front already destroyed. The connections are then released on
  // the loop's thread too, where their sockets are used.
  onLoop([&] {
    ended.at(1)(*conns.at(1));
    ended.at(2)(*conns.at(2));
    conns.clear();
    ended.clear();
  });
  // Four calls were made for three sessions, and two of the sessions ended after the front was
  // gone. Reading hooks here needs no lock, as waiting for the last onLoop orders it after the
  // increments.
  EXPECT_EQ(hooks, 3);
  // Each ended connection was closed by the front.
  for (auto& c : clients) EXPECT_TRUE(c->EndsWithoutMoreBytes());
}

}  // namespace
}  // namespace endpoint_test
