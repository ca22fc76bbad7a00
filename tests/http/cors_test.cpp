/*
 * Checks how a comma-separated origin list is parsed, how values are added to a Vary header, and
 * which CORS headers a CorsLayer puts on a response. The layer is tested from a table: each row
 * gives a method and headers, Apply runs on the request built from them with a new response, and
 * the result is compared with the row. All of it works on Beast header objects in memory, without
 * a socket or an event loop.
 */
#include "http/cors.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace endpoint {
namespace {
namespace http = boost::beast::http;

TEST(TrustedOrigins, ParsesACommaSeparatedListIgnoringBlanks) {
  using List = std::vector<std::string>;
  EXPECT_EQ(ParseTrustedOrigins(nullptr), List{});
  EXPECT_EQ(ParseTrustedOrigins(""), List{});
  EXPECT_EQ(ParseTrustedOrigins(" , ,"), List{});
  EXPECT_EQ(ParseTrustedOrigins("https://a.example"), List{"https://a.example"});
  // Spaces and a tab around an entry are trimmed and the trailing comma adds no entry. Case is
  // kept: "B" stays a capital here, and lower-casing shows only in what CorsLayer answers.
  EXPECT_EQ(ParseTrustedOrigins(" https://a.example ,\thttp://B.example:3000 ,"),
            (List{"https://a.example", "http://B.example:3000"}));
}

TEST(Vary, AddsEachValueOnce) {
  http::fields f;
  AddVary(f, "Origin");
  EXPECT_EQ(f[http::field::vary], "Origin");
  AddVary(f, "Origin");
  EXPECT_EQ(f[http::field::vary], "Origin");
  AddVary(f, "Accept");
  // A value already there is also found inside a list, not just when it is the whole header.
  AddVary(f, "Origin");
  EXPECT_EQ(f[http::field::vary], "Origin, Accept");

  // A Vary field that is present but empty counts as no value, so the result has no leading comma.
  http::fields empty;
  empty.set(http::field::vary, "");
  AddVary(empty, "Origin");
  EXPECT_EQ(empty[http::field::vary], "Origin");
}

// Every header the layer may set; absent ones are expected as "".
struct Expected {
  // The return value expected from Apply; true also makes the test expect status 204.
  bool preflight;
  const char* vary;
  const char* allowOrigin;
  const char* allowCredentials;
  const char* allowMethods;
  const char* allowHeaders;
};

struct Case {
  const char* name;
  const char* method;
  std::map<std::string, std::string> headers;
  Expected want;
};

TEST(CorsLayer, FollowsItsStepsForEveryKindOfRequest) {
  const char* kPreflightVary =
      "Access-Control-Request-Method, Access-Control-Request-Headers, Origin";
  // The OPTIONS rows show that a preflight needs both an Origin and a non-empty
  // Access-Control-Request-Method; lacking either, even a trusted origin gets nothing but Vary.
  // Request headers are echoed to an untrusted origin too, but not to a request without one.
  const Case cases[] = {
      {"no origin",
       "GET",
       {{"Access-Control-Request-Headers", "X-A"}},
       {false, "Origin", "", "", "", ""}},
      {"empty origin", "POST", {{"Origin", ""}}, {false, "Origin", "", "", "", ""}},
      {"untrusted", "GET", {{"Origin", "https://evil.example"}}, {false, "Origin", "", "", "", ""}},
      {"untrusted echoes request headers",
       "GET",
       {{"Origin", "https://evil.example"}, {"Access-Control-Request-Headers", "X-A, X-B"}},
       {false, "Origin", "", "", "", "X-A, X-B"}},
      {"trusted in capitals",
       "GET",
       {{"Origin", "HTTPS://Trusted.Example"}},
       {false, "Origin", "https://trusted.example", "true", "", ""}},
      {"trusted entry given in capitals",
       "DELETE",
       {{"Origin", "http://second.example:3000"}},
       {false, "Origin", "http://second.example:3000", "true", "", ""}},
      {"OPTIONS without request method",
       "OPTIONS",
       {{"Origin", "https://trusted.example"}, {"Access-Control-Request-Headers", "X-A"}},
       {false, "Origin", "", "", "", ""}},
      {"OPTIONS with empty request method",
       "OPTIONS",
       {{"Origin", "https://trusted.example"}, {"Access-Control-Request-Method", ""}},
       {false, "Origin", "", "", "", ""}},
      {"OPTIONS without origin",
       "OPTIONS",
       {{"Access-Control-Request-Method", "GET"}},
       {false, "Origin", "", "", "", ""}},
      {"preflight untrusted",
       "OPTIONS",
       {{"Origin", "https://evil.example"},
        {"Access-Control-Request-Method", "PUT"},
        {"Access-Control-Request-Headers", "Content-Type"}},
       {true, kPreflightVary, "", "", "GET,POST,HEAD,PUT,DELETE,PATCH", "Content-Type"}},
      {"preflight trusted, no request headers",
       "OPTIONS",
       {{"Origin", "https://TRUSTED.example"}, {"Access-Control-Request-Method", "GET"}},
       {true, kPreflightVary, "https://trusted.example", "true", "GET,POST,HEAD,PUT,DELETE,PATCH",
        ""}},
  };
  // The second entry is in capitals to test case folding of the configured side; rows with
  // capitals in Origin test the request's side. The answer carries the lower-case form in both.
  CorsLayer cors({"https://trusted.example", "HTTP://Second.Example:3000"});
  for (const auto& c : cases) {
    http::request_header<> req;
    req.method_string(c.method);
    req.target("/x");
    for (const auto& [k, v] : c.headers) req.insert(k, v);
    // A new response for each row, since Vary values add up on the same one.
    http::response_header<> res;
    EXPECT_EQ(cors.Apply(req, res), c.want.preflight) << c.name;
    // Beast's operator[] gives an empty string for a missing field, so "" here matches an absent
    // header and an empty one alike.
    EXPECT_EQ(res[http::field::vary], c.want.vary) << c.name;
    EXPECT_EQ(res[http::field::access_control_allow_origin], c.want.allowOrigin) << c.name;
    EXPECT_EQ(res[http::field::access_control_allow_credentials], c.want.allowCredentials)
        << c.name;
    EXPECT_EQ(res[http::field::access_control_allow_methods], c.want.allowMethods) << c.name;
    EXPECT_EQ(res[http::field::access_control_allow_headers], c.want.allowHeaders) << c.name;
    EXPECT_EQ(res.count(http::field::access_control_expose_headers), 0u) << c.name;
    EXPECT_EQ(res.count(http::field::access_control_max_age), 0u) << c.name;
    if (c.want.preflight) {
      EXPECT_EQ(res.result(), http::status::no_content) << c.name;
    }
  }
}

TEST(CorsLayer, TrustsNothingByDefault) {
  CorsLayer cors({});
  http::request_header<> req;
  req.method_string("GET");
  // "null" is what browsers send for an opaque origin; an empty list must not match it, nor the
  // empty string below.
  req.set(http::field::origin, "null");
  http::response_header<> res;
  cors.Apply(req, res);
  EXPECT_EQ(res.count(http::field::access_control_allow_origin), 0u);
  EXPECT_FALSE(cors.IsTrusted(""));
}

}  // namespace
}  // namespace endpoint
