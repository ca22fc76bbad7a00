/*
 * Turns the header fields and DATA bytes of one gRPC reply into a message and a status. Header
 * blocks leave behind the HTTP status, content type and gRPC status, while Data cuts the bytes
 * into prefix and body and sets a fault once a message is refused. Finish then weighs these in a
 * fixed order: fault, grpc-status, stream reset, HTTP status, content type.
 */
#include "servegrpc/grpc_reply.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "support/ascii.hpp"

namespace servegrpc::h2 {
namespace {

Status Error(StatusCode code, std::string text) { return Status(code, std::move(text)); }

// Takes the bare type or one followed by '+' or ';': "application/grpc+proto" passes,
// "application/grpc-web" does not. The size test comes first to keep the index in range.
bool IsGrpcContentType(std::string_view v) {
  constexpr std::string_view base = "application/grpc";
  if (v.substr(0, base.size()) != base) return false;
  return v.size() == base.size() || v[base.size()] == '+' || v[base.size()] == ';';
}

}  // namespace

// Blocks count as the response's until a final one has ended: after a 103 the 200 block is still
// the response, and the next is the trailers.
void ReplyReader::BeginHeaders() {
  in_response_block_ = !response_seen_;
  block_status_ = 0;
}

void ReplyReader::Header(std::string_view name, std::string_view value) {
  if (name == ":status") {
    // nghttp2 has checked that it is three digits.
    block_status_ = std::stoi(std::string(value));
    if (block_status_ >= 200) http_status_ = block_status_;
    return;
  }
  // Relies on :status coming before the other fields, as HTTP/2 demands.
  if (in_response_block_ && block_status_ >= 100 && block_status_ < 200) return;
  if (in_response_block_ && name == "content-type") {
    content_type_.assign(value);
  } else if (name == "grpc-status") {
    // Taken from either kind of block, since a reply without a body carries it in its response
    // headers.
    grpc_status_.emplace(value);
  } else if (name == "grpc-message") {
    grpc_message_.assign(value);
  }
}

void ReplyReader::EndHeaders(bool end_stream) {
  if (in_response_block_) {
    if (block_status_ >= 200) {
      response_seen_ = true;
      trailers_only_ = end_stream;
    }
  } else {
    trailers_seen_ = true;
  }
  in_response_block_ = false;
}

void ReplyReader::Closed(std::uint32_t h2_error) {
  stream_closed_ = true;
  close_error_ = h2_error;
}

void ReplyReader::Data(const std::uint8_t* p, std::size_t n) {
  // The body of an answer that is not gRPC's is no message; it is not kept.
  if (http_status_ != 200 || !IsGrpcContentType(content_type_)) return;
  // Progress is kept in members between calls, as a cut may fall anywhere. Given 3 bytes and then
  // 7, the second call takes 2 to fill the prefix and, if that says length 5, the other 5 as the
  // body.
  while (n > 0 && !fault_) {
    if (!in_body_) {
      const std::size_t take = std::min(n, prefix_.size() - prefix_have_);
      std::memcpy(prefix_.data() + prefix_have_, p, take);
      prefix_have_ += take;
      p += take;
      n -= take;
      if (prefix_have_ < prefix_.size() || !StartMessage()) return;
    }
    const std::size_t take = std::min(n, body_left_);
    message_.append(reinterpret_cast<const char*>(p), take);
    p += take;
    n -= take;
    body_left_ -= take;
    // A message of length 0 ends here too, in the same pass that completed its prefix.
    if (body_left_ == 0) in_body_ = false;
  }
}

bool ReplyReader::StartMessage() {
  // Cleared at once, so a count left over in Finish means a prefix cut short.
  prefix_have_ = 0;
  // Big-endian after the flag byte: 0, 0, 1, 44 gives 256 + 44 = 300.
  const std::size_t length = (std::size_t{prefix_[1]} << 24) | (std::size_t{prefix_[2]} << 16) |
                             (std::size_t{prefix_[3]} << 8) | prefix_[4];
  if (++messages_ > 1) {
    fault_ = Error(StatusCode::INTERNAL,
                   "cardinality violation: the backend sent more than one reply message");
    return false;
  }
  if (prefix_[0] != 0) {
    // We asked for no encoding, so a compressed message cannot be read.
    fault_ = Error(StatusCode::INTERNAL,
                   "grpc: compressed reply message received, but no compression was asked");
    return false;
  }
  if (length > kMaxReplyBytes) {
    // Refused from its prefix: nothing past the limit is ever buffered.
    fault_ = Error(StatusCode::RESOURCE_EXHAUSTED, "grpc: received message larger than max (" +
                                                       std::to_string(length) + " vs. " +
                                                       std::to_string(kMaxReplyBytes) + ")");
    return false;
  }
  message_.reserve(length);
  body_left_ = length;
  in_body_ = true;
  return true;
}

Status ReplyReader::Finish() const {
  if (fault_) return *fault_;
  const bool have_status = trailers_seen_ || trailers_only_;
  // Comes before the reset check, so trailers followed by RST_STREAM still give the backend's own
  // status.
  if (have_status && grpc_status_) return FromGrpcStatus();
  if (close_error_ != 0) {
    return Error(
        CodeFromResetError(close_error_),
        "stream reset with HTTP/2 error code " + std::string(nghttp2_http2_strerror(close_error_)));
  }
  if (response_seen_ && http_status_ != 200) return FromHttpStatus();
  if (response_seen_ && !IsGrpcContentType(content_type_)) return WrongContentType();
  return Error(StatusCode::INTERNAL, "server closed the stream without sending trailers");
}

Status ReplyReader::FromGrpcStatus() const {
  // The HTTP status outranks grpc-status: a 503 carrying grpc-status 0 fails as UNAVAILABLE.
  if (http_status_ != 200) return FromHttpStatus();
  if (!IsGrpcContentType(content_type_)) return WrongContentType();
  const std::string& s = *grpc_status_;
  // Nine digits at most keep std::stoi below within int's range.
  bool digits = !s.empty() && s.size() <= 9;
  for (char c : s) digits = digits && c >= '0' && c <= '9';
  if (!digits) return Error(StatusCode::INTERNAL, "malformed grpc-status \"" + s + "\"");
  Status status(static_cast<StatusCode>(std::stoi(s)), PercentDecode(grpc_message_));
  // An error status needs no message, so the checks below apply to OK alone.
  if (!status.ok()) return status;
  if (prefix_have_ != 0 || in_body_) {
    return Error(StatusCode::INTERNAL, "the reply ended inside a message");
  }
  if (messages_ == 0) {
    return Error(StatusCode::INTERNAL, "the call ended with status OK but without a reply message");
  }
  return status;
}

Status ReplyReader::FromHttpStatus() const {
  return Error(
      CodeFromHttpStatus(http_status_),
      "unexpected HTTP status code received from the backend: " + std::to_string(http_status_));
}

Status ReplyReader::WrongContentType() const {
  return Error(StatusCode::INTERNAL,
               "unexpected content-type \"" + content_type_ + "\" in the backend's reply");
}

StatusCode CodeFromHttpStatus(int http_status) {
  switch (http_status) {
    case 400:
      return StatusCode::INTERNAL;
    case 401:
      return StatusCode::UNAUTHENTICATED;
    case 403:
      return StatusCode::PERMISSION_DENIED;
    case 404:
      return StatusCode::UNIMPLEMENTED;
    case 429:
    case 502:
    case 503:
    case 504:
      return StatusCode::UNAVAILABLE;
    default:
      return StatusCode::UNKNOWN;
  }
}

StatusCode CodeFromResetError(std::uint32_t h2_error) {
  switch (h2_error) {
    case NGHTTP2_REFUSED_STREAM:
      return StatusCode::UNAVAILABLE;
    case NGHTTP2_CANCEL:
      return StatusCode::CANCELLED;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return StatusCode::RESOURCE_EXHAUSTED;
    case NGHTTP2_INADEQUATE_SECURITY:
      return StatusCode::PERMISSION_DENIED;
    default:
      return StatusCode::INTERNAL;
  }
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two characters after it is copied as it stands: "a%20b%4" becomes "a b%4".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = support::ascii::HexDigit(text[i + 1]),
                lo = support::ascii::HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace servegrpc::h2
