// The watch over a backend that stops answering, with a scripted probe and short intervals.

#include "servegrpc/backend_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <vector>

namespace servegrpc_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Watch : public ::testing::Test {
 protected:
  Watch()
      : watch(
            [this]() -> asio::awaitable<bool> {
              probes.push_back(Clock::now());
              bool answered = answers.empty() ? true : answers.front();
              if (!answers.empty()) answers.pop_front();
              co_return answered;
            },
            10ms, 80ms) {}

  // Runs until the watch has probed its way back to answering.
  void RunProbes() {
    io.restart();
    io.run_for(5s);
    EXPECT_TRUE(watch.Answering());
  }

  asio::io_context io;
  std::deque<bool> answers;
  std::vector<Clock::time_point> probes;
  servegrpc::BackendWatch watch;
};

TEST_F(Watch, AnsweringBackendIsNeverProbed) {
  for (int i = 0; i < 3; ++i) watch.Ended(io.get_executor(), false);
  io.run_for(50ms);
  EXPECT_TRUE(watch.Answering());
  EXPECT_TRUE(probes.empty());
}

TEST_F(Watch, TimeOutStopsCallsUntilAProbeIsAnswered) {
  answers = {false, false, true};
  const auto start = Clock::now();
  watch.Ended(io.get_executor(), true);
  EXPECT_FALSE(watch.Answering());
  // A second time-out of a call already under way starts no second round of probes.
  watch.Ended(io.get_executor(), true);
  RunProbes();
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_GE(probes[0] - start, 10ms);
  EXPECT_GE(probes[1] - probes[0], 10ms);
  EXPECT_GE(probes[2] - probes[1], 10ms);
}

TEST_F(Watch, FirstCallAfterRecoveryTimingOutDoublesTheIntervalUpToTheMost) {
  const std::vector<std::chrono::milliseconds> expected = {10ms, 20ms, 40ms, 80ms, 80ms};
  for (auto interval : expected) {
    watch.Ended(io.get_executor(), true);
    EXPECT_EQ(watch.Interval(), interval);
    RunProbes();
  }
  // A call that answers after a recovery brings the interval back to the first.
  watch.Ended(io.get_executor(), false);
  watch.Ended(io.get_executor(), true);
  EXPECT_EQ(watch.Interval(), 10ms);
  RunProbes();
}

TEST_F(Watch, ResetStopsTheProbes) {
  answers = {false, false, false, false};
  watch.Ended(io.get_executor(), true);
  watch.Reset();
  EXPECT_TRUE(watch.Answering());
  io.run_for(100ms);
  EXPECT_LE(probes.size(), 1u);
  EXPECT_TRUE(io.stopped()) << "a probe loop kept running after the reset";
}

// What waits for the backend (registrations whose friend lookups failed) hears of each recovery
// once, when calls are let through again, and of none that a reset cut short.
TEST_F(Watch, EachRecoveryIsToldOnceWithCallsLetThrough) {
  std::vector<bool> told;  // Answering() at each call of the hook
  watch.OnAnswering([&] { told.push_back(watch.Answering()); });
  answers = {false, true};
  watch.Ended(io.get_executor(), true);
  RunProbes();
  EXPECT_EQ(told, std::vector<bool>{true});
  watch.Ended(io.get_executor(), true);
  RunProbes();
  EXPECT_EQ(told, (std::vector<bool>{true, true}));

  answers = {false, false, false, false};
  watch.Ended(io.get_executor(), true);
  watch.Reset();
  io.restart();
  io.run_for(100ms);
  EXPECT_EQ(told.size(), 2u);
}

}  // namespace
}  // namespace servegrpc_test
