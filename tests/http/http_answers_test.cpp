/*
 * Tests which request methods are known, which answer a request header gets, and what
 * PrepareAnswer adds to an answer or takes from it. Each table row holds a request with the answer
 * expected; CheckAnswers builds the request, hands it to AnswerRequest and compares status, body,
 * headers and the user ID to upgrade. Passing a token checker or nullptr decides whether a
 * handshake needs a token. Times are passed in as fixed numbers, so the results do not depend on
 * the clock.
 */
#include "http/http_answers.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace endpoint {
namespace {
namespace http = boost::beast::http;

TEST(HttpAnswers, KnowsExactlyTheNineMethods) {
  for (const char* m :
       {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"}) {
    EXPECT_TRUE(IsKnownMethod(m)) << m;
  }
  // The match is on the whole name and its case. PROPFIND and PURGE are verbs that Beast itself
  // knows, so asking Beast whether it recognises the method would accept too much.
  for (const char* m : {"get", "Get", "PROPFIND", "PURGE", "BREW", "GETS", ""}) {
    EXPECT_FALSE(IsKnownMethod(m)) << m;
  }
}

// Rows fill the members by position, so a new member belongs at the end, or all rows shift. The
// target is a std::string because the token rows put it together at run time.
struct Case {
  const char* name;
  const char* method;
  std::string target;
  std::map<std::string, std::string> headers;
  http::status status;
  const char* body;
  std::map<std::string, std::string> want;  // headers with their values; "" = must be absent
  // A row that leaves this out expects nullopt, so the check also proves that refused requests
  // name no user to upgrade.
  std::optional<std::string> upgradeTo = std::nullopt;
};

// Supplies only the headers of a handshake; method and path come from the row, which is how the
// HEAD row can send the same headers and still expect 426.
std::map<std::string, std::string> Handshake(std::map<std::string, std::string> more = {}) {
  std::map<std::string, std::string> h = {{"Connection", "Upgrade"},
                                          {"Upgrade", "websocket"},
                                          {"Sec-WebSocket-Version", "13"},
                                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // insert keeps entries that already exist, so the argument can add headers such as Origin but
  // cannot replace one of the four above.
  h.insert(more.begin(), more.end());
  return h;
}

// Declared ahead of the tests that call it and defined after them. The default for now may stand
// only here, as C++ does not allow a default argument to be given again in the definition.
template <std::size_t N>
void CheckAnswers(const Case (&cases)[N], const auth::TokenCheck* tokens, std::time_t now = 0);

// The rows also fix the order of the decisions. An unknown method gets 400 even on the chat route,
// and without CORS headers; a preflight gets 204 even on a path with no route; an unrouted path
// gets 404 before the method matters. OPTIONS counts as a preflight only with
// Access-Control-Request-Method, otherwise the route answers it with 405.
TEST(HttpAnswers, AnswersEveryRowOfTheTable) {
  const std::string kText = "text/plain; charset=utf-8";
  const Case cases[] = {
      {"unknown method",
       "BREW",
       "/ws/a",
       {{"Origin", "https://t.example"}},
       http::status::bad_request,
       "Invalid http method",
       {{"Content-Type", kText}, {"Vary", ""}, {"Access-Control-Allow-Origin", ""}}},
      {"lower-case method", "get", "/", {}, http::status::bad_request, "Invalid http method", {}},
      {"method Beast knows but we do not",
       "PROPFIND",
       "/",
       {},
       http::status::bad_request,
       "Invalid http method",
       {}},
      {"not found escapes the path as sent",
       "GET",
       "/a&b/<x>'\"%20?q=<1>",
       {},
       http::status::not_found,
       "Cannot GET /a&amp;b/&lt;x&gt;&#39;&#34;%20",
       {{"Content-Type", kText}, {"Vary", "Origin"}}},
      {"not found keeps CORS headers",
       "POST",
       "/other",
       {{"Origin", "https://T.example"}},
       http::status::not_found,
       "Cannot POST /other",
       {{"Vary", "Origin"},
        {"Access-Control-Allow-Origin", "https://t.example"},
        {"Access-Control-Allow-Credentials", "true"}}},
      {"/ws/ is not the route", "GET", "/ws/", {}, http::status::not_found, "Cannot GET /ws/", {}},
      {"/ws/a/b is not the route",
       "GET",
       "/ws/a/b",
       {},
       http::status::not_found,
       "Cannot GET /ws/a/b",
       {}},
      {"other method on the route",
       "POST",
       "/ws/alice",
       {{"Origin", "https://t.example"}},
       http::status::method_not_allowed,
       "Method Not Allowed",
       {{"Allow", "GET, HEAD"},
        {"Content-Type", kText},
        {"Vary", "Origin"},
        {"Access-Control-Allow-Origin", "https://t.example"}}},
      {"OPTIONS that is not a preflight",
       "OPTIONS",
       "/ws/alice",
       {{"Origin", "https://x.example"}},
       http::status::method_not_allowed,
       "Method Not Allowed",
       {{"Allow", "GET, HEAD"}, {"Vary", "Origin"}, {"Access-Control-Allow-Methods", ""}}},
      {"OPTIONS elsewhere", "OPTIONS", "/", {}, http::status::not_found, "Cannot OPTIONS /", {}},
      {"preflight on any path",
       "OPTIONS",
       "/nowhere",
       {{"Origin", "https://x.example"}, {"Access-Control-Request-Method", "GET"}},
       http::status::no_content,
       "",
       {{"Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH"},
        {"Vary", "Access-Control-Request-Method, Access-Control-Request-Headers, Origin"},
        {"Content-Type", ""},
        {"Access-Control-Allow-Origin", ""}}},
      {"plain GET on the route drops CORS",
       "GET",
       "/ws/alice",
       {{"Origin", "https://t.example"}, {"Access-Control-Request-Headers", "X-A"}},
       http::status::upgrade_required,
       "Upgrade Required",
       {{"Content-Type", kText},
        {"Vary", ""},
        {"Access-Control-Allow-Origin", ""},
        {"Access-Control-Allow-Credentials", ""},
        {"Access-Control-Allow-Headers", ""},
        {"Sec-WebSocket-Version", ""}}},
      {"HEAD handshake is refused",
       "HEAD",
       "/ws/alice",
       Handshake(),
       http::status::upgrade_required,
       "Upgrade Required",
       {}},
      {"handshake",
       "GET",
       "/WS/Alice/?x=1",
       Handshake({{"Origin", "https://T.example"}}),
       http::status::switching_protocols,
       "",
       {{"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        {"Vary", "Origin"},
        {"Access-Control-Allow-Origin", "https://t.example"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Content-Type", ""}},
       "Alice"},
      {"handshake grants no subprotocol or extension",
       "GET",
       "/ws/a%20b",
       Handshake({{"Sec-WebSocket-Protocol", "chat, superchat"},
                  {"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"}}),
       http::status::switching_protocols,
       "",
       {{"Sec-WebSocket-Protocol", ""}, {"Sec-WebSocket-Extensions", ""}, {"Vary", "Origin"}},
       "a%20b"},
  };
  CheckAnswers(cases, nullptr);
}

// Signed identities: only a valid handshake is asked for a token, which may come in the query
// or the Authorization header; with the setting off a token changes nothing.
TEST(HttpAnswers, TokensDecideTheUpgradeOnlyWhenRequired) {
  const std::string secret(32, 's');
  // The tokens expire 60 seconds after and before this moment, at 1,800,000,060 and 1,799,999,940,
  // so one is valid and the other expired on every run.
  const std::time_t now = 1'800'000'000;
  const std::string alice = auth::MintToken(secret, "alice", now + 60);
  const std::string expired = auth::MintToken(secret, "alice", now - 60);
  const std::string bearer = "Bearer " + alice;
  const auth::TokenCheck tokens(secret);
  // The token's subject must equal the ID from the path, case included: a token for "alice" is
  // refused on "/ws/Alice". The last two rows carry no valid handshake, so they get 426 and 404
  // rather than 401.
  const Case required[] = {
      {"token in the query",
       "GET",
       "/ws/alice?token=" + alice,
       Handshake(),
       http::status::switching_protocols,
       "",
       {{"WWW-Authenticate", ""}},
       "alice"},
      {"token in the header",
       "GET",
       "/WS/alice/",
       Handshake({{"Authorization", bearer}}),
       http::status::switching_protocols,
       "",
       {},
       "alice"},
      {"no token",
       "GET",
       "/ws/alice",
       Handshake({{"Origin", "https://t.example"}}),
       http::status::unauthorized,
       "missing token",
       {{"WWW-Authenticate", "Bearer"},
        {"Upgrade", ""},
        {"Sec-WebSocket-Accept", ""},
        {"Access-Control-Allow-Origin", "https://t.example"},
        {"Content-Type", "text/plain; charset=utf-8"}}},
      {"another user's token",
       "GET",
       "/ws/Alice?token=" + alice,
       Handshake(),
       http::status::unauthorized,
       "token subject is not the user ID",
       {}},
      {"expired token",
       "GET",
       "/ws/alice",
       Handshake({{"Authorization", "Bearer " + expired}}),
       http::status::unauthorized,
       "token expired",
       {}},
      {"not a handshake: 426 as before",
       "GET",
       "/ws/alice",
       {},
       http::status::upgrade_required,
       "Upgrade Required",
       {{"WWW-Authenticate", ""}}},
      {"other paths as before",
       "GET",
       "/ws/?token=x",
       {},
       http::status::not_found,
       "Cannot GET /ws/",
       {}},
  };
  CheckAnswers(required, &tokens, now);
  // Without a checker, neither an unreadable token nor one minted for another user may stop the
  // upgrade: alice's token on "/ws/bob" still upgrades as "bob".
  const Case off[] = {
      {"query token ignored",
       "GET",
       "/ws/alice?token=garbage",
       Handshake(),
       http::status::switching_protocols,
       "",
       {{"WWW-Authenticate", ""}},
       "alice"},
      {"header token ignored",
       "GET",
       "/ws/bob",
       Handshake({{"Authorization", bearer}}),
       http::status::switching_protocols,
       "",
       {},
       "bob"},
      {"query on other paths as before",
       "GET",
       "/ws/a/b?token=",
       {},
       http::status::not_found,
       "Cannot GET /ws/a/b",
       {}},
  };
  CheckAnswers(off, nullptr);
}

template <std::size_t N>
void CheckAnswers(const Case (&cases)[N], const auth::TokenCheck* tokens, std::time_t now) {
  // The one allowed origin for all rows; a row that expects Access-Control-Allow-Origin must send
  // this one, in any case of the host.
  CorsLayer cors({"https://t.example"});
  for (const auto& c : cases) {
    http::request_header<> req;
    // The method is set as text because rows send names such as "BREW" and "get", for which Beast
    // has no verb value.
    req.method_string(c.method);
    req.target(c.target);
    for (const auto& [k, v] : c.headers) req.insert(k, v);
    Decision d = AnswerRequest(req, cors, tokens, now);
    EXPECT_EQ(d.answer.result(), c.status) << c.name;
    EXPECT_EQ(d.answer.body(), c.body) << c.name;
    EXPECT_EQ(d.upgradeUserId, c.upgradeTo) << c.name;
    for (const auto& [k, v] : c.want) {
      // Reading a missing field gives an empty string, just as an empty field does, so only the
      // count can prove that the header is absent.
      if (v.empty()) {
        EXPECT_EQ(d.answer.count(k), 0u) << c.name << ": " << k;
      } else {
        EXPECT_EQ(d.answer[k], v) << c.name << ": " << k;
      }
    }
    EXPECT_EQ(d.answer.count(http::field::server), 0u) << c.name;
  }
}

TEST(HttpAnswers, PrepareGivesDateLengthAndDropsTheBodyOfHead) {
  Answer get = TextAnswer(http::status::upgrade_required, "Upgrade Required");
  PrepareAnswer(get, false, true, 784111777);
  EXPECT_EQ(get[http::field::date], "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(get[http::field::content_length], "16");
  EXPECT_EQ(get.body(), "Upgrade Required");
  EXPECT_EQ(get.count(http::field::connection), 0u);

  Answer head = TextAnswer(http::status::upgrade_required, "Upgrade Required");
  // With both flags turned round from the call above, the body goes and Connection becomes
  // "close". The length still has to be 16, the size of "Upgrade Required", so it must be taken
  // before the body is cleared.
  PrepareAnswer(head, true, false, 784111777);
  EXPECT_EQ(head[http::field::content_length], "16");
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head[http::field::connection], "close");

  Answer upgrade{http::status::switching_protocols, 11};
  upgrade.set(http::field::connection, "Upgrade");
  // A 101 answer has no body and must not carry Content-Length. Its Connection value has to
  // survive, since the client needs "Upgrade" there to accept the switch.
  PrepareAnswer(upgrade, false, true, 784111777);
  EXPECT_EQ(upgrade.count(http::field::content_length), 0u);
  EXPECT_EQ(upgrade[http::field::connection], "Upgrade");
  EXPECT_EQ(upgrade.count(http::field::date), 1u);

  Answer preflight{http::status::no_content, 11};
  // A 204 answer may not carry Content-Length either, not even 0. Time 0 must be written as the
  // start of 1970, not taken as a missing time.
  PrepareAnswer(preflight, false, true, 0);
  EXPECT_EQ(preflight.count(http::field::content_length), 0u);
  EXPECT_EQ(preflight[http::field::date], "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace endpoint
