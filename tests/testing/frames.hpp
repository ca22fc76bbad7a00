#pragma once

// The tests' one frame builder and reader: frames as a client sends them (masked) or as a
// server sends them (unmasked), and whole frames taken back from the front of a byte stream.

#include <array>
#include <cstdint>
#include <optional>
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
inline std::string ClosePayload(std::uint16_t code, std::string_view reason = {}) {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xFF);
  p += reason;
  return p;
}
inline std::string CloseFrame(std::uint16_t code, std::string_view reason = {}) {
  return Control(0x8, ClosePayload(code, reason));
}
// A frame as the server writes it: unmasked.
inline std::string ServerFrameBytes(std::uint8_t opcode, std::string_view payload,
                                    bool fin = true) {
  return ClientFrame{.fin = fin, .opcode = opcode, .payload = std::string(payload), .masked = false}
      .Bytes();
}

struct Frame {
  bool fin = true;
  std::uint8_t opcode = 0;
  std::string payload;  // unmasked
  bool masked = false;
  std::uint8_t rsv = 0;  // the three reserved bits
};

// Bytes the frame at the front of `in` takes in all, as far as its first bytes tell: the
// header's size until the header is there, then header and payload.
inline std::size_t FrameBytesNeeded(std::string_view in) {
  if (in.size() < 2) return 2;
  const auto b1 = static_cast<std::uint8_t>(in[1]);
  const std::size_t len7 = b1 & 0x7F;
  const std::size_t header = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (b1 & 0x80 ? 4 : 0);
  if (in.size() < header) return header;
  std::uint64_t length = len7;
  if (len7 >= 126) {
    length = 0;
    for (std::size_t k = 2; k < (len7 == 126 ? 4u : 10u); ++k) {
      length = (length << 8) | static_cast<std::uint8_t>(in[k]);
    }
  }
  return header + static_cast<std::size_t>(length);
}

// Takes one whole frame from the front of `in`, or nothing while it is incomplete.
inline std::optional<Frame> TakeFrame(std::string& in) {
  const std::size_t need = FrameBytesNeeded(in);
  // With the header there, `need` is the whole frame.
  if (in.size() < need) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(in[0]), b1 = static_cast<std::uint8_t>(in[1]);
  Frame f{(b0 & 0x80) != 0,
          static_cast<std::uint8_t>(b0 & 0x0F),
          {},
          (b1 & 0x80) != 0,
          static_cast<std::uint8_t>((b0 >> 4) & 0x7)};
  const std::size_t len7 = b1 & 0x7F;
  const std::size_t mask_at = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
  const std::size_t payload_at = mask_at + (f.masked ? 4 : 0);
  f.payload = in.substr(payload_at, need - payload_at);
  if (f.masked) {
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= in[mask_at + i % 4];
  }
  in.erase(0, need);
  return f;
}

}  // namespace wire_test
