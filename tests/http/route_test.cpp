/*
 * Tests how a path is cut from the request target, how the user ID is taken from it, and how text
 * is escaped for HTML. Percent escapes are not decoded at any of these steps.
 */
#include "http/route.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace endpoint {
namespace {

TEST(ChatRoute, MatchesOnTheRawPathAndCutsTheIdAsSent) {
  struct Case {
    const char* path;
    std::optional<std::string> id;
  };
  // An ID is exactly one segment: "a%2Fb" matches because it stays encoded, "a/b" does not.
  // Slashes after the ID are dropped, however many.
  const Case cases[] = {
      {"/ws/alice", "alice"},   {"/WS/alice/", "alice"},   {"/ws/Alice", "Alice"},
      {"/Ws/BoB///", "BoB"},    {"/ws/a%20b", "a%20b"},    {"/ws/a%2Fb", "a%2Fb"},
      {"/ws/&<x>", "&<x>"},     {"/ws", std::nullopt},     {"/ws/", std::nullopt},
      {"/ws//", std::nullopt},  {"/ws/a/b", std::nullopt}, {"/ws//a", std::nullopt},
      {"//ws/a", std::nullopt}, {"/wsx/a", std::nullopt},  {"/", std::nullopt},
      {"", std::nullopt},       {"*", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchChatRoute(c.path), c.id) << c.path;
  }
}

TEST(ChatRoute, RequestPathDropsTheQueryAndTheAuthority) {
  struct Case {
    const char* target;
    const char* path;
  };
  // A target in absolute form loses scheme, host and port; if no path is left, the result is "/".
  const Case cases[] = {
      {"/ws/a?x=1", "/ws/a"},     {"/ws/a?", "/ws/a"},
      {"/a%3Fb", "/a%3Fb"},       {"http://h:8001/ws/a?q", "/ws/a"},
      {"HTTP://h/ws/B", "/ws/B"}, {"http://h", "/"},
      {"http://h?q=1", "/"},      {"*", "*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RequestPath(c.target), c.path) << c.target;
  }
}

TEST(ChatRoute, HtmlEscapeWritesTheFiveCharactersAsReferences) {
  EXPECT_EQ(HtmlEscape(R"(/a&b<c>d'e"f)"), "/a&amp;b&lt;c&gt;d&#39;e&#34;f");
  EXPECT_EQ(HtmlEscape("/plain%20"), "/plain%20");
}

}  // namespace
}  // namespace endpoint
