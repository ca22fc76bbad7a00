// Fuzz target of the HTTP front: request bytes go over a loopback connection into the real
// listener and session (Beast's parser, our header-block and body bounds, method check, CORS
// layer, route, handshake) and the answer bytes are read back until the front closes.
//
// The first input byte picks how the rest is used:
// - raw (high bit clear): the bytes are sent as they are, cut into writes of a size the low
//   bits pick. Every answer must be a complete HTTP/1.1 answer with a status the front gives,
//   there are never more answers than request heads, nothing follows an answer that ends the
//   connection, and the front closes the connection by itself once the client has sent all.
// - built (high bit set): the rest is cut at NUL bytes into requests, each made from two
//   choice bytes (method, target, body, Expect, handshake headers, Origin, padding to the
//   header bound) and free text for the target and header lines. The harness knows what each
//   request is, so every request gets exactly one answer until one of them ends the
//   connection, and each answer keeps the bounds: 431 exactly when the header block is past
//   4096 bytes, 413 only for a body past 4 MiB.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_front.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kTrustedOrigin = "http://ok.example";

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "http_fuzz: %s\n", what);
    std::abort();
  }
}

asio::awaitable<void> ReadAll(std::shared_ptr<endpoint::WsConnection> c, endpoint::WsEnded ended) {
  std::string_view text;
  while (!co_await c->Read(text)) {
  }
  ended(*c);
}

// The front for the whole run, on a loopback port of its own.
struct Front {
  asio::io_context ioc;
  endpoint::HttpFront front{ioc.get_executor(), endpoint::CorsLayer({std::string(kTrustedOrigin)})};
  tcp::endpoint where;

  Front() {
    // After a 101 the connection reads WebSocket messages until its read fails.
    front.HandleWebSocket([this](endpoint::WsConnection c, std::string, endpoint::WsEnded ended) {
      auto kept = std::make_shared<endpoint::WsConnection>(std::move(c));
      endpoint::WsConnection* at = kept.get();
      asio::co_spawn(ioc, ReadAll(std::move(kept), std::move(ended)), asio::detached);
      return at;
    });
    Check(!front.Listen(tcp::endpoint(asio::ip::address_v4::loopback(), 0)), "listen");
    where = front.LocalEndpoint();
    asio::co_spawn(ioc, front.Serve(), asio::detached);
  }
};

Front& TheFront() {
  static Front* f = new Front();  // never destroyed: its sessions may outlive an input
  return *f;
}

// Sends `request` in writes of `chunk` bytes, then ends the sending side; reads everything
// the front sends until it closes. A front that keeps the connection past 10 s is a finding.
asio::awaitable<void> Exchange(tcp::endpoint where, std::string_view request, std::size_t chunk,
                               std::string& answer) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect(where, kNoThrow);
  Check(!cec, "connect");
  s.set_option(tcp::no_delay(true));

  auto send = [&]() -> asio::awaitable<void> {
    for (std::size_t at = 0; at < request.size(); at += chunk) {
      auto piece = request.substr(at, chunk);
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(piece), kNoThrow);
      if (ec) co_return;  // the front has closed: what it answered is read below
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  };
  auto receive = [&]() -> asio::awaitable<void> {
    char buf[8192];
    while (true) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
      answer.append(buf, n);
      if (ec) co_return;
    }
  };
  auto watchdog = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(10));
    co_await t.async_wait(kNoThrow);
  };
  auto r = co_await ((send() && receive()) || watchdog());
  Check(r.index() == 0, "the front kept the connection open after the client had sent all");
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Response {
  int status = 0;
  bool close = false;  // "Connection: close"
};

// Reads the answers in `bytes`. `bodiless(i)` says whether answer i has no body (HEAD);
// unknown (raw mode) when null: an answer is then taken as bodiless when the next answer or
// the end follows its head directly. Stops after a 101: the rest is the WebSocket stream.
std::vector<Response> ParseAnswers(std::string_view bytes, const std::vector<bool>* bodiless) {
  static constexpr int kStatuses[] = {101, 204, 400, 404, 405, 408, 413, 426, 431};
  std::vector<Response> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::string_view rest = bytes.substr(at);
    Check(rest.substr(0, 9) == "HTTP/1.1 " && rest.size() >= 13, "answer without status line");
    const int status = std::atoi(std::string(rest.substr(9, 3)).c_str());
    std::size_t headEnd = rest.find("\r\n\r\n");
    Check(headEnd != std::string_view::npos, "answer head cut short");
    std::string_view head = rest.substr(0, headEnd + 2);
    at += headEnd + 4;
    if (status == 100) continue;  // interim answer to Expect: 100-continue
    Check(std::find(std::begin(kStatuses), std::end(kStatuses), status) != std::end(kStatuses),
          "status the front never gives");
    Response r{status, false};
    long length = -1;
    for (std::size_t line = head.find("\r\n") + 2; line < head.size();) {
      std::size_t end = head.find("\r\n", line);
      std::string_view field = head.substr(line, end - line);
      line = end + 2;
      std::size_t colon = field.find(':');
      Check(colon != std::string_view::npos, "answer header without colon");
      std::string name = Lower(field.substr(0, colon));
      std::string value = Lower(field.substr(colon + 1));
      value.erase(0, value.find_first_not_of(' '));
      if (name == "content-length") length = std::atol(value.c_str());
      if (name == "connection" && value == "close") r.close = true;
    }
    out.push_back(r);
    if (status == 101) {
      Check(head.find("Sec-WebSocket-Accept: ") != std::string_view::npos, "101 without accept");
      break;
    }
    if (status == 204) continue;
    Check(length >= 0, "answer without Content-Length");
    // A refused HEAD request (its head could not be read) gets the body all the same.
    std::string_view after = bytes.substr(at);
    bool noBody = after.empty() || after.substr(0, 9) == "HTTP/1.1 ";
    if (bodiless) noBody = noBody && out.size() <= bodiless->size() && (*bodiless)[out.size() - 1];
    if (!noBody) {
      Check(bytes.size() - at >= static_cast<std::size_t>(length), "answer body cut short");
      at += length;
    }
  }
  return out;
}

// Once an answer ends the connection (Connection: close, a 101), nothing else may follow it.
void CheckEnds(const std::vector<Response>& answers) {
  for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
    Check(!answers[i].close && answers[i].status != 101, "answer after the end of a connection");
  }
}

std::size_t CountHeadEnds(std::string_view bytes) {
  std::size_t n = 0;
  for (std::size_t at = bytes.find("\r\n\r\n"); at != std::string_view::npos;
       at = bytes.find("\r\n\r\n", at + 1))
    ++n;
  return n;
}

constexpr std::size_t kChunks[] = {1u << 20, 1u << 20, 1, 7, 64, 512, 1400, 3000};

std::size_t PickChunk(std::uint8_t mode, std::size_t size) {
  std::size_t chunk = kChunks[mode & 7];
  return chunk == 1 && size > 600 ? 64 : chunk;  // bytes one at a time only for short inputs
}

void RunRaw(std::uint8_t mode, std::string_view bytes) {
  Front& f = TheFront();
  std::string answer;
  bool done = false;
  asio::co_spawn(f.ioc, Exchange(f.where, bytes, PickChunk(mode, bytes.size()), answer),
                 [&](std::exception_ptr e) {
                   Check(!e, "client failed");
                   done = true;
                 });
  while (!done) f.ioc.run_one();
  f.ioc.poll();
  auto answers = ParseAnswers(answer, nullptr);
  CheckEnds(answers);
  // Each answer but a 431 needs a complete head; a 431 ends the connection.
  Check(answers.size() <= CountHeadEnds(bytes) + 1, "more answers than requests");
}

// One request the harness built, with what it must be answered with.
struct Built {
  std::string bytes;
  bool head = false;      // HEAD: the answer has no body
  bool tooLarge = false;  // header block past the bound
  bool bodyOver = false;  // body declared past the bound
};

constexpr std::string_view kMethods[] = {"GET",   "HEAD",  "POST",    "PUT", "DELETE", "OPTIONS",
                                         "PATCH", "TRACE", "CONNECT", "get", "BREW",   "GET"};
constexpr std::string_view kTargets[] = {
    "",        "/ws/ann",           "/",        "/ws/", "/WS/Ann//",
    "/ws/a/b", "http://h/ws/x?q=1", "/ws/%41?", "*",    "/ws/<i>"};

// Header text from the fuzzer: line ends are ours, and the fields that frame the body are
// ours too, so that the harness knows where each request ends.
bool Framing(std::string_view line) {
  std::string l = Lower(line);
  l.erase(0, l.find_first_not_of(" \t"));
  return l.rfind("content-length", 0) == 0 || l.rfind("transfer-encoding", 0) == 0;
}

Built Build(std::uint8_t f1, std::uint8_t f2, std::string_view text) {
  Built b;
  std::string clean(text);
  for (char& c : clean) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  std::string_view rest = clean;
  std::size_t cut = rest.find('\x01');
  std::string_view freeTarget = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);

  std::string_view method = kMethods[(f1 & 0x0F) % std::size(kMethods)];
  b.head = method == "HEAD";
  std::string_view target = kTargets[(f1 >> 4) % std::size(kTargets)];
  std::string head = std::string(method) + " ";
  head += target.empty() ? (freeTarget.empty() ? std::string("/") : std::string(freeTarget))
                         : std::string(target);
  head += " HTTP/1.1\r\nHost: relay\r\n";
  while (!rest.empty()) {
    cut = rest.find('\x01');
    std::string_view line = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    // An empty line would end the head early; the harness decides where heads end.
    if (!line.empty() && !Framing(line)) head.append(line).append("\r\n");
  }
  if (f2 & 0x10) {
    head +=
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  }
  if (f2 & 0x20) {
    head += (f1 & 0x80) ? "Origin: http://OK.example\r\nAccess-Control-Request-Method: GET\r\n"
                        : "Origin: http://elsewhere.example\r\n";
  }
  if (f2 & 0x08) head += "Expect: 100-continue\r\n";
  std::string body;
  switch (f2 & 0x07) {
    case 1:
      head += "Content-Length: 0\r\n";
      break;
    case 2:
      head += "Content-Length: 11\r\n";
      body = "hello there";
      break;
    case 3:
      head += "Content-Length: 4194305\r\n";
      b.bodyOver = true;
      break;
    case 4:
      head += "Transfer-Encoding: chunked\r\n";
      body = "5\r\nhello\r\n0\r\n\r\n";
      break;
    case 5:
      head += "Transfer-Encoding: chunked\r\n";
      body = "400001\r\n";
      b.bodyOver = true;
      break;
    default:
      break;
  }
  // Padding to the bound: a header block of exactly 4096 bytes, or one byte more.
  const int pad = f2 >> 6;
  if (pad == 1 || pad == 2) {
    const std::size_t want = endpoint::kMaxHeaderBlock + (pad == 2 ? 1 : 0);
    const std::size_t fixed = head.size() + std::string_view("X-Pad: \r\n\r\n").size();
    if (fixed < want) head += "X-Pad: " + std::string(want - fixed, 'p') + "\r\n";
  }
  head += "\r\n";
  b.tooLarge = head.size() > endpoint::kMaxHeaderBlock;
  b.bytes = head + body;
  return b;
}

void RunBuilt(std::uint8_t mode, std::string_view data) {
  std::vector<Built> requests;
  for (std::size_t at = 0; at < data.size() && requests.size() < 8;) {
    std::size_t end = std::min(data.find('\0', at), data.size());
    std::string_view piece = data.substr(at, end - at);
    at = end + 1;
    if (piece.size() < 2) continue;
    requests.push_back(Build(static_cast<std::uint8_t>(piece[0]),
                             static_cast<std::uint8_t>(piece[1]), piece.substr(2)));
  }
  if (requests.empty()) return;
  std::string stream;
  std::vector<bool> bodiless;
  for (const Built& b : requests) {
    stream += b.bytes;
    bodiless.push_back(b.head);
  }

  Front& f = TheFront();
  std::string answer;
  bool done = false;
  asio::co_spawn(f.ioc, Exchange(f.where, stream, PickChunk(mode, stream.size()), answer),
                 [&](std::exception_ptr e) {
                   Check(!e, "client failed");
                   done = true;
                 });
  while (!done) f.ioc.run_one();
  f.ioc.poll();

  auto answers = ParseAnswers(answer, &bodiless);
  CheckEnds(answers);
  Check(answers.size() <= requests.size(), "more answers than requests");
  Check(!answers.empty(), "no answer at all");
  // Fewer answers than requests only when the last answer ended the connection.
  if (answers.size() < requests.size()) {
    Check(answers.back().close || answers.back().status == 101, "a request went unanswered");
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const int status = answers[i].status;
    const Built& b = requests[i];
    if (b.tooLarge) {
      Check(status == 431, "header block past the bound not refused with 431");
      continue;
    }
    Check(status != 431, "header block within the bound refused");
    if (status == 413) Check(b.bodyOver, "body within the bound refused");
    if (b.bodyOver && status != 400 && status != 413) {
      // A body past the bound is refused before it is read, unless the request is refused
      // for a fault in its head first.
      Check(false, "body past the bound not refused");
    }
    if (status == 413) Check(answers[i].close, "refusal keeps the connection");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (mode & 0x80) {
    RunBuilt(mode, rest);
  } else {
    RunRaw(mode, rest);
  }
  return 0;
}
