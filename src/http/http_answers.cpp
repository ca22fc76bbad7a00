/*
 * Turns one request head into a finished answer and, for an accepted WebSocket handshake, the user
 * ID to go with it. AnswerRequest returns at the first check that fails, so an early refusal hides
 * later ones: a POST to an unknown path gets 404, not 405. The CORS headers are gathered apart
 * from the answer and copied only onto the answers meant to carry them. PrepareAnswer has to come
 * last, because it takes Content-Length from the body as it then stands.
 */
#include "http/http_answers.hpp"

#include <array>
#include <cstdio>

#include "http/handshake.hpp"
#include "http/route.hpp"
#include "support/log_texts.hpp"

namespace endpoint {
namespace http = boost::beast::http;

bool IsKnownMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kMethods = {
      "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  for (auto m : kMethods) {
    if (m == method) return true;
  }
  return false;
}

Answer TextAnswer(http::status status, std::string body) {
  Answer answer{status, 11};
  answer.set(http::field::content_type, "text/plain; charset=utf-8");
  answer.body() = std::move(body);
  return answer;
}

namespace {

// The headers that the CORS layer put on `headers`, onto `answer`.
void AddCorsHeaders(const http::response_header<>& headers, Answer& answer) {
  // insert, unlike set, keeps several fields of the same name and leaves those already on `answer`
  // in place.
  for (const auto& f : headers) answer.insert(f.name_string(), f.value());
}

// Keeps the headers that the CORS layer put on `headers` and gives them the text answer.
Answer TextAnswerWith(const http::response_header<>& headers, http::status status,
                      std::string body) {
  Answer answer = TextAnswer(status, std::move(body));
  AddCorsHeaders(headers, answer);
  return answer;
}

}  // namespace

Decision AnswerRequest(const http::request_header<>& req, const CorsLayer& cors,
                       const auth::TokenCheck* tokens, std::time_t now) {
  const std::string_view method = req.method_string();
  // Refused before the CORS layer runs, so this 400 carries none of its headers.
  if (!IsKnownMethod(method))
    return {TextAnswer(http::status::bad_request, support::texts::kInvalidHttpMethod),
            std::nullopt};

  http::response_header<> corsHeaders;
  if (cors.Apply(req, corsHeaders)) {
    // The status is given here because AddCorsHeaders copies fields only.
    Answer preflight{http::status::no_content, 11};
    AddCorsHeaders(corsHeaders, preflight);
    return {std::move(preflight), std::nullopt};
  }

  const std::string_view path = RequestPath(req.target());
  std::optional<std::string> id = MatchChatRoute(path);
  if (!id) {
    std::string body = support::texts::kCannot;
    body += method;
    body += ' ';
    // The path is the client's own text, so it is escaped before being echoed; `method` is one of
    // the nine known names by now.
    body += HtmlEscape(path);
    return {TextAnswerWith(corsHeaders, http::status::not_found, std::move(body)), std::nullopt};
  }
  // HEAD passes here but not the handshake check, which takes GET alone, so it ends in 426.
  if (method != "GET" && method != "HEAD") {
    Answer answer =
        TextAnswerWith(corsHeaders, http::status::method_not_allowed, "Method Not Allowed");
    answer.set(http::field::allow, "GET, HEAD");
    return {std::move(answer), std::nullopt};
  }
  // A failed handshake drops every header set so far, the CORS layer's included.
  if (!IsWebSocketHandshake(req)) {
    return {TextAnswer(http::status::upgrade_required, support::texts::kUpgradeRequired),
            std::nullopt};
  }
  if (tokens) {
    const std::string token = auth::FindToken(req[http::field::authorization], req.target());
    // An empty result means the token is accepted; otherwise it holds the text for the 401's body.
    if (auto reason = tokens->Refuse(token, *id, now)) {
      Answer answer = TextAnswerWith(corsHeaders, http::status::unauthorized, std::move(*reason));
      answer.set(http::field::www_authenticate, "Bearer");
      return {std::move(answer), std::nullopt};
    }
  }
  Answer upgrade{http::status::switching_protocols, 11};
  AddCorsHeaders(corsHeaders, upgrade);
  upgrade.set(http::field::upgrade, "websocket");
  upgrade.set(http::field::connection, "Upgrade");
  upgrade.set(http::field::sec_websocket_accept,
              WebSocketAccept(req[http::field::sec_websocket_key]));
  return {std::move(upgrade), std::move(id)};
}

void PrepareAnswer(Answer& answer, bool isHead, bool keepAlive, std::time_t now) {
  answer.set(http::field::date, HttpDate(now));
  const auto status = answer.result();
  // Leaving here keeps Content-Length off the 101 and its Connection header at "Upgrade".
  if (status == http::status::switching_protocols) return;
  // HTTP forbids Content-Length on a 204.
  if (status != http::status::no_content) answer.content_length(answer.body().size());
  // The Content-Length above stays: it is that of the body a GET would have had.
  if (isHead) answer.body().clear();
  answer.keep_alive(keepAlive);
}

std::string HttpDate(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  gmtime_r(&when, &t);
  char out[40];
  // tm_wday counts from Sunday and tm_mon from January, both from 0, so they index the tables
  // directly; tm_year counts from 1900, so 94 prints as 1994.
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
                kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return out;
}

}  // namespace endpoint
