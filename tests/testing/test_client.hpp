#pragma once

// A raw loopback client for end-to-end tests: exact bytes out, HTTP answers and WebSocket
// frames parsed back in. Every read gives up after a few seconds, so no test can hang.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frames.hpp"

namespace endpoint_test {

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  // The value of the first header named `name` (any case), or "" when absent.
  std::string Get(std::string_view name) const;
  size_t Count(std::string_view name) const;
};

using Frame = wire_test::Frame;

inline constexpr uint8_t kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;

class RawClient {
 public:
  // `receive_buffer` (bytes, when set) shrinks the socket's receive buffer, for a client that
  // stops reading and should fill up soon.
  explicit RawClient(unsigned short port, int receive_buffer = 0);
  // To another loopback address than 127.0.0.1 ("127.0.0.2"), for relays sharing one port.
  RawClient(const std::string& ipv4, unsigned short port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void Send(std::string_view bytes);
  // Half-closes the sending side, as a client that is done.
  void ShutdownSend();
  // Ends the connection without a close frame: an orderly TCP end, or a reset.
  void Close();
  void Abort();

  // One HTTP answer; `head` for the answer to a HEAD (headers only).
  std::optional<HttpAnswer> ReadAnswer(bool head = false);

  // Client frames are masked unless `mask` is false.
  void SendFrame(uint8_t opcode, std::string_view payload, bool fin = true, bool mask = true);
  // The next frame from the server; nothing at the end of the stream or on a time-out.
  std::optional<Frame> ReadFrame();
  // The next text message, answering nothing; skips nothing either.
  std::optional<std::string> ReadText();
  // True when the server ended the connection with no further byte.
  bool EndsWithoutMoreBytes();

 private:
  void Open(unsigned int address, unsigned short port, int receive_buffer);
  bool Fill();  // reads more; false at the end of the stream, on error or time-out
  bool Need(size_t n);

  int fd_ = -1;
  std::string in_;
};

// The bytes of one client frame; masked unless `mask` is false.
std::string ClientFrame(uint8_t opcode, std::string_view payload, bool fin = true,
                        bool mask = true);

// The request of a valid handshake on `path`, with extra header lines ("Name: value\r\n").
std::string UpgradeRequest(std::string_view path, std::string_view extra = "");

}  // namespace endpoint_test
