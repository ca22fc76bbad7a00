#include "http/handshake.hpp"

// Nettle rather than OpenSSL for the accept key: OpenSSL 3's digests go through its provider
// set-up, which the first handshake pays with about 2 MB of the process's resident memory.
#include <nettle/base64.h>
#include <nettle/sha1.h>

#include <cstdint>

namespace endpoint {
namespace http = boost::beast::http;

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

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
  while (true) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualNoCase(item, token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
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
