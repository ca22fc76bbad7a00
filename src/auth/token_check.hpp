#pragma once

// Signed identities: when a secret is set, a WebSocket upgrade must carry an HS256 JSON Web
// Token whose "sub" is the route's user ID and whose "exp" has not passed. The tokens are read
// and signed by libjwt; this unit only picks the token from the request and checks the claims.
// The secret is never written anywhere.

#include <chrono>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace auth {

// A token whose "exp" (or "nbf") is this close to now is still taken, for clocks that differ.
inline constexpr std::chrono::seconds kLeeway{30};
// HS256 keys shorter than the hash are refused (RFC 7518, 3.2).
inline constexpr std::size_t kMinSecretBytes = 32;

struct SecretSetting {
  std::optional<std::string> secret;  // nothing: signed identities are off
  std::string error;                  // a bad value, to be reported at start; never the secret
};

// Reads the secret from the values of AUTH_HS256_SECRET and AUTH_HS256_SECRET_FILE (null when
// unset). The file's content is the secret, less one line end at its end. Setting both, an
// empty secret, an unreadable file or a secret shorter than kMinSecretBytes is an error.
SecretSetting LoadSecret(const char* secret, const char* secretFile);

// The token of an upgrade request: from an "Authorization: Bearer" header, else from the first
// "token" parameter of the target's query (percent-decoded); empty when there is none.
std::string FindToken(std::string_view authorization, std::string_view target);

class TokenCheck {
 public:
  explicit TokenCheck(std::string secret) : secret_(std::move(secret)) {}

  // Nothing when `token` is an HS256 token signed with the secret, with "sub" equal to `userID`
  // byte for byte and "exp" not passed at `now` (leeway kLeeway); otherwise the reason, a short
  // plain text such as "token expired".
  std::optional<std::string> Refuse(std::string_view token, std::string_view userID,
                                    std::time_t now) const;

 private:
  std::string secret_;
};

// An HS256 token for `sub` that expires at `exp`: for the demo's mint command and for tests.
std::string MintToken(const std::string& secret, const std::string& sub, std::time_t exp);

}  // namespace auth
