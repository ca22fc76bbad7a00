#include "http/handshake.hpp"

// Nettle rather than OpenSSL for the accept key: OpenSSL 3's digests go through its provider
// set-up, which the first handshake pays with about 2 MB of the process's resident memory.
#include <nettle/base64.h>
#include <nettle/sha1.h>

#include <boost/beast/core/string.hpp>
#include <cstdint>

#include "support/ascii.hpp"

namespace endpoint {
namespace http = boost::beast::http;

namespace {

// A header sent on several lines counts as one comma-joined list.
bool HeaderHasToken(const http::request_header<>& req, http::field name, std::string_view token) {
  auto range = req.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    if (HasToken(it->value(), token)) return true;
  }
  return false;
}

}  // namespace

bool HasToken(std::string_view list, std::string_view token) {
  return support::ascii::AnyListItem(
      list, [token](std::string_view item) { return boost::beast::iequals(item, token); });
}

bool IsWebSocketHandshake(const http::request_header<>& req) {
  return req.method_string() == "GET" && HeaderHasToken(req, http::field::connection, "Upgrade") &&
         HeaderHasToken(req, http::field::upgrade, "websocket") &&
         HeaderHasToken(req, http::field::sec_websocket_version, "13") &&
         !req[http::field::sec_websocket_key].empty();
}

std::string WebSocketAccept(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  sha1_ctx ctx;
  sha1_init(&ctx);
  for (std::string_view part : {key, kGuid}) {
    sha1_update(&ctx, part.size(), reinterpret_cast<const std::uint8_t*>(part.data()));
  }
  std::uint8_t digest[SHA1_DIGEST_SIZE];
  sha1_digest(&ctx, sizeof digest, digest);
  std::string encoded(BASE64_ENCODE_RAW_LENGTH(sizeof digest), '\0');
  base64_encode_raw(encoded.data(), sizeof digest, digest);
  return encoded;
}

}  // namespace endpoint
