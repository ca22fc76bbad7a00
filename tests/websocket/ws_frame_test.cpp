/*
 * Feeds hand-built client frames to the WebSocket frame parser and compares the resulting events
 * with expected lists. Most tests build a byte stream, pass it through Feed, which turns each
 * event into a short string, and compare whole lists, so a missing, extra or reordered event fails
 * the test. The table-driven cases share one body that cuts the same stream at several piece
 * sizes. Separate tests cover the accepted close codes, the message size limit and use of the
 * parser after a release. The last two check frame header writing and close error texts, which
 * need no parser.
 */
#include "websocket/ws_frame.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "feed_parser.hpp"
#include "frames.hpp"

namespace {

using namespace wire_test;
using endpoint::ws::Event;
using endpoint::ws::EventKind;
using endpoint::ws::FrameParser;

// Gives an event a text form that can be compared and printed on failure. Only close and fault
// events carry a code in it, so a close with code 1001 and reason "bye" becomes "close:1001:bye",
// and an empty payload leaves nothing after the last colon.
std::string Describe(const Event& ev) {
  switch (ev.kind) {
    case EventKind::kNeedMore:
      return "more";
    case EventKind::kMessage:
      return "message:" + std::string(ev.payload);
    case EventKind::kPing:
      return "ping:" + std::string(ev.payload);
    case EventKind::kPong:
      return "pong:" + std::string(ev.payload);
    case EventKind::kClose:
      return "close:" + std::to_string(ev.code) + ":" + std::string(ev.payload);
    case EventKind::kFault:
      return "fault:" + std::to_string(ev.code) + ":" + std::string(ev.payload);
  }
  // Reached only if the kind is none of those listed above; no expected list holds this text, so
  // such an event fails its test.
  return "?";
}

// Records every event of `stream`, fed in pieces, up to the first fault.
std::vector<std::string> Feed(const std::string& stream, std::size_t chunk, bool direct = false,
                              std::size_t max = endpoint::ws::kMaxMessageSize) {
  // A new parser for each call, so no half-read message or earlier fault carries over between
  // piece sizes.
  FrameParser parser(max);
  std::vector<std::string> events;
  FeedParser(parser, stream, chunk, direct, [&](const Event& ev) {
    // The event is turned into its own string before the message is released below, so the
    // recorded text does not depend on what the parser does with its buffer afterwards.
    events.push_back(Describe(ev));
    if (ev.kind == EventKind::kMessage) parser.ReleaseMessage();
    // True marks the fault as the last event wanted; close events return false, so frames after a
    // close are still read.
    return ev.kind == EventKind::kFault;
  });
  return events;
}

// One row of the tables below: raw stream bytes and the Describe texts expected from them, in
// order. GoogleTest uses the name as part of the test name, so it must be unique within its table
// and hold only letters, digits and underscores.
struct StreamCase {
  const char* name;
  std::string stream;
  std::vector<std::string> want;
};

class Frames : public testing::TestWithParam<StreamCase> {};

// Every way of cutting the stream into pieces gives the same events.
TEST_P(Frames, SameEventsForEverySplit) {
  const auto& c = GetParam();
  // Pieces of one byte split every header, length and mask key, while size + 1 exceeds the stream
  // and leaves it uncut. The sizes between move the cuts around: a masked "hi" takes 2 + 4 + 2 = 8
  // bytes, so pieces of 7 leave one payload byte for the second.
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, c.stream.size() + 1}) {
    EXPECT_EQ(Feed(c.stream, chunk), c.want) << "pieces of " << chunk;
    EXPECT_EQ(Feed(c.stream, chunk, true), c.want) << "direct, pieces of " << chunk;
  }
}

// Payload of n bytes cycling through a to z. The cycle of 26 is not a multiple of the 4-byte mask
// key, so bytes unmasked at the wrong phase or taken from the wrong place show up in the
// comparison.
std::string Repeat(std::size_t n) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Start of the Describe text for a protocol error, code 1002; the Faults table appends the reason
// to it.
const std::string kFault = "fault:1002:";

// Data frames and how they join into messages. Lengths 300 and 70000 need the 16-bit and 64-bit
// length fields, since one byte holds at most 125 and two bytes at most 65535. In OddMaskPhases
// the first fragment ends one byte into the mask key (13 % 4 = 1), yet the next frame must start
// its key from the first byte. Control frames between fragments are reported at once, before the
// message they interrupt, and even a close does not end that message here.
INSTANTIATE_TEST_SUITE_P(
    Data, Frames,
    testing::Values(StreamCase{"Text", Text("hi"), {"message:hi"}},
                    StreamCase{"Binary", Binary("{\"a\":1}"), {"message:{\"a\":1}"}},
                    StreamCase{"Empty", Text(""), {"message:"}},
                    StreamCase{
                        "TwoMessages", Text("one") + Binary("two"), {"message:one", "message:two"}},
                    StreamCase{"Fragmented",
                               Text("ab", false) + Continuation("cd", false) + Continuation("ef"),
                               {"message:abcdef"}},
                    StreamCase{"EmptyFragments",
                               Binary("", false) + Continuation("", false) + Continuation("x"),
                               {"message:x"}},
                    StreamCase{"ControlBetweenFragments",
                               Text("ab", false) + Control(0x9, "p") + Continuation("cd", false) +
                                   Control(0xA, "q") + CloseFrame(1000) + Continuation("ef"),
                               {"ping:p", "pong:q", "close:1000:", "message:abcdef"}},
                    StreamCase{"Length16", Text(Repeat(300)), {"message:" + Repeat(300)}},
                    StreamCase{"Length64", Text(Repeat(70000)), {"message:" + Repeat(70000)}},
                    StreamCase{"OddMaskPhases",
                               Text(Repeat(13), false) + Continuation(Repeat(29)),
                               {"message:" + Repeat(13) + Repeat(29)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Control frames that must be accepted. A payload of 125 bytes is the longest allowed. A close
// without a body is reported as 1005, a code that may not itself be sent, as the Faults table
// checks.
INSTANTIATE_TEST_SUITE_P(
    Control, Frames,
    testing::Values(
        StreamCase{"Ping", Control(0x9, "hello") + Text("x"), {"ping:hello", "message:x"}},
        StreamCase{"EmptyPing", Control(0x9, ""), {"ping:"}},
        StreamCase{"LongestPing", Control(0x9, Repeat(125)), {"ping:" + Repeat(125)}},
        StreamCase{"Pong", Control(0xA, "x"), {"pong:x"}},
        StreamCase{"CloseEmpty", Control(0x8, ""), {"close:1005:"}},
        StreamCase{"Close1000", CloseFrame(1000), {"close:1000:"}},
        StreamCase{"CloseReason", CloseFrame(1001, "bye"), {"close:1001:bye"}},
        StreamCase{"CloseUtf8Reason", CloseFrame(4999, "\xC3\xA9"), {"close:4999:\xC3\xA9"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Streams that must end in a protocol error. Events completed before the bad frame are still
// reported, and nothing after it is: in FaultIsFinal the ping comes out, the stray continuation
// faults, and the text "b" never appears. CloseTooLong has a two-byte code, 0x03E8 = 1000, plus
// 124 bytes, which makes 126, one over the limit. The rsv values 4, 2 and 1 set one reserved bit
// each.
INSTANTIATE_TEST_SUITE_P(
    Faults, Frames,
    testing::Values(
        StreamCase{"Unmasked",
                   ClientFrame{.payload = "x", .masked = false}.Bytes(),
                   {kFault + "frame not masked"}},
        StreamCase{"UnmaskedAfterMessage",
                   Text("a") + ClientFrame{.opcode = 0x9, .masked = false}.Bytes(),
                   {"message:a", kFault + "frame not masked"}},
        StreamCase{
            "Rsv1", ClientFrame{.payload = "x", .rsv = 4}.Bytes(), {kFault + "reserved bits set"}},
        StreamCase{
            "Rsv2", ClientFrame{.payload = "x", .rsv = 2}.Bytes(), {kFault + "reserved bits set"}},
        StreamCase{
            "Rsv3", ClientFrame{.payload = "x", .rsv = 1}.Bytes(), {kFault + "reserved bits set"}},
        StreamCase{"Opcode3", ClientFrame{.opcode = 0x3}.Bytes(), {kFault + "undefined opcode 3"}},
        StreamCase{"OpcodeB", ClientFrame{.opcode = 0xB}.Bytes(), {kFault + "undefined opcode 11"}},
        StreamCase{"OpcodeF", ClientFrame{.opcode = 0xF}.Bytes(), {kFault + "undefined opcode 15"}},
        StreamCase{"PingNotFinal",
                   ClientFrame{.fin = false, .opcode = 0x9}.Bytes(),
                   {kFault + "control frame not final"}},
        StreamCase{"PingTooLong",
                   Control(0x9, Repeat(126)),
                   {kFault + "control frame longer than 125 bytes"}},
        StreamCase{"CloseTooLong",
                   Control(0x8, "\x03\xe8" + Repeat(124)),
                   {kFault + "control frame longer than 125 bytes"}},
        StreamCase{"LoneContinuation",
                   Continuation("x"),
                   {kFault + "continuation frame without a message under way"}},
        StreamCase{"ContinuationAfterEnd",
                   Text("a") + Continuation("x"),
                   {"message:a", kFault + "continuation frame without a message under way"}},
        StreamCase{"DataInsideFragmented",
                   Text("a", false) + Binary("b"),
                   {kFault + "new data frame inside a fragmented message"}},
        StreamCase{"Close1004", CloseFrame(1004), {kFault + "invalid close code 1004"}},
        StreamCase{"Close1005Sent", CloseFrame(1005), {kFault + "invalid close code 1005"}},
        StreamCase{"Close1006", CloseFrame(1006), {kFault + "invalid close code 1006"}},
        StreamCase{"Close999", CloseFrame(999), {kFault + "invalid close code 999"}},
        StreamCase{"Close1014", CloseFrame(1014), {kFault + "invalid close code 1014"}},
        StreamCase{"Close2000", CloseFrame(2000), {kFault + "invalid close code 2000"}},
        StreamCase{"Close2999", CloseFrame(2999), {kFault + "invalid close code 2999"}},
        StreamCase{"Close5000", CloseFrame(5000), {kFault + "invalid close code 5000"}},
        StreamCase{
            "CloseBadUtf8", CloseFrame(1000, "a\xFF"), {kFault + "invalid UTF-8 in close reason"}},
        StreamCase{"CloseOneByte",
                   Control(0x8, "\x03") + Text("x"),
                   {kFault + "close frame with a one-byte body"}},
        StreamCase{"FaultIsFinal",
                   Control(0x9, "a") + Continuation("x") + Text("b"),
                   {"ping:a", kFault + "continuation frame without a message under way"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameParser, AcceptedCloseCodes) {
  // Together with the refused codes in the Faults table, these mark the edges of the accepted
  // ranges: 999, 1004 to 1006, 1014, 2999 and 5000 are refused next to accepted neighbours.
  for (int code :
       {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 3000, 4000, 4999}) {
    EXPECT_EQ(Feed(CloseFrame(static_cast<std::uint16_t>(code)), 64),
              std::vector<std::string>{"close:" + std::to_string(code) + ":"});
  }
}

// The limit is inclusive: a message of exactly the maximum size passes, both in one frame and as
// two fragments whose sizes add up to it.
TEST(FrameParser, LargestMessageIsReadWhole) {
  const std::size_t max = endpoint::ws::kMaxMessageSize;
  const std::string whole = Repeat(max);
  EXPECT_EQ(Feed(Text(whole), 4096, true), std::vector<std::string>{"message:" + whole});
  const std::string half = whole.substr(0, max / 2);
  EXPECT_EQ(Feed(Text(half, false) + Continuation(whole.substr(max / 2)), 1500, false),
            std::vector<std::string>{"message:" + whole});
}

// The limit applies to the sum of a message's fragments. With a limit of 30, fragments of 10 and
// 10 followed by a header announcing 11 make 31 and are refused, while 20 + 10 = 30 passes even
// with a 20-byte ping in between.
TEST(FrameParser, LargerMessageIsRefusedFromItsHeader) {
  const std::string kTooBig = "fault:1009:read limit exceeded";
  const std::size_t max = endpoint::ws::kMaxMessageSize;
  // Only the header is given: the limit must not wait for the payload.
  for (std::uint64_t len :
       {std::uint64_t{max + 1}, std::uint64_t{1} << 63, ~std::uint64_t{0} - 1}) {
    // The lengths are one byte over the limit, one with only the top bit set, and 2^64 - 2, where
    // adding as little as 2 would wrap to 0 and slip under a limit checked by a plain sum.
    EXPECT_EQ(Feed(ClientFrame{.length_override = len}.Bytes(), 1),
              std::vector<std::string>{kTooBig});
  }
  // Over the limit only when the fragments are added up.
  EXPECT_EQ(Feed(Text(Repeat(10), false) + Continuation(Repeat(10), false) +
                     ClientFrame{.opcode = 0, .length_override = 11}.Bytes(),
                 5, false, 30),
            std::vector<std::string>{kTooBig});
  // Control frames do not count toward it.
  EXPECT_EQ(Feed(Text(Repeat(20), false) + Control(0x9, Repeat(20)) + Continuation(Repeat(10)), 5,
                 false, 30),
            (std::vector<std::string>{"ping:" + Repeat(20), "message:" + Repeat(20) + Repeat(10)}));
}

TEST(FrameParser, FreesLargeMessageBuffer) {
  FrameParser parser;
  const std::string big = Text(Repeat(100000));
  std::size_t used = 0;
  Event ev = parser.Parse(big, &used);
  ASSERT_EQ(ev.kind, EventKind::kMessage);
  // One call takes the whole stream, header included, and reports that through used.
  EXPECT_EQ(used, big.size());
  parser.ReleaseMessage();
  // The parser keeps working on the same stream after a release.
  used = 0;
  ev = parser.Parse(Text("next"), &used);
  EXPECT_EQ(Describe(ev), "message:next");
}

// Checks both sides of each change of length form. Up to 125 the length sits in the second byte;
// 126 there announces two more bytes and 127 eight more, highest byte first, so 65536 ends in 00
// 01 00 00. The mask bit of the second byte stays clear.
TEST(FrameHeader, LengthForms) {
  struct Case {
    std::uint64_t len;
    std::string want;
  };
  // Texts with zero bytes are given an explicit size, as the literal would otherwise end at the
  // first zero.
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7D"},
      {126, std::string("\x81\x7E\x00\x7E", 4)},
      {65535, "\x81\x7E\xFF\xFF"},
      {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    std::uint8_t out[endpoint::ws::kMaxHeaderSize];
    std::size_t n = endpoint::ws::WriteFrameHeader(out, true, endpoint::ws::Opcode::kText, c.len);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.want) << c.len;
  }
  std::uint8_t out[endpoint::ws::kMaxHeaderSize];
  // The first byte joins the final bit, 0x80, with the opcode: a continuation that is not final
  // gives 0x00, a final pong 0x80 + 0x0A = 0x8A.
  ASSERT_EQ(endpoint::ws::WriteFrameHeader(out, false, endpoint::ws::Opcode::kContinuation, 5), 2u);
  EXPECT_EQ(out[0], 0x00);
  ASSERT_EQ(endpoint::ws::WriteFrameHeader(out, true, endpoint::ws::Opcode::kPong, 5), 2u);
  EXPECT_EQ(out[0], 0x8A);
}

// The bracketed name appears only for codes that have one, so 1012, 1013 and the 3000 and 4999
// cases show the bare number. The reason follows after a colon only when it is not empty.
TEST(CloseErrorText, NamesAndReasons) {
  struct Case {
    std::uint16_t code;
    std::string reason;
    std::string want;
  };
  const Case cases[] = {
      {1000, "", "websocket: close 1000 (normal)"},
      {1001, "bye", "websocket: close 1001 (going away): bye"},
      {1002, "", "websocket: close 1002 (protocol error)"},
      {1003, "", "websocket: close 1003 (unsupported data)"},
      {1005, "", "websocket: close 1005 (no status)"},
      {1006, "unexpected EOF", "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {1007, "", "websocket: close 1007 (invalid payload data)"},
      {1008, "", "websocket: close 1008 (policy violation)"},
      {1009, "", "websocket: close 1009 (message too big)"},
      {1010, "", "websocket: close 1010 (mandatory extension missing)"},
      {1011, "x", "websocket: close 1011 (internal server error): x"},
      {1012, "", "websocket: close 1012"},
      {1013, "later", "websocket: close 1013: later"},
      {3000, "", "websocket: close 3000"},
      {4999, "z", "websocket: close 4999: z"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint::ws::CloseErrorText(c.code, c.reason), c.want);
}

}  // namespace
