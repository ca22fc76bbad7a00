#include "auth/token_check.hpp"

#include <jwt.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "support/ascii.hpp"

namespace auth {
namespace {

struct JwtFree {
  void operator()(jwt_t* j) const { jwt_free(j); }
};
using Jwt = std::unique_ptr<jwt_t, JwtFree>;

// a + b, with a sum past the largest long read as the largest: a claim such as "exp" = 2^63-1
// means "never", and the leeway must not wrap it round into the past.
long SaturatingAdd(long a, long b) {
  long sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<long>::max() : std::numeric_limits<long>::min();
}

}  // namespace

SecretSetting LoadSecret(const char* secret, const char* secretFile) {
  SecretSetting out;
  if (!secret && !secretFile) return out;
  if (secret && secretFile) {
    out.error = "set only one of AUTH_HS256_SECRET and AUTH_HS256_SECRET_FILE";
    return out;
  }
  const char* name = secret ? "AUTH_HS256_SECRET" : "AUTH_HS256_SECRET_FILE";
  std::string value;
  if (secret) {
    value = secret;
  } else {
    std::ifstream file(secretFile, std::ios::binary);
    if (!file) {
      out.error = std::string(name) + ": cannot read " + secretFile + ": " + std::strerror(errno);
      return out;
    }
    std::ostringstream content;
    content << file.rdbuf();
    value = content.str();
    // A file written with echo or an editor ends in a line end that is not part of the secret.
    if (!value.empty() && value.back() == '\n') value.pop_back();
    if (!value.empty() && value.back() == '\r') value.pop_back();
  }
  if (value.size() < kMinSecretBytes) {
    out.error = std::string(name) + ": the secret must be at least " +
                std::to_string(kMinSecretBytes) + " bytes long, it has " +
                std::to_string(value.size());
    return out;
  }
  out.secret = std::move(value);
  return out;
}

std::string FindToken(std::string_view authorization, std::string_view target) {
  constexpr std::string_view kScheme = "bearer";
  if (authorization.size() > kScheme.size() && (authorization[kScheme.size()] == ' ')) {
    if (support::ascii::StartsWithLower(authorization, kScheme)) {
      std::string_view token = authorization.substr(kScheme.size());
      while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
      while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
      if (!token.empty()) return std::string(token);
    }
  }
  auto url = boost::urls::parse_uri_reference(target);
  if (!url) return {};
  auto params = url->params();
  auto it = params.find("token");
  if (it == params.end()) return {};
  return (*it).value;
}

std::optional<std::string> TokenCheck::Refuse(std::string_view token, std::string_view userID,
                                              std::time_t now) const {
  if (token.empty()) return "missing token";
  const std::string text(token);
  // Read once without the key for the header alone, so that a token of another algorithm, "none"
  // above all, is refused for what it is before any signature check.
  jwt_t* raw = nullptr;
  if (jwt_decode(&raw, text.c_str(), nullptr, 0) != 0 || !raw) return "malformed token";
  Jwt unverified(raw);
  // Read without a key, libjwt reports every token as "none"; the header says what it claims.
  const char* alg = jwt_get_header(unverified.get(), "alg");
  if (!alg || std::string_view(alg) != "HS256") return "token algorithm must be HS256";
  unverified.reset();

  raw = nullptr;
  if (jwt_decode(&raw, text.c_str(), reinterpret_cast<const unsigned char*>(secret_.data()),
                 static_cast<int>(secret_.size())) != 0 ||
      !raw) {
    return "token signature does not verify";
  }
  Jwt jwt(raw);
  if (jwt_get_alg(jwt.get()) != JWT_ALG_HS256) return "token algorithm must be HS256";

  const char* sub = jwt_get_grant(jwt.get(), "sub");
  if (!sub) return "token has no subject";
  if (std::string_view(sub) != userID) return "token subject is not the user ID";

  errno = 0;
  const long exp = jwt_get_grant_int(jwt.get(), "exp");
  // libjwt reads an "exp" that is not an integer (a string, a fraction) as 0.
  if (errno == ENOENT || exp == 0) return "token has no expiry";
  const long leeway = static_cast<long>(kLeeway.count());
  if (static_cast<long>(now) >= SaturatingAdd(exp, leeway)) return "token expired";
  errno = 0;
  const long nbf = jwt_get_grant_int(jwt.get(), "nbf");
  if (errno != ENOENT && SaturatingAdd(static_cast<long>(now), leeway) < nbf) {
    return "token not yet valid";
  }
  return std::nullopt;
}

std::string MintToken(const std::string& secret, const std::string& sub, std::time_t exp) {
  jwt_t* raw = nullptr;
  if (jwt_new(&raw) != 0) return {};
  Jwt jwt(raw);
  jwt_add_grant(jwt.get(), "sub", sub.c_str());
  jwt_add_grant_int(jwt.get(), "exp", static_cast<long>(exp));
  jwt_add_grant_int(jwt.get(), "iat", static_cast<long>(std::time(nullptr)));
  jwt_set_alg(jwt.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(secret.data()),
              static_cast<int>(secret.size()));
  char* encoded = jwt_encode_str(jwt.get());
  if (!encoded) return {};
  std::string out(encoded);
  std::free(encoded);
  return out;
}

}  // namespace auth
