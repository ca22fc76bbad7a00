#pragma once

// The chat messages the load generator sends, and how it tells what it receives apart.
//
// A chat message's content is "<seq>:" padded with 'x' to the chosen size, so every message is
// rebuilt from (pair, seq) and compared byte for byte. A sync marker is a message from a client to
// itself whose content starts with "sync"; a presence list starts with {"onlineFriends":.
// With receipts, a message's "id" is its sequence number, and the relay's receipt names it.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace loadgen {

inline constexpr std::string_view kPresencePrefix = R"({"onlineFriends":)";

// With `with_id`, the message also carries "id":"<seq>" (the receiver never sees it).
inline std::string ChatText(std::string_view sender, std::string_view receiver, uint64_t seq,
                            int size, bool line_feed, bool with_id = false) {
  std::string s;
  s.reserve(48 + sender.size() + receiver.size() + static_cast<size_t>(size));
  s += R"({"sender":")";
  s += sender;
  s += R"(","recever":")";
  s += receiver;
  s += R"(","content":")";
  const size_t start = s.size();
  s += std::to_string(seq);
  s += ':';
  while (s.size() - start < static_cast<size_t>(size)) s += 'x';
  s += '"';
  if (with_id) {
    s += R"(,"id":")";
    s += std::to_string(seq);
    s += '"';
  }
  s += '}';
  if (line_feed) s += '\n';
  return s;
}

inline constexpr std::string_view kReceiptPrefix = R"({"receipt":")";

// As the relay writes it, with its line feed.
inline std::string ReceiptText(uint64_t seq, bool delivered, bool stored) {
  std::string s(kReceiptPrefix);
  s += std::to_string(seq);
  s += delivered ? R"(","delivered":true)" : R"(","delivered":false)";
  s += stored ? R"(,"stored":true})" : R"(,"stored":false})";
  s += '\n';
  return s;
}

// The id a receipt names, if the text is one with a number for its id.
inline std::optional<uint64_t> ParseReceiptSeq(std::string_view text) {
  if (text.substr(0, kReceiptPrefix.size()) != kReceiptPrefix) return std::nullopt;
  const char* p = text.data() + kReceiptPrefix.size();
  const char* end = text.data() + text.size();
  uint64_t seq = 0;
  auto [q, ec] = std::from_chars(p, end, seq);
  if (ec != std::errc() || q == end || *q != '"') return std::nullopt;
  return seq;
}

// The part every sync marker of `id` starts with.
inline std::string MarkerPrefix(std::string_view id) {
  std::string s = R"({"sender":")";
  s += id;
  s += R"(","recever":")";
  s += id;
  s += R"(","content":"sync)";
  return s;
}

inline std::string MarkerText(std::string_view id, uint64_t n) {
  return MarkerPrefix(id) + ":" + std::to_string(n) + "\"}";
}

// The sequence number of a chat message from `sender`, if the text is one.
inline std::optional<uint64_t> ParseSeq(std::string_view text, std::string_view sender) {
  const std::string head = R"({"sender":")" + std::string(sender) + "\"";
  if (text.substr(0, head.size()) != head) return std::nullopt;
  constexpr std::string_view key = R"("content":")";
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const char* p = text.data() + at + key.size();
  const char* end = text.data() + text.size();
  uint64_t seq = 0;
  auto [q, ec] = std::from_chars(p, end, seq);
  if (ec != std::errc() || q == end || *q != ':') return std::nullopt;
  return seq;
}

}  // namespace loadgen
