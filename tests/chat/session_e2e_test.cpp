// Chat sessions over real WebSocket connections to the in-process front: what is handed over,
// how a session ends, registration under the route's user ID, and presence on the wire.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "relay_harness.hpp"
#include "test_client.hpp"

namespace endpoint_test {
namespace {

// Each test starts its own Relay, connects raw clients under /ws/ paths and sends frames by hand,
// then checks one session's effect through the others. A delivery shows in what a second client
// reads, a store in the fake backend's calls, a dropped message or a session's end in the log.
// Sessions run apart from the test thread, so a step that depends on an earlier one first waits
// for a frame, a store or a log line.
TEST(ChatSession, HandsOverOnlyItsUsersMessagesReadIntoOneRecord) {
  Relay relay;
  auto bob = OpenChat(relay, "/ws/bob");
  auto alice = OpenChat(relay, "/ws/alice");
  ASSERT_TRUE(bob && alice);

  struct Step {
    uint8_t opcode;
    std::string payload;
    std::optional<std::string> relayed;  // what bob receives; nothing when dropped
  };
  const std::string hello = Chat("alice", "bob", "hello");
  // The order of the steps matters, because a message changes just the members it names and the
  // rest stay from earlier ones. After mallory's message a bare content is still mallory's and is
  // dropped; after "hello", a lone sender, null and {} each relay "hello" again. Member names
  // match in any letter case, but the value "Alice" does not equal the user "alice", and it stays
  // in the record until the last step sets the sender again.
  const Step steps[] = {
      {kText, R"({"recever":"bob","content":"no sender yet"})", std::nullopt},
      {kText,
       R"({"sender":"mallory","recever":"bob","content":"forged\n2026/01/01 00:00:00 fake"})",
       std::nullopt},
      {kText, R"({"content":"sender still mallory"})", std::nullopt},
      {kText, R"({"sender":"alice","recever":"bob","content":"hello"})", hello},
      {kText, R"({"sender":"alice"})", hello},
      {kText, "null", hello},
      {kText, "{}", hello},
      {kBinary, R"({"content":"as binary"})", Chat("alice", "bob", "as binary")},
      {kText, R"({"content":"first"}{"content":"second"})", Chat("alice", "bob", "first")},
      {kText, R"({"SENDER":"alice","Recever":"bob","CONTENT":"a<b&c","other":[1]})",
       Chat("alice", "bob", R"(a\u003cb\u0026c)")},
      {kText, R"({"sender":"Alice","content":"letter case differs"})", std::nullopt},
      {kText, R"({"sender":"alice","content":"last"})", Chat("alice", "bob", "last")},
  };
  // Counts the steps that expect a delivery, 8 of the 12, which is also the number of stores to
  // wait for.
  size_t relayed = 0;
  for (const auto& s : steps) {
    alice->SendFrame(s.opcode, s.payload);
    relayed += s.relayed.has_value();
  }
  // Bob reads just the expected texts, in order, so a message relayed by mistake shows up as a
  // mismatch at the next read.
  for (const auto& s : steps) {
    if (!s.relayed) continue;
    EXPECT_EQ(bob->ReadText(), *s.relayed) << s.payload;
  }
  ASSERT_TRUE(relay.WaitForStores(relayed));
  std::vector<std::string> stored;
  for (const auto& call : relay.backend().calls()) {
    if (call.method != "SendMessage") continue;
    EXPECT_EQ(call.message.sender(), "alice");
    EXPECT_EQ(call.message.receiver(), "bob");
    stored.push_back(call.message.content());
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"hello", "hello", "hello", "hello", "as binary",
                                              "first", "a<b&c", "last"}));
  // Values from clients cannot start a log line of their own.
  EXPECT_TRUE(relay.log().WaitFor(
      "Received message form mallory to bob : forged\\n2026/01/01 00:00:00 fake\n"));
  EXPECT_TRUE(relay.log().WaitFor("Received message form mallory to bob : sender still mallory"));
}

// Each message is answered before the next goes out, so every one arrives after the session
// has gone back to waiting: the record's members still carry over.
TEST(ChatSession, TheRecordCarriesOverWhileTheClientIsQuiet) {
  Relay relay;
  auto bob = OpenChat(relay, "/ws/bob");
  auto alice = OpenChat(relay, "/ws/alice");
  ASSERT_TRUE(bob && alice);
  const std::pair<const char*, std::string> steps[] = {
      {R"({"sender":"alice","recever":"bob","content":"one"})", Chat("alice", "bob", "one")},
      {R"({"content":"two"})", Chat("alice", "bob", "two")},
      {"{}", Chat("alice", "bob", "two")},
      {R"({"recever":"bob"})", Chat("alice", "bob", "two")},
  };
  for (const auto& [payload, relayed] : steps) {
    alice->SendFrame(kText, payload);
    EXPECT_EQ(bob->ReadText(), relayed) << payload;
  }
}

TEST(ChatSession, EndsOnAFailedReadAndUnregistersItsUser) {
  Relay relay;
  auto bob = OpenChat(relay, "/ws/bob");
  ASSERT_TRUE(bob);
  struct Case {
    const char* name;
    std::function<void(RawClient&)> act;
    // With no value here and cut false, the server must end the connection without sending a close
    // frame first.
    std::optional<std::string> closeReply;  // payload of the server's close frame
    bool cut;                               // the client is gone; nothing to read
    // Matched right after the "WebSocket error for user ... : " prefix; when empty, the prefix
    // alone is enough.
    std::string logTail;
  };
  const Case cases[] = {
      {"empty message", [](RawClient& c) { c.SendFrame(kText, ""); }, std::nullopt, false,
       "unexpected EOF"},
      {"only white space", [](RawClient& c) { c.SendFrame(kBinary, " \r\n\t"); }, std::nullopt,
       false, "unexpected EOF"},
      {"sender is a number", [](RawClient& c) { c.SendFrame(kText, R"({"sender":1})"); },
       std::nullopt, false, ""},
      {"close 1000", [](RawClient& c) { c.SendFrame(kClose, "\x03\xe8"); }, "\x03\xe8", false,
       "websocket: close 1000 (normal)"},
      {"close 1001 with a reason",
       [](RawClient& c) {
         // The literal is split because a hex escape takes every hex digit that follows, so the b
         // of "bye" would join \xe9. The two bytes are the close code, 0x03e9 = 1001; the expected
         // reply repeats the code without the reason.
         c.SendFrame(kClose,
                     "\x03\xe9"
                     "bye");
       },
       "\x03\xe9", false, "websocket: close 1001 (going away): bye"},
      {"ended without a close frame", [](RawClient& c) { c.Close(); }, std::nullopt, true,
       "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {"reset", [](RawClient& c) { c.Abort(); }, std::nullopt, true, "Connection reset by peer"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh user per case, user0 to user6, keeps one case's log lines from satisfying another's
    // waits.
    const std::string id = "user" + std::to_string(n++);
    auto client = OpenChat(relay, "/ws/" + id);
    ASSERT_TRUE(client) << c.name;
    c.act(*client);
    if (!c.cut) {
      if (c.closeReply) {
        auto f = client->ReadFrame();
        ASSERT_TRUE(f) << c.name;
        EXPECT_EQ(f->opcode, kClose) << c.name;
        EXPECT_EQ(f->payload, *c.closeReply) << c.name;
      }
      EXPECT_TRUE(client->EndsWithoutMoreBytes()) << c.name;
    }
    EXPECT_TRUE(relay.log().WaitFor("WebSocket error for user " + id + " : " + c.logTail))
        << c.name;
    // Sent after the session's error is logged, since an earlier message could still find the user
    // registered. "Recever ... not found" then shows that the registration is gone.
    bob->SendFrame(kText, R"({"sender":"bob","recever":")" + id + R"(","content":"x"})");
    EXPECT_TRUE(relay.log().WaitFor("Recever " + id + " not found \n")) << c.name;
  }
  // Neither the failed reads nor bob's messages to departed users may reach the store.
  EXPECT_EQ(relay.backend().CountCalls("SendMessage"), 0u);
}

TEST(ChatSession, RegistersTheUserIdCutFromThePathAsSent) {
  Relay relay;
  auto bob = OpenChat(relay, "/ws/bob");
  ASSERT_TRUE(bob);
  for (const char* path : {"/WS/Alice/", "/ws/a%20b", "/ws/x?token=1"}) {
    std::string id = path;
    // Takes what follows the four characters of "/ws/" up to the next slash or question mark:
    // "/WS/Alice/" gives "Alice", "/ws/x?token=1" gives "x". Without either, npos - 4 is still a
    // huge count and substr stops at the end, so "a%20b" stays undecoded.
    id = id.substr(4, id.find_first_of("/?", 4) - 4);
    auto client = OpenChat(relay, path);
    ASSERT_TRUE(client) << path;
    // A message is relayed when its sender equals the session's user ID, so bob's copy proves the
    // exact ID that was registered.
    client->SendFrame(kText, R"({"sender":")" + id + R"(","recever":"bob","content":"hi"})");
    EXPECT_EQ(bob->ReadText(), Chat(id, "bob", "hi")) << path;
  }
}

TEST(ChatSession, BytesSentWithTheHandshakeAreTheFirstMessage) {
  Relay relay;
  auto bob = OpenChat(relay, "/ws/bob");
  ASSERT_TRUE(bob);
  // The handshake and a first frame in one segment.
  auto alice =
      OpenChat(relay, "/ws/alice",
               ClientFrame(kText, R"({"sender":"alice","recever":"bob","content":"early"})"));
  ASSERT_TRUE(alice);
  // Bytes that arrive behind the upgrade request already belong to the session; if they were lost
  // with the handshake, bob would get nothing.
  EXPECT_EQ(bob->ReadText(), Chat("alice", "bob", "early"));
}

TEST(ChatSession, LargeMessagesAreRelayedWholeInOneFrameOrMany) {
  Relay relay;
  auto bob = OpenChat(relay, "/ws/bob");
  auto alice = OpenChat(relay, "/ws/alice");
  ASSERT_TRUE(bob && alice);
  const std::string content(300000, 'z');
  // Written with the members in the order the relay uses and nothing to escape, so the expected
  // output is this text plus a newline.
  const std::string json = R"({"sender":"alice","recever":"bob","content":")" + content + "\"}";
  alice->SendFrame(kText, json);
  EXPECT_EQ(bob->ReadText(), json + "\n");

  // The text is 300,047 bytes long, so it goes out as 301 frames, the last of 47 bytes. The first
  // carries the text opcode, the others 0 for a continuation, and just the last is marked final.
  for (size_t at = 0; at < json.size(); at += 1000) {
    const bool last = at + 1000 >= json.size();
    alice->SendFrame(at == 0 ? kText : 0, json.substr(at, 1000), last);
  }
  EXPECT_EQ(bob->ReadText(), json + "\n");
}

TEST(ChatSession, AnOlderSessionOfTheSameUserDoesNotUnregisterTheNewerOne) {
  Relay relay;
  auto first = OpenChat(relay, "/ws/alice");
  auto bob = OpenChat(relay, "/ws/bob");
  auto second = OpenChat(relay, "/ws/alice");
  ASSERT_TRUE(first && bob && second);
  first->SendFrame(kClose, "\x03\xe8");
  // Without this wait bob's message could arrive before the older session has ended, and the test
  // would pass without trying its clean-up.
  ASSERT_TRUE(relay.log().WaitFor("WebSocket error for user alice : websocket: close 1000"));
  bob->SendFrame(kText, R"({"sender":"bob","recever":"alice","content":"still there?"})");
  EXPECT_EQ(second->ReadText(), Chat("bob", "alice", "still there?"));
}

TEST(ChatSession, PresenceReachesFriendsOnTheWire) {
  Relay relay;
  // Only ben's list names ann, so what each receives does not depend on when ann's own
  // friend list arrives.
  relay.backend().SetFriends("ben", {{"ann"}});
  auto ann = OpenChat(relay, "/ws/ann");
  ASSERT_TRUE(ann);
  auto ben = OpenChat(relay, "/ws/ben");
  ASSERT_TRUE(ben);
  EXPECT_EQ(ann->ReadText(), "{\"onlineFriends\":[\"ben\"]}\n");
  EXPECT_EQ(ben->ReadText(), "{\"onlineFriends\":[\"ann\"]}\n");
  ben->SendFrame(kClose, "\x03\xe8");
  // When the last friend leaves, the list is sent as an empty array.
  EXPECT_EQ(ann->ReadText(), "{\"onlineFriends\":[]}\n");
}

}  // namespace
}  // namespace endpoint_test
