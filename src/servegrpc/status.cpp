#include "servegrpc/status.hpp"

#include <iterator>

namespace servegrpc {

std::string FormatRpcError(const Status& status) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int code = static_cast<int>(status.error_code());
  std::string out = "rpc error: code = ";
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) {
    out += kNames[code];
  } else {
    out += "Code(" + std::to_string(code) + ")";
  }
  out += " desc = ";
  out += status.error_message();
  return out;
}

}  // namespace servegrpc
