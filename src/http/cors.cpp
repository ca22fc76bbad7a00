#include "http/cors.hpp"

#include <algorithm>

namespace endpoint {
namespace http = boost::beast::http;

namespace {

// Origins are ASCII (hosts in punycode), so ASCII folding is the whole of it.
std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<std::string> ParseTrustedOrigins(const char* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  std::string_view rest(value);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view entry = TrimBlanks(rest.substr(0, comma));
    if (!entry.empty()) out.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

void AddVary(http::fields& headers, std::string_view value) {
  auto it = headers.find(http::field::vary);
  if (it == headers.end() || it->value().empty()) {
    headers.set(http::field::vary, value);
    return;
  }
  std::string_view current = it->value();
  std::string_view rest = current;
  while (true) {
    size_t comma = rest.find(',');
    if (TrimBlanks(rest.substr(0, comma)) == value) return;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::string joined(current);
  joined += ", ";
  joined += value;
  headers.set(http::field::vary, joined);
}

CorsLayer::CorsLayer(std::vector<std::string> trustedOrigins) {
  for (auto& o : trustedOrigins) trustedOrigins_.push_back(LowerAscii(o));
}

bool CorsLayer::IsTrusted(std::string_view origin) const {
  return std::find(trustedOrigins_.begin(), trustedOrigins_.end(), origin) != trustedOrigins_.end();
}

bool CorsLayer::Apply(const http::request_header<>& req, http::response_header<>& answer) const {
  const std::string origin = LowerAscii(req[http::field::origin]);
  if (origin.empty()) {
    AddVary(answer, "Origin");
    return false;
  }
  const bool isOptions = req.method_string() == "OPTIONS";
  const std::string_view requestMethod = req[http::field::access_control_request_method];
  if (isOptions && requestMethod.empty()) {
    AddVary(answer, "Origin");
    return false;
  }
  const bool trusted = IsTrusted(origin);
  const std::string_view requestHeaders = req[http::field::access_control_request_headers];
  auto allowTrustedOrigin = [&] {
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
  return true;
}

}  // namespace endpoint
