#pragma once

// The gRPC layer of a reply, read without any I/O: what the HTTP/2 connection reports of the
// one stream (header blocks, DATA bytes, the stream's end) goes in, and once the stream has
// ended the call's status comes out, as a gRPC client reads it. The length-prefixed message is
// taken whole or refused from its prefix, so nothing past the limit is ever buffered.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "servegrpc/status.hpp"

namespace servegrpc::h2 {

// A reply message longer than this fails the call with RESOURCE_EXHAUSTED.
inline constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;

// The reply side of one stream. Its inputs only record what came; what it means is decided
// once the stream has ended (Finish).
class ReplyReader {
 public:
  // A header block of the stream begins, is read one field at a time, and ends.
  void BeginHeaders();
  void Header(std::string_view name, std::string_view value);
  void EndHeaders(bool end_stream);
  // DATA bytes of the stream, in any cut.
  void Data(const std::uint8_t* p, std::size_t n);
  // The stream has ended: `h2_error` is RST_STREAM's error code, 0 for a normal end.
  void Closed(std::uint32_t h2_error);
  // A fault of the caller's (the request refused before it went out): the call ends with it.
  void Fail(Status fault) { fault_ = std::move(fault); }

  bool closed() const { return stream_closed_; }
  std::uint32_t close_error() const { return close_error_; }
  bool faulted() const { return fault_.has_value(); }
  // The stream has ended or has a fault: nothing more of it matters.
  bool over() const { return stream_closed_ || fault_; }

  // The call's status once over().
  Status Finish() const;
  // The reply message's bytes (without its prefix); the message itself when Finish() is OK.
  std::string& message() { return message_; }

 private:
  Status FromGrpcStatus() const;
  Status FromHttpStatus() const;
  Status WrongContentType() const;
  // Takes the 5-byte prefix once whole: false with a fault when the message cannot be read.
  bool StartMessage();

  // Header blocks: the response's (after any 1xx) and then the trailers'.
  bool in_response_block_ = false;
  bool response_seen_ = false;  // final (non-1xx) response headers complete
  bool trailers_seen_ = false;
  bool trailers_only_ = false;  // the response headers ended the stream
  int http_status_ = 0;
  int block_status_ = 0;  // :status of the block being read
  std::string content_type_;
  std::optional<std::string> grpc_status_;
  std::string grpc_message_;

  // Length-prefixed messages in the DATA frames.
  std::array<unsigned char, 5> prefix_{};
  std::size_t prefix_have_ = 0;
  std::size_t body_left_ = 0;
  bool in_body_ = false;
  int messages_ = 0;
  std::string message_;

  // A fault found while reading; the call ends with it at once.
  std::optional<Status> fault_;

  bool stream_closed_ = false;
  std::uint32_t close_error_ = 0;
};

// The code a gRPC client gives a reply without "grpc-status", from its HTTP status.
StatusCode CodeFromHttpStatus(int http_status);

// The code a gRPC client gives a stream reset with this HTTP/2 error code.
StatusCode CodeFromResetError(std::uint32_t h2_error);

// "grpc-message" as sent: percent-encoded; a malformed escape is kept as it is.
std::string PercentDecode(std::string_view text);

}  // namespace servegrpc::h2
