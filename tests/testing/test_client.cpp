/*
 * Plays the client's half of HTTP and WebSocket over one blocking socket. Received bytes gather in
 * a single buffer; the parsers take a whole answer or frame off its front and read from the socket
 * only when it holds too little, so bytes that arrive early wait for the next call. Reads must
 * therefore follow the order on the wire, the handshake's answer before any frame. A failed
 * connect leaves the descriptor at -1, and sending then does nothing.
 */
#include "test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace endpoint_test {
namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 127 may have.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

std::string HttpAnswer::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualNoCase(k, name)) return v;
  }
  return "";
}

size_t HttpAnswer::Count(std::string_view name) const {
  size_t n = 0;
  for (const auto& h : headers) n += EqualNoCase(h.first, name);
  return n;
}

RawClient::RawClient(unsigned short port, int receive_buffer) {
  Open(htonl(INADDR_LOOPBACK), port, receive_buffer);
}

RawClient::RawClient(const std::string& ipv4, unsigned short port) {
  in_addr address{};
  if (::inet_pton(AF_INET, ipv4.c_str(), &address) == 1) Open(address.s_addr, port, 0);
}

// `address` is in network byte order, `port` in host order. Options are set before connecting, so
// they already hold during the handshake.
void RawClient::Open(unsigned int address, unsigned short port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The window scale is settled in the TCP handshake, so a small buffer has to be in place by
  // then.
  if (receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  // Five seconds without progress make a blocked call fail with EAGAIN, which Fill reports like
  // the end of the stream.
  timeval tv{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = address;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawClient::Send(std::string_view bytes) {
  // The kernel may take only part of the bytes, so the rest is sent in further rounds. An error
  // ends the loop silently; MSG_NOSIGNAL keeps a closed peer from killing the test with SIGPIPE.
  while (!bytes.empty() && fd_ >= 0) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void RawClient::ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

void RawClient::Close() {
  ::close(fd_);
  fd_ = -1;
}

void RawClient::Abort() {
  // Lingering for zero seconds makes close drop unsent data and send a reset.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

bool RawClient::Fill() {
  if (fd_ < 0) return false;
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

bool RawClient::Need(size_t n) {
  while (in_.size() < n) {
    if (!Fill()) return false;
  }
  return true;
}

std::optional<HttpAnswer> RawClient::ReadAnswer(bool head) {
  size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  // Keeps the last header's line end, so the loop below finds one for every line. For "HTTP/1.1
  // 200 OK\r\nA: b\r\n\r\n", `end` is 21: the block takes 23 bytes, and 25 leave the buffer with
  // the blank line.
  std::string block = in_.substr(0, end + 2);
  in_.erase(0, end + 4);
  HttpAnswer answer;
  size_t lineEnd = block.find("\r\n");
  std::string statusLine = block.substr(0, lineEnd);
  if (statusLine.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
  answer.status = std::stoi(statusLine.substr(9, 3));
  size_t at = lineEnd + 2;
  while (at < block.size()) {
    size_t next = block.find("\r\n", at);
    std::string line = block.substr(at, next - at);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.headers.emplace_back(line.substr(0, colon), value);
    at = next + 2;
  }
  // These answers carry no body whatever length they announce; waiting for one would run into the
  // time-out.
  const bool noBody = head || answer.status == 101 || answer.status == 204 ||
                      answer.status == 304 || answer.status / 100 == 1;
  if (!noBody) {
    size_t length =
        std::stoul(answer.Get("Content-Length").empty() ? "0" : answer.Get("Content-Length"));
    if (!Need(length)) return std::nullopt;
    answer.body = in_.substr(0, length);
    in_.erase(0, length);
  }
  return answer;
}

void RawClient::SendFrame(uint8_t opcode, std::string_view payload, bool fin, bool mask) {
  Send(ClientFrame(opcode, payload, fin, mask));
}

std::string ClientFrame(uint8_t opcode, std::string_view payload, bool fin, bool mask) {
  // One generator a thread: tests send from several client threads at once.
  thread_local std::mt19937 random(12345);
  wire_test::ClientFrame f{.fin = fin, .opcode = opcode, .payload = std::string(payload)};
  f.masked = mask;
  for (auto& k : f.mask) k = static_cast<std::uint8_t>(random());
  return f.Bytes();
}

std::optional<Frame> RawClient::ReadFrame() {
  std::optional<Frame> f;
  while (!(f = wire_test::TakeFrame(in_))) {
    if (!Fill()) return std::nullopt;
  }
  // Frames from a server are never masked; a mask here would be a fault the test shows.
  if (f->masked) return std::nullopt;
  return f;
}

// Joins fragments until one is final: "hel" and then a final continuation "lo" give "hello". Any
// other frame, a ping in between included, is consumed and ends the call with nothing.
std::optional<std::string> RawClient::ReadText() {
  std::string message;
  while (true) {
    auto f = ReadFrame();
    if (!f) return std::nullopt;
    if (f->opcode != kText && f->opcode != 0) return std::nullopt;
    message += f->payload;
    if (f->fin) return message;
  }
}

bool RawClient::EndsWithoutMoreBytes() {
  // Bytes received earlier but not yet parsed count as further bytes too.
  if (!in_.empty()) return false;
  char c;
  while (true) {
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0: orderly end; ECONNRESET: ended too. A time-out (EAGAIN) is not an end.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
}

std::string UpgradeRequest(std::string_view path, std::string_view extra) {
  std::string r = "GET ";
  r += path;
  r += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // Extra lines go in ahead of the blank line that ends the request, so each must bring its own
  // line end.
  r += extra;
  r += "\r\n";
  return r;
}

}  // namespace endpoint_test
