// Clients that stop reading, or read in bursts, while other pairs chat: a slow client costs only
// itself. The stalled ones are closed once their queue passes its cap (or their write bound
// passes); the one that drains in bursts gets every record; the pairs' round trips all complete
// meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay_harness.hpp"
#include "test_client.hpp"

namespace endpoint_test {
namespace {

TEST(SlowClients, StalledOnesAreClosedBurstyOneAndPairsKeepGoing) {
  Relay relay;
  constexpr int kStalled = 5, kPairs = 4, kRounds = 40, kBursty = 60;
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(OpenChat(relay, "/ws/stalled" + std::to_string(i), "", 4096));
    ASSERT_TRUE(stalled.back());
  }
  auto bursty = OpenChat(relay, "/ws/bursty");
  auto flood = OpenChat(relay, "/ws/flood");
  ASSERT_TRUE(bursty && flood);
  std::vector<std::unique_ptr<RawClient>> left, right;
  for (int p = 0; p < kPairs; ++p) {
    left.push_back(OpenChat(relay, "/ws/left" + std::to_string(p)));
    right.push_back(OpenChat(relay, "/ws/right" + std::to_string(p)));
    ASSERT_TRUE(left.back() && right.back());
  }
  // No presence lists come (the fake backend knows no friends); a session reads nothing before
  // its registration, and every registration was asked for before the first message.

  // The flood: 128 KiB records to every stalled client until all are gone (bounded), and
  // kBursty 8 KiB records to the bursty one.
  const std::string big(128 * 1024, 's');
  const std::string medium(8 * 1024, 'b');
  auto allGone = [&] {
    const std::string log = relay.log().Text();
    for (int i = 0; i < kStalled; ++i) {
      if (log.find("Recever stalled" + std::to_string(i) + " not found") == std::string::npos) {
        return false;
      }
    }
    return true;
  };
  std::thread flooder([&] {
    for (int round = 0; round < 150; ++round) {
      if (round < kBursty) {
        flood->SendFrame(kText, Chat("flood", "bursty", std::to_string(round) + medium));
      } else if (round % 5 == 0 && allGone()) {
        break;
      }
      for (int i = 0; i < kStalled; ++i) {
        flood->SendFrame(kText, Chat("flood", "stalled" + std::to_string(i), big));
      }
    }
  });
  // The bursty reader takes ten records, then pauses.
  std::vector<std::string> burstyGot;
  std::thread burstyReader([&] {
    while (burstyGot.size() < kBursty) {
      for (int k = 0; k < 10 && burstyGot.size() < kBursty; ++k) {
        auto t = bursty->ReadText();
        if (!t) return;
        burstyGot.push_back(*t);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  });
  // The pairs chat meanwhile, each waiting for the answer before the next round.
  std::atomic<int> rounds{0};
  std::vector<std::thread> pairs;
  for (int p = 0; p < kPairs; ++p) {
    pairs.emplace_back([&, p] {
      const std::string l = "left" + std::to_string(p), r = "right" + std::to_string(p);
      for (int i = 0; i < kRounds; ++i) {
        const std::string ask = "q" + std::to_string(i), answer = "a" + std::to_string(i);
        left[p]->SendFrame(kText, Chat(l, r, ask));
        if (right[p]->ReadText() != Chat(l, r, ask)) return;
        right[p]->SendFrame(kText, Chat(r, l, answer));
        if (left[p]->ReadText() != Chat(r, l, answer)) return;
        ++rounds;
      }
    });
  }
  for (auto& t : pairs) t.join();
  burstyReader.join();
  flooder.join();

  EXPECT_EQ(rounds.load(), kPairs * kRounds);
  ASSERT_EQ(burstyGot.size(), static_cast<size_t>(kBursty));
  for (int i = 0; i < kBursty; ++i) {
    EXPECT_EQ(burstyGot[i], Chat("flood", "bursty", std::to_string(i) + medium)) << i;
  }
  for (int i = 0; i < kStalled; ++i) {
    const std::string id = "stalled" + std::to_string(i);
    // Its queue's cap closes it; in the slow sanitizer builds the 7 MiB it may queue can come
    // more slowly than the write bound, which then closes it first. Either way only it pays.
    const std::string ended = "WebSocket error for user " + id + " : websocket: write ";
    EXPECT_TRUE(relay.log().WaitFor(ended)) << id;
    const std::string text = relay.log().Text();
    EXPECT_TRUE(text.find(ended + "queue full") != std::string::npos ||
                text.find(ended + "timeout") != std::string::npos)
        << id;
    EXPECT_TRUE(relay.log().WaitFor("Recever " + id + " not found")) << id;
  }
  const std::string log = relay.log().Text();
  for (const std::string id : {"bursty", "flood", "left0", "right0", "left3", "right3"}) {
    EXPECT_EQ(log.find("WebSocket error for user " + id + " "), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace endpoint_test
