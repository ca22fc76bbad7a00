/*
 * Checks which bearer tokens are let in, where a token is found in a request, and which secret
 * settings are taken. Base64Url, Claims and Token build signed tokens straight from OpenSSL, so
 * that a mistake shared by the library's encoder and decoder would still show. The two tests of
 * Refuse run a table of such tokens through one TokenCheck with the time passed in, and expect
 * either nothing, for accepted, or the exact refusal text. FindToken and LoadSecret are called
 * directly, the latter with a real file for one of its sources.
 */
#include "auth/token_check.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <optional>
#include <string>

namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef";  // 32 bytes
// Passed to Refuse in place of the clock; claims written out as text rely on it, 1800000060 being
// kNow + 60.
constexpr std::time_t kNow = 1'800'000'000;

std::string Base64Url(std::string_view in) {
  // Four characters for each three bytes begun, plus the NUL that EVP_EncodeBlock appends: a
  // 32-byte MAC needs 44 + 1, and 43 are left once its padding is dropped.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// A token made here, independently of the library the relay uses: header and claims as JSON,
// signed with HMAC over `md` (nothing: an empty signature).
std::string Token(std::string_view header, std::string_view claims, const EVP_MD* md = EVP_sha256(),
                  const std::string& secret = kSecret) {
  // The MAC covers the encoded text with its dot, not the JSON, so a change to either part breaks
  // it.
  std::string signingInput = Base64Url(header) + "." + Base64Url(claims);
  std::string sig;
  if (md) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac,
         &len);
    sig = Base64Url(std::string_view(reinterpret_cast<char*>(mac), len));
  }
  return signingInput + "." + sig;
}

// Nothing is escaped, so `sub` must be free of quotes and backslashes. exp goes in as a JSON
// number: "alice" and kNow + 60 give {"sub":"alice","exp":1800000060}.
std::string Claims(std::string_view sub, long exp) {
  return R"({"sub":")" + std::string(sub) + R"(","exp":)" + std::to_string(exp) + "}";
}

const std::string kHs256 = R"({"alg":"HS256","typ":"JWT"})";

TEST(TokenCheck, AcceptsOnlyAValidHs256TokenForTheUser) {
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> refusal;  // nothing: accepted
  };
  const std::string valid = Token(kHs256, Claims("alice", kNow + 60));
  // Claims of another user under the valid token's signature.
  const std::string tampered =
      Token(kHs256, Claims("alice", kNow + 60)).substr(0, valid.find('.')) + "." +
      Base64Url(Claims("alice", kNow + 9999)) + valid.substr(valid.rfind('.'));
  // The leeway is 30 seconds: exp at kNow - 29 still has a second left, at kNow - 30 it has none.
  // The RS256 row and the second row with alg none carry an HMAC-SHA256 that does match the
  // secret, so the algorithm name alone must get them refused.
  const Case cases[] = {
      {"valid", valid, std::nullopt},
      {"minted by the relay's own helper", auth::MintToken(kSecret, "alice", kNow + 5),
       std::nullopt},
      {"expired within the leeway", Token(kHs256, Claims("alice", kNow - 29)), std::nullopt},
      {"expired just past the leeway", Token(kHs256, Claims("alice", kNow - 30)), "token expired"},
      {"expired long ago", Token(kHs256, Claims("alice", kNow - 3600)), "token expired"},
      {"wrong sub", Token(kHs256, Claims("bob", kNow + 60)), "token subject is not the user ID"},
      {"sub in other letter case", Token(kHs256, Claims("Alice", kNow + 60)),
       "token subject is not the user ID"},
      {"no sub", Token(kHs256, R"({"exp":1800000060})"), "token has no subject"},
      {"no exp", Token(kHs256, R"({"sub":"alice"})"), "token has no expiry"},
      {"exp as a string", Token(kHs256, R"({"sub":"alice","exp":"1800000060"})"),
       "token has no expiry"},
      {"not valid before a later time",
       Token(kHs256, R"({"sub":"alice","exp":1800000600,"nbf":1800000100})"),
       "token not yet valid"},
      {"wrong signature", Token(kHs256, Claims("alice", kNow + 60), EVP_sha256(), kSecret + "x"),
       "token signature does not verify"},
      {"tampered claims", tampered, "token signature does not verify"},
      {"alg none", Token(R"({"alg":"none","typ":"JWT"})", Claims("alice", kNow + 60), nullptr),
       "token algorithm must be HS256"},
      {"alg none with a signature", Token(R"({"alg":"none"})", Claims("alice", kNow + 60)),
       "token algorithm must be HS256"},
      {"HS512 with the same secret",
       Token(R"({"alg":"HS512","typ":"JWT"})", Claims("alice", kNow + 60), EVP_sha512()),
       "token algorithm must be HS256"},
      {"RS256 header over an HMAC", Token(R"({"alg":"RS256"})", Claims("alice", kNow + 60)),
       "token algorithm must be HS256"},
      {"malformed: one part", "abc", "malformed token"},
      {"malformed: not base64", "!!!.???.***", "malformed token"},
      {"malformed: header not JSON", Base64Url("hello") + "." + Base64Url("{}") + ".x",
       "malformed token"},
      {"missing", "", "missing token"},
  };
  const auth::TokenCheck check(kSecret);
  for (const auto& c : cases) {
    // The exact text is compared, so a token refused for another reason than the row means fails
    // too.
    EXPECT_EQ(check.Refuse(c.token, "alice", kNow), c.refusal) << c.name;
  }
}

// Times at the ends of the claims' range: the leeway is added without ever wrapping round.
TEST(TokenCheck, ExpiryAndNotBeforeAtTheExtremesOfTheirRange) {
  constexpr long kMax = std::numeric_limits<long>::max();
  constexpr long kMin = std::numeric_limits<long>::min();
  struct Case {
    const char* name;
    long exp;
    std::optional<long> nbf;
    std::time_t now;
    std::optional<std::string> refusal;  // nothing: accepted
  };
  // A token is good while now < exp + 30 and nbf <= now + 30. With exp at kMax - 30 the first sum
  // is kMax and fits; at kMax - 29 it would be 2^63, and a wrapped sum would read as long expired.
  // The row with now at kMax - 1 does the same to the second sum.
  const Case cases[] = {
      {"exp 2^63-1 never expires", kMax, std::nullopt, kNow, std::nullopt},
      {"exp whose leeway sum is one past the range", kMax - 29, std::nullopt, kNow, std::nullopt},
      {"exp whose leeway sum is the largest long", kMax - 30, std::nullopt, kNow, std::nullopt},
      {"exp -2^63 expired", kMin, std::nullopt, kNow, "token expired"},
      {"exp -1 expired", -1, std::nullopt, kNow, "token expired"},
      {"nbf 2^63-1 not yet valid", kMax, kMax, kNow, "token not yet valid"},
      {"nbf -2^63 valid", kMax, kMin, kNow, std::nullopt},
      {"nbf at now plus the leeway", kMax, kNow + 30, kNow, std::nullopt},
      {"nbf just past the leeway", kMax, kNow + 31, kNow, "token not yet valid"},
      {"now within the leeway of nbf 2^63-1", kMax, kMax, kMax - 30, std::nullopt},
      {"now whose leeway sum passes the range", kMax - 30, kMax, kMax - 1, std::nullopt},
      {"now at the end of the range, exp not reached", kMax, kMax - 1, kMax - 31, std::nullopt},
      {"now at the start of the range", kMin + 1, kMin, kMin, std::nullopt},
  };
  const auth::TokenCheck check(kSecret);
  for (const auto& c : cases) {
    // Written as decimal text so that the extreme values reach the parser unrounded; without nbf
    // the claim is left out, not set to null.
    std::string claims = R"({"sub":"alice","exp":)" + std::to_string(c.exp);
    if (c.nbf) claims += R"(,"nbf":)" + std::to_string(*c.nbf);
    claims += "}";
    EXPECT_EQ(check.Refuse(Token(kHs256, claims), "alice", c.now), c.refusal) << c.name;
  }
}

TEST(TokenCheck, FindsTheTokenInTheHeaderOrTheQuery) {
  struct Case {
    const char* authorization;
    const char* target;
    const char* token;
  };
  // The header wins over the query, its scheme matches in either letter case, and spaces around
  // the token go. Another scheme, or Bearer with nothing after it, falls back to the query, where
  // the first parameter named exactly token counts and %2e is decoded to a dot.
  const Case cases[] = {
      {"Bearer abc.def.ghi", "/ws/a", "abc.def.ghi"},
      {"bearer   abc ", "/ws/a?token=other", "abc"},
      {"Basic dXNlcg==", "/ws/a?token=q", "q"},
      {"Bearer", "/ws/a?token=q", "q"},
      {"", "/ws/a?x=1&token=Q%2eR&token=second", "Q.R"},
      {"", "/ws/a?tokens=1&xtoken=2", ""},
      {"", "/ws/a", ""},
      {"", "http://host:8001/ws/a?token=abs", "abs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::FindToken(c.authorization, c.target), c.token)
        << c.authorization << " " << c.target;
  }
}

TEST(TokenCheck, SecretSetting) {
  // mkstemp writes the name it picks over the X's, so this must be a writable array.
  char path[] = "/tmp/relay-secret-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string inFile = kSecret + "\n";
  ASSERT_EQ(::write(fd, inFile.data(), inFile.size()), static_cast<ssize_t>(inFile.size()));
  ::close(fd);

  auto off = auth::LoadSecret(nullptr, nullptr);
  EXPECT_FALSE(off.secret);
  EXPECT_EQ(off.error, "");
  EXPECT_EQ(auth::LoadSecret(kSecret.c_str(), nullptr).secret, kSecret);
  EXPECT_EQ(auth::LoadSecret(nullptr, path).secret, kSecret) << "one line end dropped";

  struct Bad {
    const char* secret;
    const char* file;
    const char* error;
  };
  // Both sources in the third row hold a good secret, so being set twice is the one reason to
  // refuse it.
  const Bad bad[] = {
      {"", nullptr, "AUTH_HS256_SECRET: the secret must be at least 32 bytes long, it has 0"},
      {"short-secret", nullptr,
       "AUTH_HS256_SECRET: the secret must be at least 32 bytes long, it has 12"},
      {kSecret.c_str(), path, "set only one of AUTH_HS256_SECRET and AUTH_HS256_SECRET_FILE"},
      {nullptr, "/nonexistent/secret",
       "AUTH_HS256_SECRET_FILE: cannot read /nonexistent/secret: No such file or directory"},
  };
  for (const auto& b : bad) {
    auto s = auth::LoadSecret(b.secret, b.file);
    EXPECT_FALSE(s.secret);
    EXPECT_EQ(s.error, b.error);
  }
  ::unlink(path);
}

}  // namespace
