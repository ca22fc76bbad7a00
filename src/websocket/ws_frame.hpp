#pragma once

// The RFC 6455 frame layer of the server side, without any I/O: an incremental parser of the
// client's frames, which reassembles data messages and checks every rule whose breach ends
// the connection, and the header of the frames the server writes. Standard C++ only, so that
// the fuzz target can build it on its own.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace endpoint::ws {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Largest data message read, after reassembly; a larger one is refused with 1009.
inline constexpr std::size_t kMaxMessageSize = 1024 * 1024;
inline constexpr std::size_t kMaxControlPayload = 125;
// Longest frame header the server writes: 2 bytes and a 64-bit length (no mask).
inline constexpr std::size_t kMaxHeaderSize = 10;

inline constexpr std::uint16_t kCloseNoStatus = 1005;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kClosePolicyViolation = 1008;
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;

enum class EventKind {
  kNeedMore,  // every byte given was used; nothing complete yet
  kMessage,   // a whole data message (text or binary) is in `payload`
  kPing,      // `payload` holds the ping's payload
  kPong,
  kClose,  // an accepted close frame: `code` (1005 when it carried none) and `payload` = reason
  kFault,  // the client broke the protocol: close with `code`, `payload` names the fault
};

// `payload` points into the parser and stays valid until its next call.
struct Event {
  EventKind kind = EventKind::kNeedMore;
  std::uint16_t code = 0;
  std::string_view payload;
};

class FrameParser {
 public:
  explicit FrameParser(std::size_t max_message = kMaxMessageSize)
      : max_message_(static_cast<std::uint32_t>(std::min<std::size_t>(max_message, UINT32_MAX))) {}

  // Uses bytes from the front of `in` until an event is complete or `in` is used up, and adds
  // the number of bytes used to `*used`. After kFault the parser stays failed.
  Event Parse(std::string_view in, std::size_t* used);

  // Payload bytes still to come of the data frame under way; 0 between frames and inside a
  // control frame. A connection reads a long rest straight into the message (DirectSpace).
  std::uint64_t DataToCome() const {
    return state_ == State::kPayload && !IsControlOpcode(opcode_) ? remaining_ : 0;
  }
  // Room in the message buffer for the payload bytes to come, grown to take `arriving` more of
  // them (what the socket holds; at most the rest of the frame), so that the buffer grows only
  // as bytes arrive; empty when no data frame is under way. Lets large messages skip the
  // connection's small read buffer. Follow with Filled().
  std::span<char> DirectSpace(std::size_t arriving);
  // `n` bytes were written to the start of the last DirectSpace().
  Event Filled(std::size_t n);

  // Frees the message's memory once its kMessage event has been handled, so that a connection
  // keeps bytes only while a message is incomplete.
  void ReleaseMessage();

  // Bytes the parser holds on the heap: a connection counts them against the clients' bound.
  std::size_t HeldBytes() const;
  // Frees everything and reads nothing more (the connection is gone).
  void Discard();

 private:
  enum class State : std::uint8_t { kHeader, kPayload, kFailed };
  struct Free {
    void operator()(char* p) const noexcept { std::free(p); }
  };

  static bool IsControlOpcode(Opcode op) { return static_cast<std::uint8_t>(op) >= 0x8; }
  // Room in message_ for `n` more bytes.
  void Reserve(std::size_t n);

  Event Fault(std::uint16_t code, std::string_view reason);
  Event HeaderDone();
  Event FrameDone();
  void Unmask(char* p, std::size_t n);

  std::uint64_t remaining_ = 0;  // payload bytes still to come of the frame under way

  // A data message's reassembly buffer, grown as its bytes come (from malloc, so that growing a
  // large one may move its pages rather than copy them); a control frame's payload, or once
  // failed the fault's reason. Not inline arrays, so that a parser between frames costs a
  // connection little.
  std::unique_ptr<char, Free> message_;
  std::uint32_t message_len_ = 0;  // bytes of message_ in use
  std::uint32_t message_cap_ = 0;  // bytes of message_ allocated
  std::string control_;

  // The header under way: up to 2 + 8 (length) + 4 (mask) bytes.
  std::array<std::uint8_t, 14> hdr_{};
  std::array<std::uint8_t, 4> mask_{};
  std::uint8_t hdr_len_ = 0;
  std::uint8_t mask_phase_ = 0;  // payload bytes seen so far, modulo 4
  State state_ = State::kHeader;
  Opcode opcode_ = Opcode::kText;
  bool fin_ = false;
  bool in_message_ = false;     // a data frame without FIN was seen
  bool message_ready_ = false;  // the last event was kMessage; clear the buffer on the next call
  std::uint16_t fault_code_ = 0;
  // Beside the flags, where it fills the padding: every connection holds a parser.
  std::uint32_t max_message_;
};

// Writes the header of an unmasked server frame to `out` and returns its size.
std::size_t WriteFrameHeader(std::uint8_t* out, bool fin, Opcode opcode, std::uint64_t length);

// Whether a close frame from a client may carry `code`.
bool AcceptedCloseCode(std::uint16_t code);

// The error text of a read ended by a close frame: "websocket: close 1001 (going away): bye".
std::string CloseErrorText(std::uint16_t code, std::string_view reason);

}  // namespace endpoint::ws
