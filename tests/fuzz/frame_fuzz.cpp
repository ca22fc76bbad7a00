// Fuzz target of the frame parser. The first input byte picks a read limit and two ways of
// cutting the rest into pieces (one through the direct-read path); both must give the same
// events, and every event must keep the protocol's bounds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "feed_parser.hpp"
#include "support/utf8.hpp"
#include "websocket/ws_frame.hpp"

namespace {

using endpoint::ws::Event;
using endpoint::ws::EventKind;

// Aborts so that the fuzzer records the input as a crash, and unlike assert it also works in
// builds with NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Checks the bounds of one event, then flattens it to "kind:code:payload" so that two runs can be
// compared as plain strings.
std::string Record(const Event& ev, std::size_t limit) {
  switch (ev.kind) {
    case EventKind::kMessage:
      Check(ev.payload.size() <= limit);
      break;
    case EventKind::kPing:
    case EventKind::kPong:
      Check(ev.payload.size() <= endpoint::ws::kMaxControlPayload);
      break;
    case EventKind::kClose:
      Check(ev.code == endpoint::ws::kCloseNoStatus || endpoint::ws::AcceptedCloseCode(ev.code));
      Check(support::utf8::Valid(ev.payload));
      break;
    case EventKind::kFault:
      Check(ev.code == endpoint::ws::kCloseProtocolError ||
            ev.code == endpoint::ws::kCloseMessageTooBig);
      // A close frame's payload starts with a two-byte code, so the reason has to fit in what
      // remains.
      Check(!ev.payload.empty() && ev.payload.size() <= endpoint::ws::kMaxControlPayload - 2);
      break;
    case EventKind::kNeedMore:
      break;
  }
  return std::to_string(static_cast<int>(ev.kind)) + ":" + std::to_string(ev.code) + ":" +
         std::string(ev.payload);
}

std::vector<std::string> Run(std::string_view stream, std::size_t chunk, bool direct,
                             std::size_t limit) {
  endpoint::ws::FrameParser parser(limit);
  std::vector<std::string> events;
  wire_test::FeedParser(parser, stream, chunk, direct, [&](const Event& ev) {
    // Record copies the payload, so it has to come before the message is released.
    events.push_back(Record(ev, limit));
    if (ev.kind == EventKind::kMessage) parser.ReleaseMessage();
    return ev.kind == EventKind::kFault;
  });
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t limit = (mode & 0x80) ? 64 : endpoint::ws::kMaxMessageSize;
  // The low four bits give pieces of 1 to 16 bytes. Mode 0x95, for example, means limit 64, the
  // direct path and pieces of 6 bytes.
  const std::size_t chunk = 1 + (mode & 0x0F);
  // One more than the length puts the stream in a single piece and keeps the size above zero when
  // the stream is empty.
  const auto whole = Run(stream, stream.size() + 1, false, limit);
  Check(Run(stream, chunk, (mode & 0x10) != 0, limit) == whole);
  return 0;
}
