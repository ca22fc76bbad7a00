#pragma once

// Feeds a byte stream to a frame parser in pieces, as a connection's reads would, for the unit
// tests and the fuzz target alike (standard C++ only, so the fuzz build can use it).

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "websocket/ws_frame.hpp"

namespace wire_test {

// Pieces of `chunk` bytes; with `direct`, payload bytes go through DirectSpace()/Filled()
// whenever it offers room, as the connection does for long payloads. `on_event` gets every
// event but kNeedMore and returns true to stop. A Parse that consumes nothing, or more than it
// was given, aborts: it would hang or corrupt a connection.
template <class OnEvent>
void FeedParser(endpoint::ws::FrameParser& parser, std::string_view stream, std::size_t chunk,
                bool direct, OnEvent on_event) {
  using endpoint::ws::EventKind;
  auto handle = [&](const endpoint::ws::Event& ev) {
    return ev.kind != EventKind::kNeedMore && on_event(ev);
  };
  std::size_t pos = 0;
  while (pos < stream.size()) {
    const std::size_t n = std::min(chunk, stream.size() - pos);
    if (direct) {
      auto space = parser.DirectSpace(n);
      if (!space.empty()) {
        const std::size_t k = std::min(space.size(), n);
        std::memcpy(space.data(), stream.data() + pos, k);
        pos += k;
        if (handle(parser.Filled(k))) return;
        continue;
      }
    }
    std::string_view piece = stream.substr(pos, n);
    pos += n;
    while (!piece.empty()) {
      std::size_t used = 0;
      const bool stop = handle(parser.Parse(piece, &used));
      if (used == 0 || used > piece.size()) std::abort();
      piece.remove_prefix(used);
      if (stop) return;
    }
  }
}

}  // namespace wire_test
