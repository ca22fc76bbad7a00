#pragma once

// The CORS layer that runs ahead of routing for every request with a known method: Vary
// upkeep, credentials for trusted origins only, and preflights answered here with 204.

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace endpoint {

// The methods announced to preflights.
inline constexpr std::string_view kCorsAllowMethods = "GET,POST,HEAD,PUT,DELETE,PATCH";

// `trustedOrigins` as TRUSTED_ORIGINS gives it: comma-separated, blanks around entries
// ignored, empty entries dropped; unset or empty means none.
std::vector<std::string> ParseTrustedOrigins(const char* value);

// Adds `value` to "Vary" unless it is already one of its entries.
void AddVary(boost::beast::http::fields& headers, std::string_view value);

class CorsLayer {
 public:
  explicit CorsLayer(std::vector<std::string> trustedOrigins);

  // Adds the layer's headers to `answer`. Returns true for a preflight, which the layer answers
  // itself: `answer` is then complete (204, no body) and the request goes no further.
  bool Apply(const boost::beast::http::request_header<>& req,
             boost::beast::http::response_header<>& answer) const;

  // `origin` is already lower-cased.
  bool IsTrusted(std::string_view origin) const;

 private:
  std::vector<std::string> trusted_origins_;  // lower-cased
};

}  // namespace endpoint
