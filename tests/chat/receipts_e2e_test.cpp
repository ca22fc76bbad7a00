// Receipts and the storing of undelivered messages over real WebSocket connections to the
// in-process front: what the sender is told for each outcome, in the order of its messages.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay_harness.hpp"
#include "test_client.hpp"

namespace endpoint_test {
namespace {

std::string Receipt(const std::string& id, bool delivered, bool stored,
                    const std::string& error = "") {
  std::string r = R"({"receipt":")" + id + R"(","delivered":)" + (delivered ? "true" : "false") +
                  R"(,"stored":)" + (stored ? "true" : "false");
  if (!error.empty()) r += R"(,"error":")" + error + "\"";
  return r + "}\n";
}

// The backend refuses a message whose content is "refuse", and answers "down" as a backend
// that cannot be reached (what a call also reports while calls fail fast after a time-out).
void ScriptStores(Relay& relay) {
  relay.backend().SetStoreHandler([](const MessageRequest& req, MessageResponse*) {
    if (req.content() == "refuse") return servegrpc::Status(servegrpc::StatusCode::INTERNAL, "no");
    if (req.content() == "down") {
      return servegrpc::Status(servegrpc::StatusCode::UNAVAILABLE, "connection refused");
    }
    return servegrpc::Status::OK;
  });
}

TEST(Receipts, OneForEachMessageWithAnIdTellingWhatBecameOfIt) {
  struct Case {
    std::string name;
    bool storeUndelivered;
    std::string sent;                    // alice's message
    std::optional<std::string> receipt;  // what alice gets back; nothing for no receipt
    std::optional<std::string> relayed;  // what bob gets
    bool stored;
  };
  const std::string id64(64, 'i');
  const std::string id65(65, 'i');
  const std::vector<Case> cases = {
      {"delivered and stored", false,
       R"({"sender":"alice","recever":"bob","content":"1","id":"a1"})", Receipt("a1", true, true),
       Chat("alice", "bob", "1"), true},
      {"no id, no receipt", false, R"({"sender":"alice","recever":"bob","content":"2"})",
       std::nullopt, Chat("alice", "bob", "2"), true},
      {"the id is not carried over", false, R"({"content":"3"})", std::nullopt,
       Chat("alice", "bob", "3"), true},
      {"id member name case-folded, escaped on the way back", false,
       R"({"sender":"alice","recever":"bob","content":"4","ID":"x<\"y"})",
       Receipt(R"(x\u003c\"y)", true, true), Chat("alice", "bob", "4"), true},
      {"an id that is not a string is no id", false,
       R"({"sender":"alice","recever":"bob","content":"5","id":17})", std::nullopt,
       Chat("alice", "bob", "5"), true},
      {"not found", false, R"({"sender":"alice","recever":"zed","content":"6","id":"a6"})",
       Receipt("a6", false, false, "receiver not found"), std::nullopt, false},
      {"not found, stored undelivered", true,
       R"({"sender":"alice","recever":"zed","content":"7","id":"a7"})", Receipt("a7", false, true),
       std::nullopt, true},
      {"store refused", false, R"({"sender":"alice","recever":"bob","content":"refuse","id":"a8"})",
       Receipt("a8", true, false, "store failed"), Chat("alice", "bob", "refuse"), true},
      {"backend not answering", false,
       R"({"sender":"alice","recever":"bob","content":"down","id":"a9"})",
       Receipt("a9", true, false, "backend not answering"), Chat("alice", "bob", "down"), true},
      {"foreign sender", false, R"({"sender":"mallory","recever":"bob","content":"x","id":"a10"})",
       Receipt("a10", false, false, "foreign sender"), std::nullopt, false},
      {"id of 64 bytes", false,
       R"({"sender":"alice","recever":"bob","content":"11","id":")" + id64 + "\"}",
       Receipt(id64, true, true), Chat("alice", "bob", "11"), true},
      {"id too long: refused", false,
       R"({"sender":"alice","recever":"bob","content":"12","id":")" + id65 + "\"}",
       Receipt("", false, false, "id longer than 64 bytes"), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayFeatures features;
    features.receipts = true;
    features.delivery.storeUndelivered = c.storeUndelivered;
    Relay relay({}, {}, features);
    ScriptStores(relay);
    auto bob = OpenChat(relay, "/ws/bob");
    auto alice = OpenChat(relay, "/ws/alice");
    ASSERT_TRUE(bob && alice);
    // A first message gives the carried-over case its sender and receiver.
    alice->SendFrame(kText, R"({"sender":"alice","recever":"bob","content":"0"})");
    ASSERT_EQ(bob->ReadText(), Chat("alice", "bob", "0"));
    alice->SendFrame(kText, c.sent);
    // A marker behind it: the next record alice reads is the case's receipt, or the marker's.
    alice->SendFrame(kText, R"({"sender":"alice","recever":"bob","content":"end","id":"end"})");
    if (c.receipt) EXPECT_EQ(alice->ReadText(), *c.receipt);
    EXPECT_EQ(alice->ReadText(), Receipt("end", true, true));
    if (c.relayed) EXPECT_EQ(bob->ReadText(), *c.relayed);
    EXPECT_EQ(bob->ReadText(), Chat("alice", "bob", "end"));
    ASSERT_TRUE(relay.WaitForStores(2 + (c.stored ? 1 : 0)));
    EXPECT_EQ(relay.backend().CountCalls("SendMessage"), 2 + (c.stored ? 1 : 0));
    if (!c.relayed && c.storeUndelivered) {
      EXPECT_TRUE(relay.log().WaitFor("Recever zed not found \n")) << "the line stays";
    }
  }
}

TEST(Receipts, ComeInTheOrderOfTheMessagesUnderLoad) {
  RelayFeatures features;
  features.receipts = true;
  Relay relay({}, {}, features);
  auto bob = OpenChat(relay, "/ws/bob");
  auto alice = OpenChat(relay, "/ws/alice");
  ASSERT_TRUE(bob && alice);
  // Delivered and stored, not found, and dropped at once, interleaved: the quick outcomes must
  // not overtake the ones that wait for the backend.
  constexpr int kMessages = 300;
  std::string burst;
  for (int i = 0; i < kMessages; ++i) {
    const char* to = i % 3 == 0 ? "bob" : i % 3 == 1 ? "zed" : "bob";
    const char* from = i % 3 == 2 ? "mallory" : "alice";
    burst += ClientFrame(kText, std::string(R"({"sender":")") + from + R"(","recever":")" + to +
                                    R"(","content":"m","id":")" + std::to_string(i) + "\"}");
  }
  alice->Send(burst);
  for (int i = 0; i < kMessages; ++i) {
    const std::string expected =
        i % 3 == 0   ? Receipt(std::to_string(i), true, true)
        : i % 3 == 1 ? Receipt(std::to_string(i), false, false, "receiver not found")
                     : Receipt(std::to_string(i), false, false, "foreign sender");
    ASSERT_EQ(alice->ReadText(), expected) << i;
  }
}

TEST(Receipts, OffByDefaultAnIdChangesNothing) {
  Relay relay;
  auto bob = OpenChat(relay, "/ws/bob");
  auto alice = OpenChat(relay, "/ws/alice");
  ASSERT_TRUE(bob && alice);
  alice->SendFrame(kText, R"({"sender":"alice","recever":"bob","content":"hi","id":"a1"})");
  alice->SendFrame(kText, R"({"sender":"alice","recever":"zed","content":"lost","id":"a2"})");
  EXPECT_EQ(bob->ReadText(), Chat("alice", "bob", "hi"));
  ASSERT_TRUE(relay.log().WaitFor("Recever zed not found \n"));
  EXPECT_EQ(relay.backend().CountCalls("SendMessage"), 1u) << "not found is not stored";
  // Nothing came back to alice: her next record is bob's message.
  bob->SendFrame(kText, R"({"sender":"bob","recever":"alice","content":"back"})");
  EXPECT_EQ(alice->ReadText(), Chat("bob", "alice", "back"));
}

}  // namespace
}  // namespace endpoint_test
