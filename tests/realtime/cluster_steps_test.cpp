// The manager's steps in cluster mode, against a scripted cluster: users registered on other
// relays in this relay's lists and index, forwarded deliveries, a registration elsewhere
// replacing this one, and everything local while the relay is not joined.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "realtime/cluster_hooks.hpp"
#include "realtime_fakes.hpp"

namespace realtime_test {
namespace {

using Notices = std::vector<Strings>;

class ScriptedCluster : public realtime::ClusterHooks {
 public:
  bool joined = true;
  bool heldElsewhere = false;  // Unregistered's answer
  bool receiverFound = true;   // Forward's answer
  bool fetchHere = false;      // Fetch hands the list back to the manager
  // Each claim, with the friend lookups of the user made by then.
  std::vector<std::pair<std::string, int>> claimed;
  std::function<int(const std::string&)> lookupsOf;
  std::vector<std::pair<std::string, Strings>> registered;
  std::vector<std::pair<std::string, Strings>> announced;
  Strings unregistered;
  std::vector<realtime::Message> forwarded;
  std::vector<std::pair<std::string, Strings>> fetched;
  // Several devices per user: DeviceAdded's answer, and what the device steps were told.
  std::optional<const realtime::Connection*> replaceHere;
  std::vector<const realtime::Connection*> devicesAdded, devicesRemoved;
  std::vector<realtime::Message> echoed;
  bool holdForward = false;  // Forward waits at `forwardGate` while set
  bool forwarding = false;   // a Forward waits there
  Gate forwardGate;

  bool Joined() const override { return joined; }
  asio::awaitable<void> Claim(const std::string& user) override {
    claimed.emplace_back(user, lookupsOf ? lookupsOf(user) : -1);
    co_return;
  }
  asio::awaitable<void> Registered(const std::string& user, const Strings& friends) override {
    registered.emplace_back(user, friends);
    co_return;
  }
  asio::awaitable<void> Announce(const std::string& user, const Strings& friends) override {
    announced.emplace_back(user, friends);
    co_return;
  }
  asio::awaitable<bool> Unregistered(const std::string& user) override {
    unregistered.push_back(user);
    co_return heldElsewhere;
  }
  asio::awaitable<bool> Forward(const realtime::Message& msg) override {
    forwarded.push_back(msg);
    if (holdForward) {
      forwarding = true;
      co_await forwardGate.async_wait(asio::use_awaitable);
      forwarding = false;
    }
    co_return receiverFound;
  }
  asio::awaitable<std::optional<const realtime::Connection*>> DeviceAdded(
      const std::string&, const realtime::Connection* conn) override {
    devicesAdded.push_back(conn);
    co_return replaceHere;
  }
  asio::awaitable<void> DeviceRemoved(const std::string&,
                                      const realtime::Connection* conn) override {
    devicesRemoved.push_back(conn);
    co_return;
  }
  asio::awaitable<void> Echo(const realtime::Message& msg) override {
    echoed.push_back(msg);
    co_return;
  }
  asio::awaitable<bool> Fetch(const std::string& user, Strings friends) override {
    if (fetchHere) co_return false;
    fetched.emplace_back(user, std::move(friends));
    co_return true;
  }
};

class ClusterSteps : public ManagerFixture {
 protected:
  ClusterSteps() {
    manager->SetCluster(cluster);
    cluster->lookupsOf = [this](const std::string& user) { return lookup.Calls(user); };
  }

  // The steps other relays ask for, each in a turn of its own, as the node runs them.
  void PeerRegistered(std::string user, Strings friends) {
    Do([](auto m, std::string user, Strings friends) -> asio::awaitable<void> {
      auto turn = co_await m->TakeTurn(realtime::ConnectionManager::Place::kPeer);
      co_await turn.PeerRegistered(user, friends);
    }(manager, std::move(user), std::move(friends)));
  }
  void PeerUnregistered(std::string user) {
    Do([](auto m, std::string user) -> asio::awaitable<void> {
      auto turn = co_await m->TakeTurn(realtime::ConnectionManager::Place::kPeer);
      co_await turn.PeerUnregistered(user);
    }(manager, std::move(user)));
  }
  void DropPeerUsers() {
    Do([](auto m) -> asio::awaitable<void> {
      auto turn = co_await m->TakeTurn(realtime::ConnectionManager::Place::kPeer);
      co_await turn.DropPeerUsers();
    }(manager));
  }
  void DropReplaced(std::string user) {
    Do([](auto m, std::string user) -> asio::awaitable<void> {
      auto turn = co_await m->TakeTurn(realtime::ConnectionManager::Place::kPeer);
      turn.DropReplaced(user);
    }(manager, std::move(user)));
  }
  void DeliverFromPeer(realtime::Message msg) {
    Do([](auto m, realtime::Message msg) -> asio::awaitable<void> {
      auto turn = co_await m->TakeTurn(realtime::ConnectionManager::Place::kPeer);
      co_await turn.DeliverFromPeer(msg);
    }(manager, std::move(msg)));
  }
  void AppendFound(std::string user, Strings friends, std::vector<bool> elsewhere) {
    Do([](auto m, std::string user, Strings friends,
          std::vector<bool> elsewhere) -> asio::awaitable<void> {
      auto turn = co_await m->TakeTurn(realtime::ConnectionManager::Place::kPeer);
      co_await turn.AppendFound(user, friends, elsewhere);
    }(manager, std::move(user), std::move(friends), std::move(elsewhere)));
  }

  // Starts the steps of a presence-add from another relay and then two deliveries from one
  // sender, each in a turn of its own, as the inbox does; `*done` once all have run.
  void StartPeerSteps(bool* done) {
    Start(
        io,
        [](auto m) -> asio::awaitable<void> {
          using Place = realtime::ConnectionManager::Place;
          const std::string user = "P";
          const Strings friends{"R"};
          {
            auto turn = co_await m->TakeTurn(Place::kPeer);
            co_await turn.PeerRegistered(user, friends);
          }
          for (const std::string& content : Strings{"one", "two"}) {
            const realtime::Message msg{"X", "R", content};
            auto turn = co_await m->TakeTurn(Place::kPeer);
            co_await turn.DeliverFromPeer(msg);
          }
        }(manager),
        done);
  }

  std::shared_ptr<ScriptedCluster> cluster = std::make_shared<ScriptedCluster>();
};

TEST_F(ClusterSteps, RegistrationGoesToTheClusterAndTheFetchIsLeftToIt) {
  lookup.Set("A", {"B", "C"});
  auto a = Conn("a");
  Do(manager->AddConnection("A", a));
  // Claimed before the lookup, which may take long; then its list goes to the cluster (asked
  // even alone: the other relays need it).
  EXPECT_EQ(cluster->claimed, (std::vector<std::pair<std::string, int>>{{"A", 0}}));
  ASSERT_EQ(cluster->registered.size(), 1u);
  EXPECT_EQ(cluster->registered[0].second, (Strings{"B", "C"}));
  ASSERT_EQ(cluster->fetched.size(), 1u);
  EXPECT_EQ(cluster->fetched[0].second, (Strings{"B", "C"}));

  // The cluster's answer: B elsewhere, C and D nowhere; then C registers here.
  lookup.Set("C", {});
  auto c = Conn("c");
  Do(manager->AddConnection("C", c));
  AppendFound("A", {"B", "C", "D"}, {true, false, false});
  EXPECT_EQ(a->presences, (Notices{{"B"}, {"B", "C"}}));
  EXPECT_TRUE(c->presences.empty());
}

TEST_F(ClusterSteps, UsersOfOtherRelaysComeAndGoInTheLists) {
  lookup.Set("A", {"B"});
  auto a = Conn("a");
  Do(manager->AddConnection("A", a));
  PeerRegistered("B", {"A", "X"});
  PeerRegistered("B", {"A"});  // held already: no notice
  EXPECT_EQ(ListOf("A"), Strings{"B"});
  PeerUnregistered("B");
  PeerUnregistered("B");  // gone already: nothing
  EXPECT_EQ(a->presences, (Notices{{"B"}, {}}));

  // A user of another relay held when its holder leaves, and when this relay goes alone.
  PeerRegistered("B", {"A"});
  Do(manager->RemoveConnection("A", a));
  EXPECT_EQ(cluster->unregistered, Strings{"A"});
  auto a2 = Conn("a2");
  Do(manager->AddConnection("A", a2));
  PeerRegistered("B", {"A"});
  DropPeerUsers();
  EXPECT_EQ(a2->presences, (Notices{{"B"}, {}}));
}

TEST_F(ClusterSteps, ARegistrationElsewhereReplacesThisOneWithoutAWord) {
  lookup.Set("A", {"B"});
  lookup.Set("B", {"A"});
  auto a = Conn("a"), b = Conn("b");
  Do(manager->AddConnection("A", a));
  Do(manager->AddConnection("B", b));
  PeerRegistered("A", {"B"});  // B's list gets A
  const Notices before = a->presences;

  DropReplaced("B");
  // The replaced session's end changes nothing: B is online elsewhere.
  Do(manager->RemoveConnection("B", b));
  EXPECT_TRUE(cluster->unregistered.empty());
  EXPECT_EQ(ListOf("A"), Strings{"B"});
  EXPECT_EQ(a->presences, before);

  // B comes back here while A's list holds it as a user of another relay.
  auto b2 = Conn("b2");
  Do(manager->AddConnection("B", b2));
  EXPECT_EQ(a->presences, before);
  Do(manager->RemoveConnection("B", b2));
  EXPECT_EQ(a->presences.back(), Strings{});
}

TEST_F(ClusterSteps, AnUnregistrationHeldElsewhereKeepsTheUserInTheLists) {
  lookup.Set("A", {"B"});
  lookup.Set("B", {"A"});
  auto a = Conn("a"), b = Conn("b");
  Do(manager->AddConnection("A", a));
  Do(manager->AddConnection("B", b));
  cluster->heldElsewhere = true;
  Do(manager->RemoveConnection("B", b));
  EXPECT_EQ(cluster->unregistered, Strings{"B"});
  EXPECT_EQ(ListOf("A"), Strings{"B"});
  EXPECT_EQ(a->presences, (Notices{{"B"}}));
  PeerUnregistered("B");
  EXPECT_EQ(a->presences, (Notices{{"B"}, {}}));
}

TEST_F(ClusterSteps, AMessageForAnotherRelayIsForwardedAndStoredOnlyWhenFound) {
  auto a = Conn("a");
  Do(manager->AddConnection("A", a));
  Do(manager->SendToReceiver(realtime::Message{"A", "B", "there"}));
  cluster->receiverFound = false;
  Do(manager->SendToReceiver(realtime::Message{"A", "C", "nowhere"}));
  EXPECT_EQ(cluster->forwarded.size(), 2u);
  ASSERT_EQ(store.stored.size(), 1u);
  EXPECT_EQ(store.stored[0].Content, "there");

  // A message from another relay for a user here is written, never stored.
  DeliverFromPeer({"X", "A", "hi"});
  DeliverFromPeer({"X", "Gone", "late"});
  ASSERT_EQ(a->messages.size(), 1u);
  EXPECT_EQ(a->messages[0].Content, "hi");
  EXPECT_EQ(store.stored.size(), 1u);
}

// Steps from other relays need no store and no backend call: they run while a local delivery
// stores or forwards, in their own order, while the next local operation still waits for it.
TEST_F(ClusterSteps, StepsFromOtherRelaysGoAheadOfALocalDeliveryThatStoresOrForwards) {
  for (const bool forwarding : {false, true}) {
    SCOPED_TRACE(forwarding ? "forward held" : "store held");
    Reset();
    manager->SetCluster(cluster);
    store = {};
    cluster->holdForward = forwarding;
    cluster->forwardGate = {};
    lookup.Set("R", {"P"});
    auto a = Conn("a"), r = Conn("r"), c = Conn("c");
    Do(manager->AddConnection("A", a));
    Do(manager->AddConnection("R", r));

    // A's message to R is held in its store, or its message to B on another relay in its forward.
    store.holdContent = "slow";
    bool slow = false, peers = false, local = false;
    Start(io, manager->SendToReceiver({"A", forwarding ? "B" : "R", "slow"}), &slow);
    ASSERT_TRUE(RunUntil(io, [&] { return forwarding ? cluster->forwarding : store.holding; }));
    StartPeerSteps(&peers);
    Start(io, manager->AddConnection("C", c), &local);
    ASSERT_TRUE(RunUntil(io, [&] { return peers; }));
    io.restart();
    io.poll();

    EXPECT_FALSE(slow || local);
    EXPECT_FALSE(manager->IsRegistered("C"));
    EXPECT_EQ(ListOf("R"), Strings{"P"});
    Strings written;
    for (const auto& m : r->messages) written.push_back(m.Content);
    EXPECT_EQ(written, forwarding ? (Strings{"one", "two"}) : (Strings{"slow", "one", "two"}));

    store.hold.Open();
    cluster->forwardGate.Open();
    ASSERT_TRUE(RunUntil(io, [&] { return slow && local; }));
    Drain(io);
    ExpectSettled();
    EXPECT_TRUE(manager->IsRegistered("C"));
    ASSERT_EQ(store.stored.size(), 1u);
    EXPECT_EQ(store.stored[0].Content, "slow");
  }
}

TEST_F(ClusterSteps, NotJoinedEverythingStaysHere) {
  cluster->joined = false;
  lookup.Set("A", {"B"});
  lookup.Set("B", {"A"});
  auto a = Conn("a"), b = Conn("b");
  Do(manager->AddConnection("A", a));
  Do(manager->AddConnection("B", b));
  Do(manager->SendToReceiver(realtime::Message{"A", "C", "nowhere"}));
  Do(manager->RemoveConnection("B", b));
  EXPECT_TRUE(cluster->registered.empty());
  EXPECT_TRUE(cluster->fetched.empty());
  EXPECT_TRUE(cluster->forwarded.empty());
  EXPECT_TRUE(cluster->unregistered.empty());
  EXPECT_EQ(a->presences, (Notices{{"B"}, {}}));
  EXPECT_EQ(b->presences, (Notices{{"A"}}));
  EXPECT_TRUE(store.stored.empty());
}

// A registration made while lookups failed is registered once, with no friends; once the backend
// answers it is announced with its list (registering it again could take a newer registration on
// another relay for an older one) and its fetch goes to the cluster as a fresh one's does.
TEST_F(ClusterSteps, ALookupMadeAgainIsAnnouncedAndItsFetchLeftToTheCluster) {
  lookup.Set("C", {"A", "B"});
  lookup.Set("A", {"C"});
  auto a = Conn("a"), c = Conn("c");
  Do(manager->AddConnection("A", a));
  lookup.failing = true;
  Do(manager->AddConnection("C", c));
  lookup.failing = false;
  const std::vector<std::pair<std::string, Strings>> once = {{"A", {"C"}}, {"C", {}}};
  EXPECT_EQ(cluster->registered, once);
  EXPECT_TRUE(cluster->announced.empty());
  ASSERT_EQ(cluster->fetched.size(), 1u);  // A's only: C's failed lookup has nothing to locate

  manager->RetryFailedLookups();
  Drain(io);
  ExpectSettled();
  EXPECT_EQ(cluster->registered, once);
  EXPECT_EQ(cluster->announced, (std::vector<std::pair<std::string, Strings>>{{"C", {"A", "B"}}}));
  ASSERT_EQ(cluster->fetched.size(), 2u);
  EXPECT_EQ(cluster->fetched[1], (std::pair<std::string, Strings>{"C", {"A", "B"}}));
  EXPECT_EQ(a->presences, (Notices{{"C"}}));
}

// Several devices per user in cluster mode: the registry, not the local count, names the device
// to replace; a user's last device here replaced from another relay leaves quietly, the lists
// keeping the user; messages reach the devices elsewhere through the cluster.
TEST_F(ClusterSteps, TheClusterNamesTheDeviceToReplaceAndTheLastOneHereLeavesQuietly) {
  manager->SetDelivery({.devicesPerUser = 2});
  lookup.Set("A", {"B"});
  lookup.Set("B", {"A"});
  auto b = Conn("b"), a1 = Conn("a1"), a2 = Conn("a2"), a3 = Conn("a3");
  Do(manager->AddConnection("B", b));
  Do(manager->AddConnection("A", a1));
  cluster->replaceHere = nullptr;  // decided: none here
  Do(manager->AddConnection("A", a2));
  cluster->replaceHere = a2.get();  // not the oldest here: the oldest of the cluster is elsewhere
  Do(manager->AddConnection("A", a3));
  EXPECT_EQ(cluster->devicesAdded, (std::vector<const realtime::Connection*>{a2.get(), a3.get()}));
  EXPECT_EQ(a1->replaced, 0);
  EXPECT_EQ(a2->replaced, 1);
  EXPECT_TRUE(cluster->devicesRemoved.empty()) << "the cluster took it out itself";

  // Written to A's devices here and sent on for those elsewhere; A's own message too.
  Do(manager->SendToReceiver(realtime::Message{"B", "A", "to A"}));
  EXPECT_EQ(a1->messages.size(), 1u);
  EXPECT_EQ(a3->messages.size(), 1u);
  ASSERT_EQ(cluster->forwarded.size(), 1u);
  EXPECT_EQ(cluster->forwarded[0].Content, "to A");
  // The message is a parameter: GCC 12 loses a temporary kept across co_await.
  Do([](auto m, realtime::Message msg, const realtime::Connection* from) -> asio::awaitable<void> {
    co_await m->Deliver(std::move(msg), from);
  }(manager, {"A", "B", "from A"}, a3.get()));
  ASSERT_EQ(cluster->echoed.size(), 1u);
  EXPECT_EQ(cluster->echoed[0].Content, "from A");
  EXPECT_EQ(a1->messages.back().Content, "from A");
  EXPECT_EQ(a3->messages.size(), 1u) << "the sending device gets no copy";
  EXPECT_EQ(store.stored.size(), 2u);

  // Replaced from other relays: the newest first, then the last one here.
  const Notices before = b->presences;
  Do([](auto m, const realtime::Connection* newest,
        const realtime::Connection* last) -> asio::awaitable<void> {
    auto turn = co_await m->TakeTurn(realtime::ConnectionManager::Place::kPeer);
    turn.ReplaceDevice("A", newest);
    turn.ReplaceDevice("A", last);
  }(manager, a3.get(), a1.get()));
  Drain(io);
  ExpectSettled();
  EXPECT_EQ(a3->replaced, 1);
  EXPECT_EQ(a1->replaced, 1);
  Do(manager->RemoveConnection("A", a1));
  Do(manager->RemoveConnection("A", a3));
  EXPECT_TRUE(cluster->unregistered.empty()) << "A is registered elsewhere";
  EXPECT_EQ(ListOf("B"), Strings{"A"});
  EXPECT_EQ(b->presences, before);
  PeerUnregistered("A");
  EXPECT_EQ(b->presences.back(), Strings{});

  // A device ending while another stays here is told to the cluster; the last one unregisters.
  cluster->replaceHere = nullptr;
  auto a4 = Conn("a4"), a5 = Conn("a5");
  Do(manager->AddConnection("A", a4));
  Do(manager->AddConnection("A", a5));
  Do(manager->RemoveConnection("A", a4));
  EXPECT_EQ(cluster->devicesRemoved, std::vector<const realtime::Connection*>{a4.get()});
  Do(manager->RemoveConnection("A", a5));
  EXPECT_EQ(cluster->unregistered, Strings{"A"});
}

}  // namespace
}  // namespace realtime_test
