// Online-friends lists and presence notifications, with fake connections and a scripted
// friend lookup.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <string>
#include <vector>

#include "realtime_fakes.hpp"

namespace realtime_test {
namespace {

using Notices = std::vector<Strings>;

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

class PresenceTest : public ManagerFixture {};

// The walk asks once, under the lock, and only when another user is registered; the fetch task
// asks once more, without the lock.
TEST_F(PresenceTest, LookupsPerRegistration) {
  for (int others : {0, 1, 3}) {
    SCOPED_TRACE(others);
    Reset();
    const std::string user = "U" + std::to_string(others);
    std::vector<std::shared_ptr<FakeConnection>> conns;
    for (int i = 0; i < others; ++i) {
      conns.push_back(Conn("o"));
      Do(manager->AddConnection(user + "-other" + std::to_string(i), conns.back()));
    }
    lookup.Set(user, {"X"});
    auto u = Conn("u");
    Do(manager->AddConnection(user, u));

    const std::vector<bool> expected =
        others == 0 ? std::vector<bool>{false} : std::vector<bool>{true, false};
    EXPECT_EQ(lookup.LockedAtCall(user), expected);
    EXPECT_TRUE(u->presences.empty());
    for (const auto& c : conns) EXPECT_TRUE(c->presences.empty());
  }
}

TEST_F(PresenceTest, FriendsLearnOfEachOtherComingAndGoing) {
  lookup.Set("A", {"B"});
  lookup.Set("B", {"A"});
  auto a = Conn("a"), b = Conn("b");
  Do(manager->AddConnection("A", a));
  Do(manager->AddConnection("B", b));
  EXPECT_EQ(a->presences, (Notices{{"B"}}));  // from B's registration
  EXPECT_EQ(b->presences, (Notices{{"A"}}));  // from B's fetch task
  EXPECT_EQ(ListOf("B"), Strings{"A"});

  Do(manager->RemoveConnection("B", b));
  Do(manager->RemoveConnection("B", b));
  EXPECT_EQ(a->presences, (Notices{{"B"}, {}}));
  EXPECT_EQ(b->presences, (Notices{{"A"}}));
  EXPECT_EQ(ListOf("A"), Strings{});
}

TEST_F(PresenceTest, ListsKeepRepeatsAndTheUsersOwnId) {
  struct Case {
    std::string name;
    Strings friendsOfA;  // A registers first when set
    Strings friendsOfU;
    Notices toA;
    Notices toU;
  };
  const std::vector<Case> cases = {
      {"friend named twice", {"U"}, {"A", "A"}, {{"U"}}, {{"A"}, {"A", "A"}}},
      {"own ID named", {}, {"U"}, {}, {{"U"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    auto a = Conn("a"), u = Conn("u");
    lookup.Set("A", c.friendsOfA);
    lookup.Set("U", c.friendsOfU);
    if (!c.friendsOfA.empty()) Do(manager->AddConnection("A", a));
    Do(manager->AddConnection("U", u));
    EXPECT_EQ(a->presences, c.toA);
    EXPECT_EQ(u->presences, c.toU);
    EXPECT_EQ(ListOf("U"), c.toU.back());
  }
}

TEST_F(PresenceTest, FriendWhoRegistersWhileTheFetchWaitsEndsUpTwice) {
  lookup.Set("U", {"F"});
  lookup.Set("F", {"U"});
  lookup.HoldNext("U");
  auto u = Conn("u"), f = Conn("f");
  Do(manager->AddConnection("U", u));
  // Completes although U's fetch task is waiting: the task waits without the lock.
  Do(manager->AddConnection("F", f));
  EXPECT_EQ(u->presences, (Notices{{"F"}}));
  EXPECT_EQ(f->presences, (Notices{{"U"}}));

  lookup.Release("U");
  Drain(io);
  ExpectSettled();
  EXPECT_EQ(ListOf("U"), (Strings{"F", "F"}));
  EXPECT_EQ(u->presences, (Notices{{"F"}, {"F", "F"}}));
}

TEST_F(PresenceTest, EachUnregistrationRemovesOneOccurrence) {
  lookup.Set("B", {"A"});
  auto a = Conn("a"), b1 = Conn("b1"), b2 = Conn("b2"), b3 = Conn("b3");
  Do(manager->AddConnection("A", a));
  for (const auto& b : {b1, b2, b3}) Do(manager->AddConnection("B", b));
  EXPECT_EQ(a->presences, (Notices{{"B"}, {"B", "B"}, {"B", "B", "B"}}));

  // The latest session ends: one occurrence per removal, the third stays.
  Do(manager->RemoveConnection("B", b3));
  Do(manager->RemoveConnection("B", b3));
  EXPECT_EQ(ListOf("A"), Strings{"B"});
  // An earlier session ends while B is not registered: its removal still runs.
  Do(manager->RemoveConnection("B", b1));
  EXPECT_EQ(ListOf("A"), Strings{});
  EXPECT_EQ(a->presences, (Notices{{"B"}, {"B", "B"}, {"B", "B", "B"}, {"B", "B"}, {"B"}, {}}));
}

TEST_F(PresenceTest, SecondRegistrationStartsTheListAfresh) {
  lookup.Set("A", {"B"});
  lookup.Set("B", {"A"});
  auto a = Conn("a"), b1 = Conn("b1"), b2 = Conn("b2");
  Do(manager->AddConnection("A", a));
  Do(manager->AddConnection("B", b1));
  Do(manager->AddConnection("B", b2));
  EXPECT_EQ(ListOf("B"), Strings{"A"});
  EXPECT_EQ(b1->presences, (Notices{{"A"}}));
  EXPECT_EQ(b2->presences, (Notices{{"A"}}));
  EXPECT_EQ(ListOf("A"), (Strings{"B", "B"}));
  EXPECT_EQ(a->presences, (Notices{{"B"}, {"B", "B"}}));
}

// A and C are online; B, whose friends they are, registers (or, in the last case, leaves) while
// some connections fail their writes. Both of A and C fail, so that a walk that stopped at its
// first failure shows whatever the table's order.
TEST_F(PresenceTest, FailedWritesAreLoggedAndNothingIsUndone) {
  struct Case {
    std::string name;
    Strings failing;
    bool leaves;
    Strings logLines;
    std::map<std::string, Strings> lists;
  };
  const auto brokenPipe = make_error_code(boost::asio::error::broken_pipe);
  const std::string err = " : " + brokenPipe.message() + "\n";
  const std::vector<Case> cases = {
      {"friends' connections, the walk goes on",
       {"A", "C"},
       false,
       {"Error notifiying A about B" + err, "Error notifiying C about B" + err},
       {{"A", {"B"}}, {"B", {"A", "C"}}, {"C", {"B"}}}},
      {"own connection, the fetch task ends",
       {"B"},
       false,
       {"Error notifiying B about A" + err},
       {{"A", {"B"}}, {"B", {"A"}}, {"C", {"B"}}}},
      {"friends' connections on leaving, the walk goes on",
       {"A", "C"},
       true,
       {"Error notifiying A about B" + err, "Error notifiying C about B" + err},
       {{"A", {}}, {"C", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    lookup.Set("B", {"A", "C"});
    std::map<std::string, std::shared_ptr<FakeConnection>> conns = {
        {"A", Conn("a")}, {"B", Conn("b")}, {"C", Conn("c")}};
    Do(manager->AddConnection("A", conns["A"]));
    Do(manager->AddConnection("C", conns["C"]));
    if (c.leaves) Do(manager->AddConnection("B", conns["B"]));
    for (const auto& user : c.failing) conns[user]->failWith = brokenPipe;

    testing::internal::CaptureStderr();
    if (c.leaves) {
      Do(manager->RemoveConnection("B", conns["B"]));
    } else {
      Do(manager->AddConnection("B", conns["B"]));
    }
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(CountOf(log, "\n"), static_cast<int>(c.logLines.size())) << log;
    for (const auto& line : c.logLines) EXPECT_EQ(CountOf(log, line), 1) << log;
    std::map<std::string, Strings> lists(manager->onlineFriends.begin(),
                                         manager->onlineFriends.end());
    EXPECT_EQ(lists, c.lists);
  }
}

TEST_F(PresenceTest, IdsAreComparedByteForByte) {
  lookup.Set("A", {"b"});
  lookup.Set("B", {"a"});
  auto a = Conn("a"), b = Conn("b");
  Do(manager->AddConnection("A", a));
  Do(manager->AddConnection("B", b));
  EXPECT_EQ(lookup.Calls("B"), 2);
  EXPECT_EQ(ListOf("A"), Strings{});
  EXPECT_EQ(ListOf("B"), Strings{});
  EXPECT_TRUE(a->presences.empty());
  EXPECT_TRUE(b->presences.empty());
}

// U's fetch task gets its list only after U has left, and, in the second case, come back.
TEST_F(PresenceTest, FetchTaskForAUserWhoLeftMeanwhile) {
  for (bool comesBack : {false, true}) {
    SCOPED_TRACE(comesBack ? "came back" : "left");
    Reset();
    lookup.Set("U", {"F"});
    lookup.Set("F", {"U"});
    lookup.HoldNext("U");
    auto u1 = Conn("u1"), u2 = Conn("u2"), f = Conn("f");
    Do(manager->AddConnection("U", u1));
    Do(manager->AddConnection("F", f));
    Do(manager->RemoveConnection("U", u1));
    Do(manager->RemoveConnection("U", u1));
    if (comesBack) Do(manager->AddConnection("U", u2));

    lookup.Release("U");
    Drain(io);
    ExpectSettled();
    EXPECT_EQ(u1->presences, (Notices{{"F"}}));
    if (comesBack) {
      EXPECT_EQ(ListOf("U"), (Strings{"F", "F"}));
      EXPECT_EQ(u2->presences, (Notices{{"F"}, {"F", "F"}}));
    } else {
      EXPECT_FALSE(manager->onlineFriends.contains("U"));
      EXPECT_EQ(ListOf("F"), Strings{});
    }
  }
}

}  // namespace
}  // namespace realtime_test
