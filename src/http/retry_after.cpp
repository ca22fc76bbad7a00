/*
 * Turns the load on the relay into whole seconds for each refusal. Refuse updates the measured
 * rate, clears the seconds that have passed, divides the queue ahead by the rate, and then books
 * the client in the ring, so the next refusal sees a longer queue. dueBack only clears and reads.
 */
#include "http/retry_after.hpp"

#include <algorithm>
#include <cmath>

namespace endpoint {

std::int64_t RetryAfterRule::SecondOf(Clock::time_point now) {
  if (!origin_) origin_ = now;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *origin_).count();
}

void RetryAfterRule::Expire(std::int64_t second) {
  const std::int64_t ring = static_cast<std::int64_t>(due_.size());
  if (second - expired_through_ >= ring) {
    due_.fill(0);
    due_back_ = 0;
  } else {
    for (std::int64_t s = expired_through_ + 1; s <= second; ++s) {
      due_back_ -= due_[s % ring];
      due_[s % ring] = 0;
    }
  }
  expired_through_ = std::max(expired_through_, second);
}

std::size_t RetryAfterRule::dueBack(Clock::time_point now) {
  Expire(SecondOf(now));
  return due_back_;
}

void RetryAfterRule::Measure(Clock::time_point now, std::uint64_t registered) {
  if (window_start_) {
    const auto took = now - *window_start_;
    if (took < std::chrono::seconds(1)) return;
    if (took <= kLongestWindow && registered >= window_count_) {
      const double sample = static_cast<double>(registered - window_count_) /
                            std::chrono::duration<double>(took).count();
      // From a rate of 1000, samples of 200 give 600, then 400; a sample of 1500 gives 1500 at
      // once.
      rate_ = std::max({sample, (rate_ + sample) / 2, kLeastRate});
    }
  }
  window_start_ = now;
  window_count_ = registered;
}

int RetryAfterRule::Refuse(Clock::time_point now, std::size_t waiting, std::uint64_t registered,
                           double draw) {
  Measure(now, registered);
  const std::int64_t second = SecondOf(now);
  Expire(second);
  const double ahead = static_cast<double>(waiting + due_back_);
  // 3000 ahead at rate 1000 and draw 0.5 give 3 seconds; the cap is 60 / 1.25 = 48.
  const double estimate = std::min(ahead / rate_, kRetryAfterMax / kSpreadHigh);
  const double spread = kSpreadLow + (kSpreadHigh - kSpreadLow) * std::clamp(draw, 0.0, 1.0);
  const int seconds =
      std::clamp(static_cast<int>(std::ceil(estimate * spread)), kRetryAfterMin, kRetryAfterMax);
  // The wait is 1 to 60 seconds and the ring has 61 slots, so two pending seconds never share one.
  ++due_[(second + seconds) % static_cast<std::int64_t>(due_.size())];
  ++due_back_;
  return seconds;
}

}  // namespace endpoint
