/*
 * Adds the CORS headers to an answer and completes preflight requests itself. The trusted origins
 * are parsed from a comma-separated list and lowercased once, and each request's Origin is
 * lowercased before the comparison. Whatever the outcome, the Vary header names the request
 * headers the answer depended on, so that caches keep the variants apart.
 */
#include "http/cors.hpp"

#include <algorithm>

#include "support/ascii.hpp"

namespace endpoint {
namespace http = boost::beast::http;
namespace ascii = support::ascii;

std::vector<std::string> ParseTrustedOrigins(const char* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  ascii::AnyListItem(value, [&out](std::string_view entry) {
    if (!entry.empty()) out.emplace_back(entry);
    // False for every entry, so that the walk goes on to the end of the list.
    return false;
  });
  return out;
}

void AddVary(http::fields& headers, std::string_view value) {
  auto it = headers.find(http::field::vary);
  if (it == headers.end() || it->value().empty()) {
    headers.set(http::field::vary, value);
    return;
  }
  std::string_view current = it->value();
  // An item already listed is not added twice; otherwise "Accept" and "Origin" become "Accept,
  // Origin".
  if (ascii::AnyListItem(current, [value](std::string_view item) { return item == value; })) {
    return;
  }
  std::string joined(current);
  joined += ", ";
  joined += value;
  headers.set(http::field::vary, joined);
}

CorsLayer::CorsLayer(std::vector<std::string> trustedOrigins) {
  for (auto& o : trustedOrigins) trusted_origins_.push_back(ascii::Lower(o));
}

// Expects `origin` in lower case, as the stored list is; the match is on the whole text, scheme
// and port included.
bool CorsLayer::IsTrusted(std::string_view origin) const {
  return std::find(trusted_origins_.begin(), trusted_origins_.end(), origin) !=
         trusted_origins_.end();
}

bool CorsLayer::Apply(const http::request_header<>& req, http::response_header<>& answer) const {
  const std::string origin = ascii::Lower(req[http::field::origin]);
  if (origin.empty()) {
    AddVary(answer, "Origin");
    return false;
  }
  const bool isOptions = req.method_string() == "OPTIONS";
  const std::string_view requestMethod = req[http::field::access_control_request_method];
  // An OPTIONS request that names no method is not a preflight and goes on to the normal handling.
  if (isOptions && requestMethod.empty()) {
    AddVary(answer, "Origin");
    return false;
  }
  const bool trusted = IsTrusted(origin);
  const std::string_view requestHeaders = req[http::field::access_control_request_headers];
  auto allowTrustedOrigin = [&] {
    // An untrusted origin gets no error, only an answer without these two headers, which makes the
    // browser withhold it from the page.
    if (trusted) {
      answer.set(http::field::access_control_allow_origin, origin);
      answer.set(http::field::access_control_allow_credentials, "true");
    }
  };
  if (!isOptions) {
    AddVary(answer, "Origin");
    allowTrustedOrigin();
    if (!requestHeaders.empty()) {
      answer.set(http::field::access_control_allow_headers, requestHeaders);
    }
    return false;
  }
  AddVary(answer, "Access-Control-Request-Method");
  AddVary(answer, "Access-Control-Request-Headers");
  AddVary(answer, "Origin");
  allowTrustedOrigin();
  answer.set(http::field::access_control_allow_methods, kCorsAllowMethods);
  if (!requestHeaders.empty()) {
    answer.set(http::field::access_control_allow_headers, requestHeaders);
  }
  answer.result(http::status::no_content);
  // True means the answer is complete with status 204; every false return leaves the request still
  // to be handled.
  return true;
}

}  // namespace endpoint
