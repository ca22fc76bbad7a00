// What the manager tells of each delivery (for receipts), storing undelivered messages, and
// several connections of one user: every message to each, presence counted once per user.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <string>
#include <vector>

#include "metrics/metrics.hpp"
#include "realtime_fakes.hpp"
#include "servegrpc/status.hpp"

namespace realtime_test {
namespace {

using realtime::Delivery;
using realtime::Message;
using servegrpc::Status;
using servegrpc::StatusCode;

class DevicesTest : public ManagerFixture {
 protected:
  Delivery Deliver(Message msg) {
    Delivery got;
    Do([](auto m, Message msg, Delivery* got) -> asio::awaitable<void> {
      *got = co_await m->Deliver(std::move(msg));
    }(manager, std::move(msg), &got));
    return got;
  }
};

TEST_F(DevicesTest, DeliveryOutcomes) {
  struct Case {
    std::string name;
    std::string receiver;
    bool storeUndelivered;
    bool writeFails;
    Status answer;
    bool delivered, stored;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"delivered and stored", "B", false, false, Status::OK, true, true, ""},
      {"the write fails, stored", "B", false, true, Status::OK, false, true, ""},
      {"not found", "Z", false, false, Status::OK, false, false, "receiver not found"},
      {"not found, stored undelivered", "Z", true, false, Status::OK, false, true, ""},
      {"not found, stored undelivered, refused", "Z", true, false,
       Status(StatusCode::INTERNAL, "no"), false, false, "store failed"},
      {"refused", "B", false, false, Status(StatusCode::INVALID_ARGUMENT, "no"), true, false,
       "store failed"},
      {"timed out", "B", false, false, Status(StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"),
       true, false, "backend not answering"},
      {"failing fast", "B", false, false, Status(StatusCode::UNAVAILABLE, "backend not answering"),
       true, false, "backend not answering"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    manager->SetDelivery({.storeUndelivered = c.storeUndelivered});
    store.stored.clear();
    store.answer = [&](const Message&) { return c.answer; };
    auto b = Conn("b");
    Do(manager->AddConnection("B", b));
    if (c.writeFails) b->failWith = make_error_code(boost::asio::error::broken_pipe);
    testing::internal::CaptureStderr();
    const Delivery got = Deliver({"A", c.receiver, "hi"});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.delivered, c.delivered);
    EXPECT_EQ(got.stored, c.stored);
    EXPECT_EQ(got.error, c.error);
    const bool storeCalled = c.receiver == "B" || c.storeUndelivered;
    EXPECT_EQ(store.stored.size(), storeCalled ? 1u : 0u);
    if (c.receiver == "Z") EXPECT_NE(log.find("Recever Z not found \n"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace realtime_test

namespace realtime_test {
namespace {

// User A on several connections, friend F on one: F hears of A once when the first connection
// comes and once when the last goes; each of A's connections gets every message once and the
// online-friends list; past the limit the oldest is told it was replaced; nothing is stored
// twice.
TEST_F(DevicesTest, EveryDeviceOfAUserGetsEverythingOncePresenceCountsTheUserOnce) {
  struct Case {
    std::size_t limit;  // DEVICES_PER_USER
    std::size_t opened;
    bool newestClosesFirst;
  };
  std::vector<Case> cases;
  for (bool newestFirst : {false, true}) {
    for (std::size_t opened : {1, 2, 3, 4}) cases.push_back({3, opened, newestFirst});
    cases.push_back({1, 2, newestFirst});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", " + std::to_string(c.opened) +
                 " opened, " + (c.newestClosesFirst ? "newest" : "oldest") + " closes first");
    Reset();
    manager->SetDelivery({.devicesPerUser = c.limit});
    store.stored.clear();
    const auto olderBefore = metrics::registry.olderDevices;
    lookup.Set("A", {"F"});
    lookup.Set("F", {"A"});
    auto f = Conn("f");
    Do(manager->AddConnection("F", f));
    std::vector<std::shared_ptr<FakeConnection>> a;
    for (std::size_t i = 0; i < c.opened; ++i) {
      a.push_back(Conn("a" + std::to_string(i)));
      Do(manager->AddConnection("A", a.back()));
    }
    const std::size_t gone = c.opened > c.limit ? c.opened - c.limit : 0;
    std::vector<std::shared_ptr<FakeConnection>> live(a.begin() + gone, a.end());
    EXPECT_EQ(f->presences, (std::vector<Strings>{{"A"}})) << "F heard of A once";
    EXPECT_EQ(metrics::registry.olderDevices, olderBefore + live.size() - 1);
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i]->replaced, i < gone ? 1 : 0) << i;
      // The first gets its list from the fetch task; each later one when it registers.
      EXPECT_EQ(a[i]->presences, (std::vector<Strings>{{"F"}})) << i;
    }

    Deliver({"F", "A", "to A"});
    for (const auto& d : a) {
      const std::vector<Message> want =
          d->replaced == 0 ? std::vector<Message>{{"F", "A", "to A"}} : std::vector<Message>{};
      EXPECT_EQ(d->messages, want);
    }
    // Sent from the oldest live device: F gets it, A's other devices get a copy.
    const Delivery sent = [&] {
      Delivery got;
      Do([](auto m, Message msg, const realtime::Connection* from,
            Delivery* got) -> asio::awaitable<void> {
        *got = co_await m->Deliver(std::move(msg), from);
      }(manager, {"A", "F", "from A"}, live.front().get(), &got));
      return got;
    }();
    EXPECT_TRUE(sent.delivered && sent.stored);
    EXPECT_EQ(f->messages, (std::vector<Message>{{"A", "F", "from A"}}));
    for (std::size_t i = 0; i < live.size(); ++i) {
      EXPECT_EQ(live[i]->messages.size(), i == 0 ? 1u : 2u) << i;
      if (i > 0) EXPECT_EQ(live[i]->messages.back(), (Message{"A", "F", "from A"}));
    }
    EXPECT_EQ(store.stored.size(), 2u) << "each message stored once";

    // A replaced connection's session ends too: it changes nothing.
    for (std::size_t i = 0; i < gone; ++i) {
      Do(manager->RemoveConnection("A", a[i]));
      Do(manager->RemoveConnection("A", a[i]));
    }
    EXPECT_EQ(f->presences.size(), 1u);
    auto closing = live;
    if (c.newestClosesFirst) std::reverse(closing.begin(), closing.end());
    for (std::size_t i = 0; i < closing.size(); ++i) {
      for (auto& d : live) d->messages.clear();
      Do(manager->RemoveConnection("A", closing[i]));
      Do(manager->RemoveConnection("A", closing[i]));
      const bool last = i + 1 == closing.size();
      EXPECT_EQ(f->presences.size(), last ? 2u : 1u) << "after closing " << i;
      EXPECT_EQ(manager->IsRegistered("A"), !last);
      Deliver({"F", "A", "after"});
      for (std::size_t j = 0; j < closing.size(); ++j) {
        EXPECT_EQ(closing[j]->messages.size(), j > i ? 1u : 0u) << j << " after closing " << i;
      }
    }
    EXPECT_EQ(f->presences.back(), Strings{}) << "F heard A leave when the last went";
    EXPECT_EQ(metrics::registry.olderDevices, olderBefore);
  }
}

// A friend who comes or goes while A has several connections is told to each of them.
TEST_F(DevicesTest, EachDeviceGetsEveryPresenceUpdate) {
  manager->SetDelivery({.devicesPerUser = 2});
  lookup.Set("A", {"F"});
  lookup.Set("F", {"A"});
  auto a0 = Conn("a0"), a1 = Conn("a1"), f = Conn("f");
  Do(manager->AddConnection("A", a0));
  Do(manager->AddConnection("A", a1));
  EXPECT_TRUE(a0->presences.empty() && a1->presences.empty()) << "no friend online: nothing";
  Do(manager->AddConnection("F", f));
  Do(manager->RemoveConnection("F", f));
  for (const auto& d : {a0, a1}) {
    EXPECT_EQ(d->presences, (std::vector<Strings>{{"F"}, {}}));
  }
  EXPECT_EQ(f->presences, (std::vector<Strings>{{"A"}})) << "F's fetch found A once";
}

}  // namespace
}  // namespace realtime_test
