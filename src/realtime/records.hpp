#pragma once

// The records exchanged with clients. Plain standard C++, so that the JSON reader and writer
// that handle them build without Boost (the fuzz targets build them with clang alone).

#include <string>
#include <vector>

namespace realtime {

// The chat message record. The field is spelled "Recever", as on the wire.
struct Message {
  std::string Sender;
  std::string Recever;
  std::string Content;

  bool operator==(const Message&) const = default;
};

// The presence notification: the receiving user's whole online-friends list.
struct PresenceUpdate {
  std::vector<std::string> onlineFriends;

  bool operator==(const PresenceUpdate&) const = default;
};

}  // namespace realtime
