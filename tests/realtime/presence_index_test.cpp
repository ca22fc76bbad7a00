// The presence index on its own: lists, their reverse index, and the IDs held as registered on
// other relays moving in and out of the table as users register and leave here.

#include "realtime/presence_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using realtime::Connection;
using realtime::PresenceIndex;
using Strings = std::vector<std::string>;

bool Consistent(const PresenceIndex& index) { return index.Consistent(); }

// The IDs of `entry`'s list, in its order.
Strings ListOf(const PresenceIndex::Entry& entry) {
  Strings ids;
  for (const auto* held : entry.list) ids.emplace_back(held->id());
  return ids;
}

TEST(PresenceIndex, PeerHeldIdsFollowTheirUserInAndOutOfTheTable) {
  PresenceIndex index;
  auto& a = index.Register("A", nullptr);
  auto& b = index.Register("B", nullptr);
  // P is registered on another relay: A and B hold it there.
  EXPECT_TRUE(index.AddAny(a, "P"));
  EXPECT_TRUE(index.AddAny(b, "P"));
  EXPECT_FALSE(index.AddAny(b, "P"));
  EXPECT_EQ(index.PeerIDs(), Strings{"P"});
  ASSERT_TRUE(Consistent(index));

  // P registers here: its entry takes over the holders, and a list emptied later finds it.
  auto& p = index.Register("P", nullptr);
  EXPECT_TRUE(index.PeerIDs().empty());
  EXPECT_EQ(p.holders.size(), 2u);
  ASSERT_TRUE(Consistent(index));

  // P leaves for another relay again, still held by both.
  index.Detach(index.find("P"));
  EXPECT_FALSE(index.contains("P"));
  EXPECT_EQ(index.PeerIDs(), Strings{"P"});
  ASSERT_TRUE(Consistent(index));

  // Taken out of A's list by its set, then B's list emptied: nobody holds P, so it goes.
  EXPECT_TRUE(index.Remove(a, *index.PeerHeld("P")));
  EXPECT_FALSE(index.Remove(a, *index.PeerHeld("P")));
  index.PeerHeld("P")->holders.erase(&a);
  index.Clear(b);
  EXPECT_TRUE(index.PeerIDs().empty());
  EXPECT_EQ(ListOf(*index.find("A")), Strings{});
  EXPECT_TRUE(Consistent(index));
}

TEST(PresenceIndex, ARegistrationAgainEmptiesTheListAndKeepsItsHolders) {
  PresenceIndex index;
  auto& a = index.Register("A", nullptr);
  auto& b = index.Register("B", nullptr);
  EXPECT_TRUE(index.Add(a, b));
  EXPECT_TRUE(index.Add(b, a));

  auto& again = index.Register("B", nullptr);
  EXPECT_EQ(&again, &b);
  EXPECT_EQ(ListOf(b), Strings{});
  EXPECT_EQ(ListOf(a), Strings{"B"});  // A's list still holds B, through B's same entry
  EXPECT_TRUE(a.holders.empty());
  EXPECT_TRUE(Consistent(index));
}

// A record keeps its ID's bytes after its own members, at a place that differs between an entry
// and the record of an ID registered elsewhere: every ID reads back whole through both kinds and
// each move between them, whatever its length (empty, inside the record's chunk, just past it,
// longer than any string keeps inline).
TEST(PresenceIndex, IdsOfEveryLengthReadBackThroughBothKindsOfRecord) {
  for (const std::size_t length : {0, 1, 8, 9, 16, 17, 300}) {
    const std::string p(length, 'p');
    const std::string owner = "owner of " + std::to_string(length);
    PresenceIndex index;
    auto& a = index.Register(owner, nullptr);
    ASSERT_TRUE(index.AddAny(a, p)) << length;
    ASSERT_NE(index.PeerHeld(p), nullptr) << length;
    EXPECT_EQ(index.PeerHeld(p)->id(), p) << length;
    EXPECT_EQ(index.PeerIDs(), Strings{p}) << length;

    // Registered here: the entry that takes over the holders has the same ID.
    auto& entry = index.Register(p, nullptr);
    EXPECT_EQ(entry.id(), p) << length;
    EXPECT_EQ(index.find(p), &entry) << length;
    EXPECT_EQ(ListOf(a), Strings{p}) << length;

    // Gone to another relay again, still held: a record of that kind again.
    index.Detach(&entry);
    ASSERT_NE(index.PeerHeld(p), nullptr) << length;
    EXPECT_EQ(index.PeerHeld(p)->id(), p) << length;
    EXPECT_EQ(ListOf(a), Strings{p}) << length;
    EXPECT_EQ(index.find(owner)->id(), owner) << length;
    EXPECT_TRUE(Consistent(index)) << length;
  }
}

}  // namespace
