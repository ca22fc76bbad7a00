// Several connections of one user over real WebSocket connections to the in-process front:
// each gets every message, the user's own messages reach its other connections, and the one a
// newer connection replaces gets a close frame saying so.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "frames.hpp"
#include "relay_harness.hpp"
#include "test_client.hpp"

namespace endpoint_test {
namespace {

TEST(Devices, EveryConnectionOfAUserGetsEachMessageTheOldestIsReplaced) {
  RelayFeatures features;
  features.delivery.devicesPerUser = 2;
  features.receipts = true;
  Relay relay({}, {}, features);
  relay.backend().SetFriends("alice", {{"bob"}});
  relay.backend().SetFriends("bob", {{"alice"}});
  auto bob = OpenChat(relay, "/ws/bob");
  ASSERT_TRUE(bob);
  auto tab0 = OpenChat(relay, "/ws/alice");
  ASSERT_TRUE(tab0);
  EXPECT_EQ(bob->ReadText(), "{\"onlineFriends\":[\"alice\"]}\n");
  EXPECT_EQ(tab0->ReadText(), "{\"onlineFriends\":[\"bob\"]}\n");
  auto tab1 = OpenChat(relay, "/ws/alice");
  ASSERT_TRUE(tab1);
  EXPECT_EQ(tab1->ReadText(), "{\"onlineFriends\":[\"bob\"]}\n") << "its own list at once";
  auto tab2 = OpenChat(relay, "/ws/alice");
  ASSERT_TRUE(tab2);
  EXPECT_EQ(tab2->ReadText(), "{\"onlineFriends\":[\"bob\"]}\n");

  // The third tab replaced the first, which is told why and then ends.
  auto close = tab0->ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, kClose);
  EXPECT_EQ(close->payload,
            wire_test::ClosePayload(4001, "replaced by a newer connection of this user"));
  tab0->SendFrame(kClose, wire_test::ClosePayload(4001));
  EXPECT_TRUE(tab0->EndsWithoutMoreBytes());

  bob->SendFrame(kText, R"({"sender":"bob","recever":"alice","content":"hi"})");
  EXPECT_EQ(tab1->ReadText(), Chat("bob", "alice", "hi"));
  EXPECT_EQ(tab2->ReadText(), Chat("bob", "alice", "hi"));
  tab1->SendFrame(kText, R"({"sender":"alice","recever":"bob","content":"yo","id":"r1"})");
  EXPECT_EQ(bob->ReadText(), Chat("alice", "bob", "yo"));
  EXPECT_EQ(tab2->ReadText(), Chat("alice", "bob", "yo")) << "the other tab shows it too";
  EXPECT_EQ(tab1->ReadText(), "{\"receipt\":\"r1\",\"delivered\":true,\"stored\":true}\n")
      << "the sending tab gets its receipt, not a copy";
  ASSERT_TRUE(relay.WaitForStores(2));

  // Bob hears of alice leaving once, when her last tab goes.
  tab1->SendFrame(kClose, wire_test::ClosePayload(1000));
  EXPECT_TRUE(tab1->ReadFrame());
  tab2->SendFrame(kClose, wire_test::ClosePayload(1000));
  EXPECT_TRUE(tab2->ReadFrame());
  EXPECT_EQ(bob->ReadText(), "{\"onlineFriends\":[]}\n");
  EXPECT_EQ(relay.backend().CountCalls("SendMessage"), 2u) << "each message stored once";
}

}  // namespace
}  // namespace endpoint_test
