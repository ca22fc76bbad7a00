#pragma once

// ASCII helpers for protocol text (header values, origins, escapes): no locale, no Unicode.
// Header-only and standard C++ alone, so that every layer and the fuzz targets can use them.

#include <string>
#include <string_view>

namespace support::ascii {

constexpr char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

inline std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

// `text` starts with `lower_prefix`, which is given in lower case, whatever the case of `text`.
constexpr bool StartsWithLower(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    if (Lower(text[i]) != lower_prefix[i]) return false;
  }
  return true;
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Without the spaces and tabs around it.
constexpr std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls `found(item)` for each item of a comma-separated list, blanks trimmed and empty items
// included, until it returns true; returns whether it did. Any text between commas is an item
// (origins, header values), unlike Beast's token_list, which takes tokens only.
template <class Found>
bool AnyListItem(std::string_view list, Found&& found) {
  while (true) {
    const std::size_t comma = list.find(',');
    if (found(TrimBlanks(list.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace support::ascii
