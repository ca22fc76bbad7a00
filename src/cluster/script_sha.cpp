/*
 * Feeds the shared prelude and then the script body through one SHA-1 digest and spells it as 40
 * lowercase hex digits, so the name fits only a script sent as exactly those two texts joined.
 */
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "cluster/scripts.hpp"

namespace cluster::scripts {

std::string Sha(std::string_view body) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx.get(), kPrelude.data(), kPrelude.size());
  EVP_DigestUpdate(ctx.get(), body.data(), body.size());
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    const unsigned char b = digest[i];
    // High four bits first: 0xa9 becomes "a9".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace cluster::scripts
