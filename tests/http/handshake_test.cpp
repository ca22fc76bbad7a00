/*
 * Tests the search for a token in a comma-separated header value, the check that a request header
 * is a WebSocket handshake, and the accept value computed from its key. The handshake cases each
 * change one thing in a request that otherwise passes.
 */
#include "http/handshake.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace endpoint {
namespace {
namespace http = boost::beast::http;

TEST(Handshake, TokensIgnoreBlanksTabsAndCase) {
  EXPECT_TRUE(HasToken("Upgrade", "Upgrade"));
  EXPECT_TRUE(HasToken("keep-alive, \tUPGRADE\t ", "Upgrade"));
  EXPECT_TRUE(HasToken("8, 13", "13"));
  // Only whole list items count: "Upgraded" contains "Upgrade" and "130" contains "13", so a plain
  // substring search would wrongly accept both.
  EXPECT_FALSE(HasToken("Upgraded", "Upgrade"));
  EXPECT_FALSE(HasToken("Up grade", "Upgrade"));
  EXPECT_FALSE(HasToken("", "Upgrade"));
  EXPECT_FALSE(HasToken("130", "13"));
}

// The version is left at Beast's default of 11, meaning HTTP/1.1; only the HTTP/1.0 case changes
// it.
http::request_header<> ValidHandshake() {
  http::request_header<> req;
  req.method(http::verb::get);
  req.target("/ws/a");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  return req;
}

TEST(Handshake, EachCheckRefusesOnItsOwn) {
  struct Case {
    const char* name;
    std::function<void(http::request_header<>&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, true},
      {"HEAD", [](auto& r) { r.method(http::verb::head); }, false},
      {"no Connection", [](auto& r) { r.erase(http::field::connection); }, false},
      {"Connection without Upgrade", [](auto& r) { r.set(http::field::connection, "keep-alive"); },
       false},
      {"Connection on two lines",
       [](auto& r) {
         // set replaces the fields of that name and insert adds another, so the token stands only
         // on the second line; reading just the first would refuse this request.
         r.set(http::field::connection, "keep-alive");
         r.insert(http::field::connection, "upgrade");
       },
       true},
      {"Upgrade other", [](auto& r) { r.set(http::field::upgrade, "h2c"); }, false},
      {"Upgrade in capitals", [](auto& r) { r.set(http::field::upgrade, "WebSocket"); }, true},
      {"version 8", [](auto& r) { r.set(http::field::sec_websocket_version, "8"); }, false},
      {"versions 8, 13", [](auto& r) { r.set(http::field::sec_websocket_version, "8, 13"); }, true},
      {"no key", [](auto& r) { r.erase(http::field::sec_websocket_key); }, false},
      {"empty key", [](auto& r) { r.set(http::field::sec_websocket_key, ""); }, false},
      {"key of any form",
       [](auto& r) { r.set(http::field::sec_websocket_key, "not base64 at all"); }, true},
      {"any origin", [](auto& r) { r.set(http::field::origin, "https://evil.example"); }, true},
      {"HTTP/1.0", [](auto& r) { r.version(10); }, true},
  };
  for (const auto& c : cases) {
    // A new request for each case keeps one case's change from deciding the result of the next.
    auto req = ValidHandshake();
    c.change(req);
    EXPECT_EQ(IsWebSocketHandshake(req), c.ok) << c.name;
  }
}

TEST(Handshake, AcceptKeyIsTheOneOfTheProtocolsExample) {
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace endpoint
