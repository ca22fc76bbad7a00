#pragma once

// Builds frames as a client sends them (masked), for the frame and connection tests.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace wire_test {

struct ClientFrame {
  bool fin = true;
  std::uint8_t opcode = 0x1;
  std::string payload;
  bool masked = true;
  std::uint8_t rsv = 0;  // the three reserved bits, 0 to 7
  std::array<std::uint8_t, 4> mask = {0x37, 0xFA, 0x21, 0x3D};
  // Length written to the header when it must not match the payload (limit tests).
  std::uint64_t length_override = UINT64_MAX;

  std::string Bytes() const {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode);
    const std::uint64_t len = length_override != UINT64_MAX ? length_override : payload.size();
    const char m = masked ? '\x80' : 0;
    if (len < 126) {
      out += static_cast<char>(m | static_cast<char>(len));
    } else if (len <= 0xFFFF) {
      out += static_cast<char>(m | 126);
      out += static_cast<char>(len >> 8);
      out += static_cast<char>(len);
    } else {
      out += static_cast<char>(m | 127);
      for (int k = 7; k >= 0; --k) out += static_cast<char>(len >> (8 * k));
    }
    if (masked) out.append(reinterpret_cast<const char*>(mask.data()), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      out += static_cast<char>(payload[i] ^ (masked ? mask[i % 4] : 0));
    }
    return out;
  }
};

inline std::string Text(std::string_view payload, bool fin = true) {
  return ClientFrame{.fin = fin, .opcode = 0x1, .payload = std::string(payload)}.Bytes();
}
inline std::string Binary(std::string_view payload, bool fin = true) {
  return ClientFrame{.fin = fin, .opcode = 0x2, .payload = std::string(payload)}.Bytes();
}
inline std::string Continuation(std::string_view payload, bool fin = true) {
  return ClientFrame{.fin = fin, .opcode = 0x0, .payload = std::string(payload)}.Bytes();
}
inline std::string Control(std::uint8_t opcode, std::string_view payload) {
  return ClientFrame{.opcode = opcode, .payload = std::string(payload)}.Bytes();
}
inline std::string CloseFrame(std::uint16_t code, std::string_view reason = {}) {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xFF);
  p += reason;
  return Control(0x8, p);
}

}  // namespace wire_test
