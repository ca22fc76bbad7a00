#include "http/retry_after.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace endpoint {
namespace {

using Clock = RetryAfterRule::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr double kMiddle = 0.5;  // the draw whose factor is 1

// A rule that has measured `rate` registrations a second over the second before `at`; its
// count of registrations at a time after is Taken(rate, seconds after `at`).
RetryAfterRule Measured(double rate, Clock::time_point at) {
  RetryAfterRule rule(rate);
  rule.Refuse(at - seconds(1), 0, 0, kMiddle);
  rule.Refuse(at, 0, static_cast<std::uint64_t>(rate), kMiddle);
  return rule;
}

std::uint64_t Taken(double rate, double secondsAfter) {
  return static_cast<std::uint64_t>(rate * (1 + secondsAfter));
}

TEST(RetryAfter, TheSecondsAreTheQueueOverTheMeasuredRateWithinTheBound) {
  struct Case {
    double rate;
    std::size_t waiting;
    int seconds;
  };
  const Case cases[] = {
      {100, 0, 1},   {100, 50, 1},   {100, 500, 5}, {170, 500, 3}, {50, 500, 10},
      {10, 300, 30}, {10, 5000, 48}, {1000, 20, 1}, {2, 1000, 48}, {500, 15000, 30},
  };
  const Clock::time_point t0{seconds(1000)};
  for (const auto& c : cases) {
    RetryAfterRule rule = Measured(c.rate, t0);
    ASSERT_DOUBLE_EQ(rule.rate(), c.rate);
    // The rule's own refusals while measuring were due back long before.
    ASSERT_EQ(rule.dueBack(t0 + seconds(2)), 0u);
    EXPECT_EQ(rule.Refuse(t0 + seconds(2), c.waiting, Taken(c.rate, 2), kMiddle), c.seconds)
        << c.rate << "/s, " << c.waiting << " waiting";
  }
}

TEST(RetryAfter, ClientsRefusedBeforeAreAheadOfTheNextUntilTheirTimeHasCome) {
  const Clock::time_point t0{seconds(1000)};
  RetryAfterRule rule = Measured(100, t0);
  const auto at = t0 + milliseconds(1500);
  int last = 0;
  // A storm's refusals in one instant: each one's wait grows with those told before it.
  for (int i = 1; i <= 2000; ++i) {
    const int s = rule.Refuse(at, 500, Taken(100, 1.5), kMiddle);
    EXPECT_GE(s, last);
    last = s;
  }
  EXPECT_EQ(last, 25);  // (500 waiting + 1,999 told before) / 100 a second, rounded up
  EXPECT_EQ(rule.dueBack(at), 2000u);
  // Told from 5 s to 25 s: those due by a time are no longer ahead of anyone after it.
  const std::size_t by15 = rule.dueBack(at + seconds(15));
  EXPECT_GT(by15, 0u);
  EXPECT_LT(by15, 2000u);
  EXPECT_EQ(rule.dueBack(at + seconds(26)), 0u);
  // Much later, the ring holds nothing of them.
  EXPECT_EQ(rule.dueBack(at + seconds(500)), 0u);
  EXPECT_EQ(rule.Refuse(at + seconds(500), 200, Taken(100, 1.5), kMiddle), 2);
}

TEST(RetryAfter, TheJitterSpreadsAQuarterEitherWayAndStaysWithinOneToSixty) {
  struct Case {
    std::size_t waiting;
    double draw;
    int seconds;
  };
  const Case cases[] = {
      {1000, 0.0, 8},   {1000, 0.5, 10},    {1000, 0.999, 13}, {0, 0.0, 1},       {0, 0.999, 1},
      {99999, 0.0, 36}, {99999, 0.999, 60}, {99999, 1.0, 60},  {99999, -3.0, 36}, {99999, 7.0, 60},
  };
  const Clock::time_point t0{seconds(1000)};
  for (const auto& c : cases) {
    RetryAfterRule rule = Measured(100, t0);
    EXPECT_EQ(rule.Refuse(t0 + seconds(2), c.waiting, Taken(100, 2), c.draw), c.seconds)
        << c.waiting << " waiting, draw " << c.draw;
  }
}

TEST(RetryAfter, TheRateRisesAtOnceFallsHalfwayAndAQuietGapSaysNothing) {
  const Clock::time_point t0{seconds(1000)};
  RetryAfterRule rule;
  EXPECT_DOUBLE_EQ(rule.rate(), RetryAfterRule::kFirstRate);
  rule.Refuse(t0, 0, 1000, kMiddle);
  rule.Refuse(t0 + milliseconds(400), 0, 1300, kMiddle);  // under a second: no sample yet
  EXPECT_DOUBLE_EQ(rule.rate(), RetryAfterRule::kFirstRate);
  rule.Refuse(t0 + seconds(2), 0, 1080, kMiddle);  // 40 a second over two seconds
  EXPECT_DOUBLE_EQ(rule.rate(), (1000 + 40) / 2.0);
  rule.Refuse(t0 + seconds(3), 0, 1240, kMiddle);  // 160
  EXPECT_DOUBLE_EQ(rule.rate(), (520 + 160) / 2.0);
  rule.Refuse(t0 + seconds(4), 0, 2240, kMiddle);  // 1,000: taken at once
  EXPECT_DOUBLE_EQ(rule.rate(), 1000);
  rule.Refuse(t0 + seconds(60), 0, 2250, kMiddle);  // a long quiet gap keeps the figure
  EXPECT_DOUBLE_EQ(rule.rate(), 1000);
  rule.Refuse(t0 + seconds(61), 0, 2250, kMiddle);  // none taken in for a second: halved
  EXPECT_DOUBLE_EQ(rule.rate(), 500);
  // A relay that takes none in at all still has a rate to divide by.
  for (int s = 62; s <= 80; ++s) rule.Refuse(t0 + seconds(s), 0, 2250, kMiddle);
  EXPECT_DOUBLE_EQ(rule.rate(), RetryAfterRule::kLeastRate);
  // A counter that went back (a restart of the count) gives no sample either.
  rule.Refuse(t0 + seconds(81), 0, 5, kMiddle);
  EXPECT_DOUBLE_EQ(rule.rate(), RetryAfterRule::kLeastRate);
}

}  // namespace
}  // namespace endpoint
