/*
 * Turns the bytes a client sends into messages, control events and faults, and builds frame
 * headers and close texts. Parse gathers a header over as many calls as it takes, HeaderDone
 * checks the size and sets up the frame, and payload bytes are unmasked into message_ or control_
 * until remaining_ is 0 and FrameDone picks the event. DirectSpace and Filled feed a data payload
 * past Parse but share its counters and mask phase, so both ways can alternate within one frame.
 * Control frames use their own buffer, so one may arrive between fragments.
 */
#include "websocket/ws_frame.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "support/utf8.hpp"

namespace endpoint::ws {

namespace utf8 = support::utf8;
namespace {

bool DefinedOpcode(std::uint8_t op) { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }

// Extended length bytes that follow the 7-bit length.
std::size_t ExtendedLengthSize(std::uint8_t len7) { return len7 == 126 ? 2 : len7 == 127 ? 8 : 0; }

}  // namespace

Event FrameParser::Fault(std::uint16_t code, std::string_view reason) {
  state_ = State::kFailed;
  fault_code_ = code;
  control_.assign(reason);  // the parser reads nothing more, so the control buffer is free
  return {EventKind::kFault, fault_code_, control_};
}

// Phase 3 and n = 10: one byte with mask_[3], eight as a word, one with mask_[0], and mask_phase_
// becomes 13 & 3 = 1, where the next piece of the payload goes on.
void FrameParser::Unmask(char* p, std::size_t n) {
  std::size_t phase = mask_phase_;
  mask_phase_ = static_cast<std::uint8_t>((mask_phase_ + n) & 3);
  std::size_t i = 0;
  for (; i < n && phase != 0; ++i, phase = (phase + 1) & 3) p[i] ^= static_cast<char>(mask_[phase]);
  // Phase 0 from here: eight bytes at a time.
  std::uint8_t m8[8];
  for (std::size_t k = 0; k < 8; ++k) m8[k] = mask_[k & 3];
  std::uint64_t m;
  std::memcpy(&m, m8, 8);
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Both words were loaded with memcpy, so the XOR pairs the same bytes on either byte order and
    // p needs no alignment.
    w ^= m;
    std::memcpy(p + i, &w, 8);
  }
  for (std::size_t k = 0; i < n; ++i, ++k) p[i] ^= static_cast<char>(mask_[k & 3]);
}

Event FrameParser::HeaderDone() {
  const std::uint8_t len7 = hdr_[1] & 0x7F;
  const std::size_t ext = ExtendedLengthSize(len7);
  std::uint64_t length = len7;
  if (ext) {
    length = 0;
    for (std::size_t k = 0; k < ext; ++k) length = (length << 8) | hdr_[2 + k];
  }
  std::memcpy(mask_.data(), &hdr_[2 + ext], 4);
  hdr_len_ = 0;
  // Written as a subtraction so that a huge 64-bit length cannot wrap a sum; message_len_ stays
  // within max_message_ because each earlier fragment passed this test.
  if (!IsControlOpcode(opcode_) && length > max_message_ - message_len_) {
    return Fault(kCloseMessageTooBig, "read limit exceeded");
  }
  remaining_ = length;
  mask_phase_ = 0;
  control_.clear();
  state_ = State::kPayload;
  // Without this an empty frame would wait in kPayload for a byte that is not its own.
  if (remaining_ == 0) return FrameDone();
  return {};
}

Event FrameParser::FrameDone() {
  // Set first, because Fault below overwrites it with kFailed.
  state_ = State::kHeader;
  switch (opcode_) {
    case Opcode::kPing:
      return {EventKind::kPing, 0, control_};
    case Opcode::kPong:
      return {EventKind::kPong, 0, control_};
    case Opcode::kClose: {
      if (control_.empty()) return {EventKind::kClose, kCloseNoStatus, {}};
      // A body is a 2-byte code and an optional reason; one byte is neither.
      if (control_.size() == 1) {
        return Fault(kCloseProtocolError, "close frame with a one-byte body");
      }
      // The casts keep a signed char from spreading its sign: 0x03 0xE8 gives 1000.
      const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(control_[0]) << 8) |
                                                   static_cast<std::uint8_t>(control_[1]));
      const std::string_view reason = std::string_view(control_).substr(2);
      if (!AcceptedCloseCode(code)) {
        return Fault(kCloseProtocolError, "invalid close code " + std::to_string(code));
      }
      if (!utf8::Valid(reason)) return Fault(kCloseProtocolError, "invalid UTF-8 in close reason");
      return {EventKind::kClose, code, reason};
    }
    default:
      break;
  }
  // Control frames returned above, so in_message_ follows data frames alone and a ping leaves a
  // fragmented message as it was.
  if (!fin_) {
    in_message_ = true;
    return {};
  }
  in_message_ = false;
  message_ready_ = true;
  return {EventKind::kMessage, 0, std::string_view(message_.get(), message_len_)};
}

Event FrameParser::Parse(std::string_view in, std::size_t* used) {
  if (state_ == State::kFailed) return {EventKind::kFault, fault_code_, control_};
  // The last message's view has expired by now; its bytes are dropped and the capacity is kept for
  // the next one.
  if (message_ready_) {
    message_ready_ = false;
    message_len_ = 0;
  }
  std::size_t i = 0;
  Event ev;
  while (i < in.size()) {
    if (state_ == State::kHeader) {
      if (hdr_len_ == 0) {
        const auto b0 = static_cast<std::uint8_t>(in[i++]);
        hdr_[hdr_len_++] = b0;
        fin_ = (b0 & 0x80) != 0;
        const std::uint8_t op = b0 & 0x0F;
        if (b0 & 0x70) {
          ev = Fault(kCloseProtocolError, "reserved bits set");
          break;
        }
        if (!DefinedOpcode(op)) {
          ev = Fault(kCloseProtocolError, "undefined opcode " + std::to_string(op));
          break;
        }
        opcode_ = static_cast<Opcode>(op);
        if (IsControlOpcode(opcode_)) {
          if (!fin_) {
            ev = Fault(kCloseProtocolError, "control frame not final");
            break;
          }
        } else if (opcode_ == Opcode::kContinuation) {
          if (!in_message_) {
            ev = Fault(kCloseProtocolError, "continuation frame without a message under way");
            break;
          }
        } else if (in_message_) {
          ev = Fault(kCloseProtocolError, "new data frame inside a fragmented message");
          break;
        }
        continue;
      }
      if (hdr_len_ == 1) {
        const auto b1 = static_cast<std::uint8_t>(in[i++]);
        hdr_[hdr_len_++] = b1;
        if (!(b1 & 0x80)) {
          ev = Fault(kCloseProtocolError, "frame not masked");
          break;
        }
        if (IsControlOpcode(opcode_) && (b1 & 0x7F) > kMaxControlPayload) {
          ev = Fault(kCloseProtocolError, "control frame longer than 125 bytes");
          break;
        }
        continue;
      }
      // 6, 8 or 14 bytes, the last filling hdr_ exactly; a header cut short stays in hdr_ until
      // the next call.
      const std::size_t need = 2 + ExtendedLengthSize(hdr_[1] & 0x7F) + 4;
      const std::size_t take = std::min(need - hdr_len_, in.size() - i);
      std::memcpy(&hdr_[hdr_len_], in.data() + i, take);
      hdr_len_ = static_cast<std::uint8_t>(hdr_len_ + take);
      i += take;
      if (hdr_len_ < need) break;
      ev = HeaderDone();
      if (ev.kind != EventKind::kNeedMore) break;
      continue;
    }
    // Payload.
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - i));
    char* dst;
    if (IsControlOpcode(opcode_)) {
      const std::size_t at = control_.size();
      control_.resize(at + take);
      dst = control_.data() + at;
    } else {
      Reserve(take);
      dst = message_.get() + message_len_;
      message_len_ += static_cast<std::uint32_t>(take);
    }
    std::memcpy(dst, in.data() + i, take);
    Unmask(dst, take);
    i += take;
    remaining_ -= take;
    if (remaining_ != 0) break;
    ev = FrameDone();
    if (ev.kind != EventKind::kNeedMore) break;
  }
  *used += i;
  return ev;
}

void FrameParser::Reserve(std::size_t n) {
  const std::size_t need = message_len_ + n;
  if (need <= message_cap_) return;
  // Half as much again, so that a message coming in small reads is not copied over and over;
  // never more than its frame announced.
  std::size_t cap = std::max<std::size_t>(need, message_cap_ + message_cap_ / 2);
  // With 1000 bytes held and full, 100 needed and 300 to come, 1500 is cut to 1300. It still
  // covers need, because n is at most remaining_.
  cap = static_cast<std::size_t>(std::min<std::uint64_t>(cap, message_len_ + remaining_));
  // On failure realloc leaves the old block alone and message_ still owns it; on success that
  // block is gone, so message_ must release it before reset or it would be freed twice.
  char* grown = static_cast<char*>(std::realloc(message_.get(), cap));
  if (!grown) throw std::bad_alloc();
  (void)message_.release();
  message_.reset(grown);
  message_cap_ = static_cast<std::uint32_t>(cap);
}

std::span<char> FrameParser::DirectSpace(std::size_t arriving) {
  const std::uint64_t to_come = DataToCome();
  if (to_come == 0 || arriving == 0) return {};
  Reserve(static_cast<std::size_t>(std::min<std::uint64_t>(to_come, arriving)));
  // May exceed `arriving` when capacity is left over, but stops at the end of the frame, so a read
  // cannot swallow the next header.
  const std::size_t room =
      static_cast<std::size_t>(std::min<std::uint64_t>(to_come, message_cap_ - message_len_));
  return {message_.get() + message_len_, room};
}

Event FrameParser::Filled(std::size_t n) {
  // Unmask first: message_len_ still marks where the new bytes start. `n` must not exceed the span
  // handed out.
  Unmask(message_.get() + message_len_, n);
  message_len_ += static_cast<std::uint32_t>(n);
  remaining_ -= n;
  if (remaining_ != 0) return {};
  return FrameDone();
}

// Leaves remaining_ and in_message_ as they are, so calling it halfway through a message would
// lose the fragments already held.
void FrameParser::ReleaseMessage() {
  message_ready_ = false;
  message_len_ = message_cap_ = 0;
  message_.reset();  // an idle connection keeps no message buffer
}

std::size_t FrameParser::HeldBytes() const {
  // A short control payload lives inside the string itself.
  const std::size_t control =
      control_.capacity() > std::string().capacity() ? control_.capacity() : 0;
  return message_cap_ + control;
}

void FrameParser::Discard() {
  ReleaseMessage();
  // clear() would keep the capacity; the swap gives it back.
  std::string().swap(control_);
  state_ = State::kFailed;
  fault_code_ = kCloseNoStatus;
}

// Picks the shortest length form and leaves the mask bit clear; `out` needs room for
// kMaxHeaderSize bytes. A length of 300 becomes 126, 0x01, 0x2C after the first byte.
std::size_t WriteFrameHeader(std::uint8_t* out, bool fin, Opcode opcode, std::uint64_t length) {
  out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(opcode));
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  for (int k = 0; k < 8; ++k) out[2 + k] = static_cast<std::uint8_t>(length >> (8 * (7 - k)));
  return 10;
}

// Leaves out 1005 and 1006, which stand for a missing code and a lost connection and do not belong
// on the wire.
bool AcceptedCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

std::string CloseErrorText(std::uint16_t code, std::string_view reason) {
  std::string_view name;
  switch (code) {
    case 1000:
      name = "normal";
      break;
    case 1001:
      name = "going away";
      break;
    case 1002:
      name = "protocol error";
      break;
    case 1003:
      name = "unsupported data";
      break;
    case 1005:
      name = "no status";
      break;
    case 1006:
      name = "abnormal closure";
      break;
    case 1007:
      name = "invalid payload data";
      break;
    case 1008:
      name = "policy violation";
      break;
    case 1009:
      name = "message too big";
      break;
    case 1010:
      name = "mandatory extension missing";
      break;
    case 1011:
      name = "internal server error";
      break;
    // A code without a name, such as 3000, gives "websocket: close 3000: bye".
    default:
      break;
  }
  std::string text = "websocket: close " + std::to_string(code);
  if (!name.empty()) {
    text += " (";
    text += name;
    text += ')';
  }
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

}  // namespace endpoint::ws
