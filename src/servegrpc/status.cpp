/*
 * Builds the one-line text of a call's status from the name of its code and its description.
 */
#include "servegrpc/status.hpp"

#include <iterator>

#include "support/log_texts.hpp"

namespace servegrpc {

std::string FormatRpcError(const Status& status) {
  // Indexed by the code's wire number, so the order must follow StatusCode: 14 gives
  // "Unavailable".
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int code = static_cast<int>(status.error_code());
  std::string out = support::texts::kRpcErrorCode;
  // A cast can put any int into the enum; 17 becomes "Code(17)".
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) {
    out += kNames[code];
  } else {
    out += "Code(" + std::to_string(code) + ")";
  }
  out += support::texts::kRpcErrorDesc;
  out += status.error_message();
  return out;
}

}  // namespace servegrpc
