#pragma once

// The one route of the front, "/ws/:id", matched on the raw path: query string cut off, no
// percent-decoding, ASCII letter case and trailing slashes ignored.

#include <optional>
#include <string>
#include <string_view>

namespace endpoint {

// The path of a request target as sent: the query string removed; for an absolute-form
// target ("http://host/p") the part from the first slash after the authority.
std::string_view RequestPath(std::string_view target);

// The user ID when `path` matches "/ws/:id", cut from the path as sent (letter case and
// percent escapes kept, trailing slashes dropped); nothing otherwise.
std::optional<std::string> MatchChatRoute(std::string_view path);

// Writes &, <, >, ' and " as &amp; &lt; &gt; &#39; &#34;.
std::string HtmlEscape(std::string_view text);

}  // namespace endpoint
