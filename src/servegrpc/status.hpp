#pragma once

// The outcome of a backend call: a gRPC status code and its description. The relay's own
// type, so that nothing outside the backend link needs a gRPC library.

#include <string>
#include <utility>

namespace servegrpc {

// The codes of the gRPC protocol, by their wire numbers.
enum class StatusCode : int {
  OK = 0,
  CANCELLED = 1,
  UNKNOWN = 2,
  INVALID_ARGUMENT = 3,
  DEADLINE_EXCEEDED = 4,
  NOT_FOUND = 5,
  ALREADY_EXISTS = 6,
  PERMISSION_DENIED = 7,
  RESOURCE_EXHAUSTED = 8,
  FAILED_PRECONDITION = 9,
  ABORTED = 10,
  OUT_OF_RANGE = 11,
  UNIMPLEMENTED = 12,
  INTERNAL = 13,
  UNAVAILABLE = 14,
  DATA_LOSS = 15,
  UNAUTHENTICATED = 16,
};

class Status {
 public:
  Status() = default;
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

  static const Status OK;

  bool ok() const { return code_ == StatusCode::OK; }
  StatusCode error_code() const { return code_; }
  const std::string& error_message() const { return message_; }

 private:
  StatusCode code_ = StatusCode::OK;
  std::string message_;
};

inline const Status Status::OK{};

// "rpc error: code = <Name> desc = <description>", with the code names callers have always
// seen ("Canceled", "ResourceExhausted", ...; "Code(N)" for a number outside the table).
std::string FormatRpcError(const Status& status);

}  // namespace servegrpc
