#pragma once

// The records exchanged with clients. Plain standard C++, so that the JSON reader and writer
// that handle them build without Boost (the fuzz targets build them with clang alone).

#include <optional>
#include <string>
#include <vector>

namespace realtime {

// The chat message record. The field is spelled "Recever", as on the wire.
struct Message {
  std::string Sender;
  std::string Recever;
  std::string Content;
  // The client's "id" of this one message, for its receipt; never carried over to the next
  // message, and never written to a receiver.
  std::optional<std::string> Id = std::nullopt;

  bool operator==(const Message&) const = default;
};

// The presence notification: the receiving user's whole online-friends list.
struct PresenceUpdate {
  std::vector<std::string> onlineFriends;

  bool operator==(const PresenceUpdate&) const = default;
};

// What became of one message that carried an id, for the connection that sent it. `error` is
// empty exactly when `stored` is true.
struct Receipt {
  std::string id;
  bool delivered = false;
  bool stored = false;
  std::string error;

  bool operator==(const Receipt&) const = default;
};

}  // namespace realtime
