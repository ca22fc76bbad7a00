/*
 * Takes a user ID out of a raw request target, and escapes text for HTML. MatchChatRoute needs the
 * query cut off first, as RequestPath does, or a '?' would end up in the ID. The path is a view
 * into the caller's target or a literal, while the ID is a copy.
 */
#include "http/route.hpp"

#include "support/ascii.hpp"

namespace endpoint {

using support::ascii::StartsWithLower;

std::string_view RequestPath(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (StartsWithLower(target, scheme)) {
      target.remove_prefix(scheme.size());
      size_t slash = target.find_first_of("/?");
      if (slash == std::string_view::npos || target[slash] == '?') return "/";
      target.remove_prefix(slash);
      break;
    }
  }
  return target.substr(0, target.find('?'));
}

std::optional<std::string> MatchChatRoute(std::string_view path) {
  // Letter case does not change the length, so the ID can be cut from the path as sent.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  constexpr std::string_view kPrefix = "/ws/";
  // "/WS/Ann/" gives "Ann"; "/ws/" is already cut to "/ws" here and fails.
  if (path.size() <= kPrefix.size() || !StartsWithLower(path, kPrefix)) return std::nullopt;
  std::string_view id = path.substr(kPrefix.size());
  if (id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace endpoint
