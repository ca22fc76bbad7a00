// Registration, unregistration and delivery of the connection manager, with fake connections,
// a scripted friend lookup and a fake store call.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <string>
#include <vector>

#include "realtime_fakes.hpp"
#include "servegrpc/status.hpp"

namespace realtime_test {
namespace {

using realtime::Message;

// Checks the connection manager by running its coroutines on the fixture's io context, then
// comparing its tables with what the fake connections, the fake store and stderr recorded. The
// earlier tests finish one operation at a time through Do; the last two put several in flight with
// Start and pump with RunUntil, to pin the order in which they take effect. CountOf serves the log
// checks: it searches again from one past each hit until nothing is found.
int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

class ManagerTest : public ManagerFixture {
 protected:
  const std::vector<Message>& Stored() const { return store.stored; }
};

TEST_F(ManagerTest, StartsEmpty) {
  EXPECT_TRUE(manager->RegisteredUsers().empty());
  EXPECT_TRUE(manager->ListOwners().empty());
  EXPECT_FALSE(manager->Busy());
}

TEST_F(ManagerTest, ReregistrationReplacesTheConnectionAndEmptiesTheList) {
  auto a1 = Conn("a1"), a2 = Conn("a2"), b = Conn("b");
  // Only B's lookup names A. A has no friends scripted, so it is B's registration that puts B into
  // A's list, and nothing puts B back when A registers again.
  lookup.Set("B", {"A"});
  Do(manager->AddConnection("A", a1));
  EXPECT_EQ(manager->ConnectionOf("A"), a1);
  EXPECT_EQ(ListOf("A"), Strings{});
  Do(manager->AddConnection("B", b));
  ASSERT_EQ(ListOf("A"), Strings{"B"});

  Do(manager->AddConnection("A", a2));
  EXPECT_EQ(manager->ConnectionOf("A"), a2);
  EXPECT_EQ(ListOf("A"), Strings{});

  // Drops what a1 heard while it was A's connection, so that the checks below see only what
  // reaches it after a2 took over.
  a1->presences.clear();
  Do(manager->SendToReceiver({"B", "A", "hi"}));
  EXPECT_EQ(a2->messages, (std::vector<Message>{{"B", "A", "hi"}}));
  EXPECT_TRUE(a1->messages.empty());
  EXPECT_TRUE(a1->presences.empty());
}

// Table keys after each step of a sequence; Do() checks after every step that both tables hold
// the same keys.
TEST_F(ManagerTest, TablesKeepTheSameKeysThroughAnySequence) {
  std::map<std::string, std::shared_ptr<FakeConnection>> conns;
  for (const char* name : {"a1", "a2", "b", "e", "z"}) conns[name] = Conn(name);
  struct Step {
    bool add;
    std::string user;
    std::string conn;
    std::set<std::string> keys;
  };
  // The empty string is a user ID like the others, added in the third step and removed in the
  // ninth. Removing B a second time, or Z who never registered, leaves the keys as they were.
  const std::vector<Step> steps = {
      {true, "A", "a1", {"A"}},
      {true, "B", "b", {"A", "B"}},
      {true, "", "e", {"", "A", "B"}},
      {true, "A", "a2", {"", "A", "B"}},
      {false, "A", "a1", {"", "A", "B"}},  // a stale session leaves A to a2
      {false, "B", "b", {"", "A"}},
      {false, "B", "b", {"", "A"}},
      {false, "Z", "z", {"", "A"}},
      {false, "", "e", {"A"}},
      {false, "A", "a2", {}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    auto conn = conns.at(s.conn);
    Do(s.add ? manager->AddConnection(s.user, conn) : manager->RemoveConnection(s.user, conn));
    EXPECT_EQ(SetOf(manager->RegisteredUsers()), s.keys);
  }
}

// A is registered once or twice, B holds A in its list once; then one of A's sessions ends with
// its two removals.
TEST_F(ManagerTest, RemovalTouchesOnlyTheCallersOwnRegistration) {
  struct Case {
    std::string name;
    int registrations;
    bool latestEnds;
    bool registeredAfter;
    Strings listOfBAfter;
    // Notices sent after the session ended: {{}} is one notice carrying an empty list, {} is no
    // notice at all.
    std::vector<Strings> noticesToB;
  };
  const std::vector<Case> cases = {
      {"only session", 1, true, false, {}, {{}}},
      {"stale session", 2, false, true, {"A"}, {}},
      {"latest session", 2, true, false, {}, {{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    auto m = manager;
    lookup.Set("A", {"B"});
    auto b = Conn("b");
    std::vector<std::shared_ptr<FakeConnection>> sessions;
    // B has to be online first: A's registration then finds it and enters A into B's list.
    Do(m->AddConnection("B", b));
    for (int i = 0; i < c.registrations; ++i) {
      sessions.push_back(Conn("a" + std::to_string(i)));
      Do(m->AddConnection("A", sessions.back()));
    }
    auto ending = c.latestEnds ? sessions.back() : sessions.front();
    // Forgets the notices of A's arrival, leaving only those that the removals cause.
    b->presences.clear();

    Do(m->RemoveConnection("A", ending));
    // The repeat must change nothing: when A's current session ends, B gets one notice and not
    // two.
    Do(m->RemoveConnection("A", ending));

    EXPECT_EQ(m->IsRegistered("A"), c.registeredAfter);
    if (c.registeredAfter) {
      EXPECT_EQ(m->ConnectionOf("A"), sessions.back());
    }
    EXPECT_EQ(ListOf("B"), c.listOfBAfter);
    EXPECT_EQ(b->presences, c.noticesToB);
  }
}

TEST_F(ManagerTest, Delivery) {
  struct Case {
    std::string name;
    Message msg;
    bool receiverFails;
    // Whether the message is handed to the receiver's connection and then stored. A failed write
    // still counts, so that case expects true here along with its log line.
    bool delivered;
    std::string logLine;  // expected alone in the log; empty: nothing logged
  };
  const auto brokenPipe = make_error_code(boost::asio::error::broken_pipe);
  const std::vector<Case> cases = {
      {"registered receiver", {"A", "B", "hi"}, false, true, ""},
      {"absent receiver", {"A", "Z", "hi"}, false, false, "Recever Z not found \n"},
      {"write fails",
       {"A", "B", "hi"},
       true,
       true,
       "Error Sening message to B : " + brokenPipe.message() + "\n"},
      {"to oneself", {"A", "A", "me"}, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // The store's record is cleared by hand, so that each case compares only its own message.
    store.stored.clear();
    std::map<std::string, std::shared_ptr<FakeConnection>> conns = {{"A", Conn("a")},
                                                                    {"B", Conn("b")}};
    for (auto& [user, conn] : conns) Do(manager->AddConnection(user, conn));
    // Set after the registrations, so that the failure belongs to the delivery and not to the
    // setup.
    if (c.receiverFails) conns.at(c.msg.Recever)->failWith = brokenPipe;

    testing::internal::CaptureStderr();
    Do(manager->SendToReceiver(c.msg));
    const std::string log = testing::internal::GetCapturedStderr();

    for (auto& [user, conn] : conns) {
      // An absent receiver leaves both connections without the message; with A writing to A, the
      // sender's own connection is the one that gets it.
      const bool receives = c.delivered && user == c.msg.Recever;
      EXPECT_EQ(conn->messages, receives ? std::vector<Message>{c.msg} : std::vector<Message>{})
          << user;
    }
    EXPECT_EQ(Stored(), c.delivered ? std::vector<Message>{c.msg} : std::vector<Message>{});
    if (c.logLine.empty()) {
      EXPECT_EQ(log, "");
    } else {
      // One newline and one match together mean that the expected text is the only line, while
      // text ahead of it on that line is still allowed.
      EXPECT_EQ(CountOf(log, "\n"), 1) << log;
      EXPECT_EQ(CountOf(log, c.logLine), 1) << log;
    }
    // Neither an absent receiver nor a failed write costs anyone their registration.
    EXPECT_EQ(SetOf(manager->RegisteredUsers()), (std::set<std::string>{"A", "B"}));
  }
}

TEST_F(ManagerTest, FailedStoreIsLoggedAndTheSessionGoesOn) {
  int stores = 0;
  // The counter goes up before the comparison, so the first store is refused and later ones
  // succeed.
  store.answer = [&](const Message&) {
    return ++stores == 1 ? servegrpc::Status(servegrpc::StatusCode::INTERNAL, "refused")
                         : servegrpc::Status::OK;
  };
  auto a = Conn("a"), b = Conn("b");
  Do(manager->AddConnection("A", a));
  Do(manager->AddConnection("B", b));

  testing::internal::CaptureStderr();
  Do(manager->SendToReceiver({"A", "B", "one"}));
  const std::string log = testing::internal::GetCapturedStderr();
  // Built with the same formatter as the status text, so the test pins the words around it and not
  // the formatter's own layout.
  const std::string expected =
      "error Saving message to gRPC B :" +
      servegrpc::FormatRpcError(servegrpc::Status(servegrpc::StatusCode::INTERNAL, "refused")) +
      "\n";
  EXPECT_EQ(CountOf(log, expected), 1) << log;

  Do(manager->SendToReceiver({"A", "B", "two"}));
  EXPECT_EQ(b->messages, (std::vector<Message>{{"A", "B", "one"}, {"A", "B", "two"}}));
  // The fake records what it was asked to store even when it answers with a failure, so the
  // refused message is listed too.
  EXPECT_EQ(Stored(), (std::vector<Message>{{"A", "B", "one"}, {"A", "B", "two"}}));
}

TEST_F(ManagerTest, DeliveriesToOneReceiverRunOneAfterTheOther) {
  EventLog events;
  store.events = &events;
  auto r = Conn("R", &events);
  r->turns = 5;
  Do(manager->AddConnection("A", Conn("a")));
  Do(manager->AddConnection("B", Conn("b")));
  Do(manager->AddConnection("R", r));

  bool first = false, second = false;
  // Both deliveries are started before the loop is pumped for either, so the second is pending
  // while the first is under way.
  Start(io, manager->SendToReceiver({"A", "R", "first"}), &first);
  Start(io, manager->SendToReceiver({"B", "R", "second"}), &second);
  ASSERT_TRUE(RunUntil(io, [&] { return first && second; }));

  // "store first" comes before the second write begins: a delivery keeps its turn through the
  // store call, not just through the write.
  EXPECT_EQ(events.Events(),
            (Strings{"write+ R message first", "write- R message first", "store first",
                     "write+ R message second", "write- R message second", "store second"}));
  EXPECT_FALSE(r->overlapped);
  ExpectSettled();
}

TEST_F(ManagerTest, SlowStoreHoldsEveryOtherOperationBack) {
  EventLog events;
  store.events = &events;
  // The store call for this content stays open until hold.Open(), which freezes the first delivery
  // after its write.
  store.holdContent = "slow";
  auto a = Conn("A", &events), b = Conn("B", &events), c = Conn("C", &events);
  Do(manager->AddConnection("A", a));
  Do(manager->AddConnection("B", b));

  bool slow = false, added = false, sent = false, removed = false;
  Start(io, manager->SendToReceiver({"A", "B", "slow"}), &slow);
  // The others start only once the store call is held, so they meet a delivery that already has
  // its turn.
  ASSERT_TRUE(RunUntil(io, [&] { return store.holding; }));
  Start(io, manager->AddConnection("C", c), &added);
  Start(io, manager->SendToReceiver({"B", "A", "next"}), &sent);
  Start(io, manager->RemoveConnection("B", b), &removed);
  // A context that ran out of work is stopped, and poll() on a stopped one returns without running
  // anything; the checks below would then pass without the new operations having had a chance.
  io.restart();
  io.poll();

  // Even adding C, who has no part in the held message, has to wait: operations are held back for
  // the whole manager, not per user.
  EXPECT_FALSE(added || sent || removed);
  EXPECT_FALSE(manager->IsRegistered("C"));
  EXPECT_TRUE(manager->IsRegistered("B"));
  EXPECT_TRUE(a->messages.empty());

  store.hold.Open();
  ASSERT_TRUE(RunUntil(io, [&] { return slow && added && sent && removed; }));
  Drain(io);
  ExpectSettled();
  // The held operations follow in turn after "store slow". No friends are scripted, so adding C
  // and removing B write nothing, and only the two deliveries leave events.
  EXPECT_EQ(events.Events(),
            (Strings{"write+ B message slow", "write- B message slow", "store slow",
                     "write+ A message next", "write- A message next", "store next"}));
  EXPECT_TRUE(manager->IsRegistered("C"));
  EXPECT_FALSE(manager->IsRegistered("B"));
}

}  // namespace
}  // namespace realtime_test
