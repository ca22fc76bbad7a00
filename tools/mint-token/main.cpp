// mint-token USER [--ttl SECONDS]: prints an HS256 token for USER, signed with the secret the
// relay reads (AUTH_HS256_SECRET or AUTH_HS256_SECRET_FILE), valid for SECONDS (default 3600).

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "auth/token_check.hpp"

namespace {

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: mint-token USER [--ttl SECONDS]\n"
               "  the secret comes from AUTH_HS256_SECRET or AUTH_HS256_SECRET_FILE, as for the "
               "relay\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string user;
  long ttl = 3600;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--ttl" && i + 1 < argc) {
      char* end = nullptr;
      ttl = std::strtol(argv[++i], &end, 10);
      // A leftover character, as in "60s", is refused, and text without digits fails too: either
      // end still points at it or, for an empty argument, the value is 0.
      if (*end != '\0' || ttl <= 0) Usage();
    } else if (user.empty() && !a.empty() && a[0] != '-') {
      // Only the first plain word is taken as the user; a second one, or "--ttl" without a value,
      // ends in the usage message.
      user = a;
    } else {
      Usage();
    }
  }
  if (user.empty()) Usage();
  auth::SecretSetting secret =
      auth::LoadSecret(std::getenv("AUTH_HS256_SECRET"), std::getenv("AUTH_HS256_SECRET_FILE"));
  if (!secret.error.empty()) {
    std::fprintf(stderr, "mint-token: %s\n", secret.error.c_str());
    return 1;
  }
  // No error but no secret either means that nothing was configured, which gets its own message.
  if (!secret.secret) {
    std::fprintf(stderr, "mint-token: set AUTH_HS256_SECRET or AUTH_HS256_SECRET_FILE\n");
    return 1;
  }
  // The expiry is an absolute time in seconds: minted at 1000 with a ttl of 60, the token gets
  // 1060.
  const std::string token = auth::MintToken(*secret.secret, user, std::time(nullptr) + ttl);
  if (token.empty()) {
    std::fprintf(stderr, "mint-token: signing failed\n");
    return 1;
  }
  std::printf("%s\n", token.c_str());
  return 0;
}
