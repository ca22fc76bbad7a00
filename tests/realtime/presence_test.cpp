// Online-friends lists and presence notifications, with fake connections and a scripted
// friend lookup.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <map>
#include <memory>
#include <set>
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

// Reads the update only once its write has waited, as a connection whose queue is full would.
class LateReader : public FakeConnection {
 public:
  using FakeConnection::FakeConnection;
  asio::awaitable<boost::system::error_code> WritePresence(
      const realtime::PresenceUpdate& update) override {
    for (int i = 0; i < 3; ++i) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    presences.push_back(update.onlineFriends);
    co_return boost::system::error_code{};
  }
};

// Two relays' managers on one thread, each writing a notice while the other's waits: each
// record carries its own owner's list to the end of its write.
TEST_F(PresenceTest, NoticesInFlightAtOnceKeepTheirOwnLists) {
  auto other =
      realtime::NewConnectionManager(io.get_executor(), lookup.Function(), store.Function());
  lookup.Set("A", {"B"});
  lookup.Set("B", {"A"});
  lookup.Set("C", {"D", "E"});
  lookup.Set("D", {"C"});
  lookup.Set("E", {"C"});
  auto a = std::make_shared<LateReader>("a"), c = std::make_shared<LateReader>("c");
  Do(manager->AddConnection("A", a));
  Do(other->AddConnection("C", c));
  Do(other->AddConnection("E", Conn("e")));
  ASSERT_EQ(c->presences, (Notices{{"E"}}));

  bool bDone = false, dDone = false;
  Start(io, manager->AddConnection("B", Conn("b")), &bDone);
  Start(io, other->AddConnection("D", Conn("d")), &dDone);
  ASSERT_TRUE(RunUntil(io, [&] { return bDone && dDone; }));
  Drain(io);
  EXPECT_EQ(a->presences, (Notices{{"B"}}));
  EXPECT_EQ(c->presences, (Notices{{"E"}, {"E", "D"}}));
}

// Friend lists keep the backend's repeats; an online-friends list names a friend once.
TEST_F(PresenceTest, RepeatedFriendIsListedOnceAndTheUsersOwnIdCounts) {
  struct Case {
    std::string name;
    Strings friendsOfA;  // A registers first when set
    Strings friendsOfU;
    Notices toA;
    Notices toU;
  };
  const std::vector<Case> cases = {
      {"friend named twice", {"U"}, {"A", "A"}, {{"U"}}, {{"A"}}},
      {"both named twice", {"U", "U"}, {"A", "A"}, {{"U"}}, {{"A"}}},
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

// The friend comes into U's list through its own registration; U's fetch task then finds it
// there and neither adds it again nor notifies.
TEST_F(PresenceTest, FriendWhoRegistersWhileTheFetchWaitsIsListedOnce) {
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
  EXPECT_EQ(ListOf("U"), Strings{"F"});
  EXPECT_EQ(u->presences, (Notices{{"F"}}));
}

// B opens several sessions (old tabs) while its friend A is online, then closes them one by one,
// each ending with the session's two removals. A hears of B once when B first comes and once when
// the current session ends; an older session's end changes nothing.
TEST_F(PresenceTest, SessionsOfOneUserComeAndGoOnce) {
  for (int sessions : {1, 2, 3, 5}) {
    for (bool oldestFirst : {true, false}) {
      SCOPED_TRACE(std::to_string(sessions) + (oldestFirst ? " oldest first" : " newest first"));
      Reset();
      lookup.Set("A", {"B"});
      lookup.Set("B", {"A", "A"});  // following and follower
      auto a = Conn("a");
      Do(manager->AddConnection("A", a));
      std::vector<std::shared_ptr<FakeConnection>> bs;
      for (int i = 0; i < sessions; ++i) {
        bs.push_back(Conn("b" + std::to_string(i)));
        Do(manager->AddConnection("B", bs.back()));
        EXPECT_EQ(bs.back()->presences, (Notices{{"A"}}));
      }
      EXPECT_EQ(a->presences, (Notices{{"B"}}));
      EXPECT_EQ(ListOf("A"), Strings{"B"});

      auto order = bs;
      if (!oldestFirst) std::reverse(order.begin(), order.end());
      bool currentEnded = false;
      for (const auto& b : order) {
        Do(manager->RemoveConnection("B", b));
        Do(manager->RemoveConnection("B", b));
        currentEnded = currentEnded || b == bs.back();
        EXPECT_EQ(ListOf("A"), currentEnded ? Strings{} : Strings{"B"});
        EXPECT_EQ(manager->IsRegistered("B"), !currentEnded);
      }
      EXPECT_EQ(a->presences, (Notices{{"B"}, {}}));
      for (const auto& b : bs) EXPECT_EQ(b->presences, (Notices{{"A"}}));
    }
  }
}

// Each notice differs from the one before by one ID added at the end or one ID taken out.
::testing::AssertionResult StepsByOne(const Notices& notices) {
  Strings before;
  for (size_t i = 0; i < notices.size(); ++i) {
    const Strings& now = notices[i];
    bool added = now.size() == before.size() + 1 &&
                 std::equal(before.begin(), before.end(), now.begin()) &&
                 std::find(before.begin(), before.end(), now.back()) == before.end();
    bool removed = false;
    for (size_t j = 0; !added && !removed && j < before.size(); ++j) {
      Strings without = before;
      without.erase(without.begin() + static_cast<long>(j));
      removed = without == now;
    }
    if (!added && !removed) return ::testing::AssertionFailure() << "notice " << i;
    before = now;
  }
  return ::testing::AssertionSuccess();
}

// Many mutual friends, each friend list naming every other user twice, register all at once, so
// that registrations and fetch tasks interleave; then all but one leave at once.
TEST_F(PresenceTest, MutualFriendsComingAndGoingAtOnce) {
  constexpr int kUsers = 120;
  Strings users;
  for (int i = 0; i < kUsers; ++i) users.push_back("u" + std::to_string(i));
  std::map<std::string, std::shared_ptr<FakeConnection>> conns;
  for (const auto& user : users) {
    Strings friends;
    for (int round = 0; round < 2; ++round) {
      for (const auto& other : users) {
        if (other != user) friends.push_back(other);
      }
    }
    lookup.Set(user, friends);
    conns[user] = Conn(user);
  }

  auto added = std::make_unique<bool[]>(kUsers);
  for (int i = 0; i < kUsers; ++i) {
    Start(io, manager->AddConnection(users[i], conns[users[i]]), &added[i]);
  }
  ASSERT_TRUE(RunUntil(io, [&] { return std::count(&added[0], &added[kUsers], true) == kUsers; }));
  Drain(io);
  ExpectSettled();
  for (const auto& user : users) {
    SCOPED_TRACE(user);
    Strings list = ListOf(user), others;
    for (const auto& other : users) {
      if (other != user) others.push_back(other);
    }
    std::sort(list.begin(), list.end());
    std::sort(others.begin(), others.end());
    EXPECT_EQ(list, others);
    EXPECT_EQ(conns[user]->presences.size(), static_cast<size_t>(kUsers - 1));
    EXPECT_TRUE(StepsByOne(conns[user]->presences));
  }

  const std::string stays = users.front();
  auto left = std::make_unique<bool[]>(kUsers);
  for (int i = 1; i < kUsers; ++i) {
    auto session = [](std::shared_ptr<realtime::ConnectionManager> m, std::string user,
                      std::shared_ptr<FakeConnection> conn) -> asio::awaitable<void> {
      co_await m->RemoveConnection(user, conn);
      co_await m->RemoveConnection(user, conn);
    };
    Start(io, session(manager, users[i], conns[users[i]]), &left[i]);
  }
  ASSERT_TRUE(
      RunUntil(io, [&] { return std::count(&left[1], &left[kUsers], true) == kUsers - 1; }));
  Drain(io);
  ExpectSettled();
  EXPECT_EQ(SetOf(manager->RegisteredUsers()), (std::set<std::string>{stays}));
  EXPECT_EQ(ListOf(stays), Strings{});
  const auto& notices = conns[stays]->presences;
  EXPECT_EQ(notices.size(), static_cast<size_t>(2 * (kUsers - 1)));
  EXPECT_TRUE(StepsByOne(notices));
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
  // A's list holds B already: B's second registration neither adds it again nor notifies A.
  EXPECT_EQ(ListOf("A"), Strings{"B"});
  EXPECT_EQ(a->presences, (Notices{{"B"}}));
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
    EXPECT_EQ(Lists(), c.lists);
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
      EXPECT_EQ(ListOf("U"), Strings{"F"});
      EXPECT_EQ(u2->presences, (Notices{{"F"}}));
    } else {
      EXPECT_FALSE(SetOf(manager->ListOwners()).contains("U"));
      EXPECT_EQ(ListOf("F"), Strings{});
    }
  }
}

// Registrations made while the backend failed their lookups, and the backend answering again.
class LookupsMadeAgain : public ManagerFixture {
 protected:
  void BackendAnswers() {
    lookup.failing = false;
    manager->RetryFailedLookups();
    Drain(io);
    ExpectSettled();
  }
};

// C's lookups fail (both, or one of them); once the backend answers, what the failed one left
// undone is made, and nothing twice: A, online before, and C end up in each other's lists with
// one notice each.
TEST_F(LookupsMadeAgain, WhicheverFailedIsMadeOnceTheBackendAnswers) {
  struct Case {
    std::string name;
    std::set<int> failedCalls;  // of C's: 0 the registration's, 1 the fetch task's
    Notices toABefore, toCBefore;
    int lookupsOfC;
  };
  const std::vector<Case> cases = {
      {"both", {0, 1}, {}, {}, 3},
      {"the registration's", {0}, {}, {{"A"}}, 3},
      {"the fetch task's", {1}, {{"C"}}, {}, 3},
      {"none", {}, {{"C"}}, {{"A"}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lookup = ScriptedLookup(io.get_executor());  // C's calls counted from 0 again
    Reset();
    lookup.Set("A", {"C"});
    lookup.Set("C", {"A", "Z"});
    auto a = Conn("a"), cc = Conn("c");
    Do(manager->AddConnection("A", a));
    lookup.FailCalls("C", c.failedCalls);
    Do(manager->AddConnection("C", cc));
    EXPECT_EQ(a->presences, c.toABefore);
    EXPECT_EQ(cc->presences, c.toCBefore);

    BackendAnswers();
    EXPECT_EQ(a->presences, (Notices{{"C"}}));
    EXPECT_EQ(cc->presences, (Notices{{"A"}}));
    EXPECT_EQ(ListOf("A"), Strings{"C"});
    EXPECT_EQ(ListOf("C"), Strings{"A"});
    EXPECT_EQ(lookup.Calls("C"), c.lookupsOfC);
    // Made once: a later recovery asks nothing more.
    BackendAnswers();
    EXPECT_EQ(lookup.Calls("C"), c.lookupsOfC);
  }
}

// D registers after C while the backend answers again, so D and C have each other already:
// the retry adds only A, and neither D nor C hears of the other a second time.
TEST_F(LookupsMadeAgain, FriendsWhoHaveTheUserAlreadyHearNothingMore) {
  lookup.Set("A", {"C"});
  lookup.Set("C", {"A", "D"});
  lookup.Set("D", {"C"});
  auto a = Conn("a"), c = Conn("c"), d = Conn("d");
  Do(manager->AddConnection("A", a));
  lookup.failing = true;
  Do(manager->AddConnection("C", c));
  lookup.failing = false;
  Do(manager->AddConnection("D", d));
  EXPECT_EQ(c->presences, (Notices{{"D"}}));
  EXPECT_EQ(d->presences, (Notices{{"C"}}));

  BackendAnswers();
  EXPECT_EQ(a->presences, (Notices{{"C"}}));
  EXPECT_EQ(c->presences, (Notices{{"D"}, {"D", "A"}}));
  EXPECT_EQ(d->presences, (Notices{{"C"}}));
}

// A user who left is forgotten; one who came back is left to the new registration.
TEST_F(LookupsMadeAgain, ARegistrationThatEndedIsForgotten) {
  for (bool comesBack : {false, true}) {
    SCOPED_TRACE(comesBack ? "came back" : "left");
    Reset();
    lookup.Set("A", {"C"});
    lookup.Set("C", {"A"});
    auto a = Conn("a"), c1 = Conn("c1"), c2 = Conn("c2");
    Do(manager->AddConnection("A", a));
    lookup.failing = true;
    Do(manager->AddConnection("C", c1));
    Do(manager->RemoveConnection("C", c1));
    Do(manager->RemoveConnection("C", c1));
    lookup.failing = false;
    if (comesBack) Do(manager->AddConnection("C", c2));
    const int lookups = lookup.Calls("C");

    BackendAnswers();
    EXPECT_EQ(lookup.Calls("C"), lookups);
    EXPECT_TRUE(c1->presences.empty());
    EXPECT_EQ(a->presences, comesBack ? Notices{{"C"}} : Notices{});
    EXPECT_EQ(c2->presences, comesBack ? Notices{{"A"}} : Notices{});
  }
}

// One registration's lookup fails again when it is made again (the backend refuses that user,
// or is gone again): it waits for the next recovery, and the walk goes on to the others.
TEST_F(LookupsMadeAgain, ALookupThatFailsAgainWaitsForTheNextTime) {
  for (const std::string failsAgain : {"C", "E"}) {
    SCOPED_TRACE(failsAgain);
    lookup = ScriptedLookup(io.get_executor());
    Reset();
    lookup.Set("A", {"C", "E"});
    lookup.Set("C", {"A"});
    lookup.Set("E", {"A"});
    std::map<std::string, std::shared_ptr<FakeConnection>> conns = {
        {"A", Conn("a")}, {"C", Conn("c")}, {"E", Conn("e")}};
    Do(manager->AddConnection("A", conns["A"]));
    lookup.failing = true;
    Do(manager->AddConnection("C", conns["C"]));
    Do(manager->AddConnection("E", conns["E"]));
    lookup.FailCalls(failsAgain, {2});
    const std::string madeFirst = failsAgain == "C" ? "E" : "C";

    BackendAnswers();
    EXPECT_EQ(ListOf("A"), Strings{madeFirst});
    EXPECT_EQ(conns[madeFirst]->presences, (Notices{{"A"}}));
    EXPECT_TRUE(conns[failsAgain]->presences.empty());
    EXPECT_EQ(lookup.Calls(failsAgain), 3);

    BackendAnswers();
    EXPECT_EQ(ListOf("A"), (Strings{madeFirst, failsAgain}));
    EXPECT_EQ(conns["A"]->presences, (Notices{{madeFirst}, {madeFirst, failsAgain}}));
    EXPECT_EQ(conns[failsAgain]->presences, (Notices{{"A"}}));
    EXPECT_EQ(lookup.Calls(failsAgain), 4);
    EXPECT_EQ(lookup.Calls(madeFirst), 3);
  }
}

// The backend comes back while a retry is still under way: the registrations that failed
// meanwhile are made in the same walk, not left for a recovery that may not come.
TEST_F(LookupsMadeAgain, ARecoveryDuringTheWalkIsNotLost) {
  lookup.Set("A", {"C", "E"});
  lookup.Set("C", {"A"});
  lookup.Set("E", {"A"});
  auto a = Conn("a"), c = Conn("c"), e = Conn("e");
  Do(manager->AddConnection("A", a));
  lookup.failing = true;
  Do(manager->AddConnection("C", c));
  lookup.failing = false;
  lookup.HoldNext("C");
  manager->RetryFailedLookups();
  Drain(io);
  lookup.failing = true;
  Do(manager->AddConnection("E", e));
  lookup.failing = false;
  manager->RetryFailedLookups();
  lookup.Release("C");
  Drain(io);
  ExpectSettled();
  EXPECT_EQ(c->presences, (Notices{{"A"}}));
  EXPECT_EQ(e->presences, (Notices{{"A"}}));
  EXPECT_EQ(ListOf("A").size(), 2u);
}

// Past the bound a failed registration is not remembered, with one log line for the crowd.
TEST_F(LookupsMadeAgain, PastTheBoundARegistrationKeepsWhatItHas) {
  manager->SetFailedLookupRoom(1);
  lookup.Set("A", {"C", "E", "G"});
  for (const char* user : {"C", "E", "G"}) lookup.Set(user, {"A"});
  auto a = Conn("a"), c = Conn("c"), e = Conn("e"), g = Conn("g");
  Do(manager->AddConnection("A", a));
  lookup.failing = true;
  testing::internal::CaptureStderr();
  Do(manager->AddConnection("C", c));
  Do(manager->AddConnection("E", e));
  Do(manager->AddConnection("G", g));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(log, "presence: 1 registrations wait for their friend lookups already"), 1)
      << log;

  BackendAnswers();
  EXPECT_EQ(a->presences, (Notices{{"C"}}));
  EXPECT_EQ(c->presences, (Notices{{"A"}}));
  EXPECT_TRUE(e->presences.empty());
  EXPECT_TRUE(g->presences.empty());
}

}  // namespace
}  // namespace realtime_test
