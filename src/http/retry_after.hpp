#pragma once

// How long a client refused for a full registration queue is asked to stay away: about the time
// the relay needs for the queue ahead of it, that is the registrations waiting now plus the
// clients refused before it that are still due back, over the relay's measured registration
// rate; times a random factor, so that a storm's refused clients come back spread out. Pure
// bookkeeping with the clock and the draw passed in, so that tests give their own.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace endpoint {

inline constexpr int kRetryAfterMin = 1;  // seconds, of a refused upgrade's Retry-After
inline constexpr int kRetryAfterMax = 60;

class RetryAfterRule {
 public:
  using Clock = std::chrono::steady_clock;

  // Assumed until a second of the relay's own has been measured: high, since a client sent back
  // too early costs one more 503, one sent back too late leaves the relay idle.
  static constexpr double kFirstRate = 1000;  // registrations per second
  static constexpr double kLeastRate = 1;
  // The jitter's factor runs from kSpreadLow to kSpreadHigh; the estimate is capped so that
  // the highest factor still lands within kRetryAfterMax.
  static constexpr double kSpreadLow = 0.75;
  static constexpr double kSpreadHigh = 1.25;

  RetryAfterRule() : rate_(kFirstRate) {}
  explicit RetryAfterRule(double firstRate) : rate_(firstRate) {}

  // The Retry-After, in seconds, for one more refused upgrade at `now` while `waiting`
  // registrations wait; `registered` is the relay's running count of registrations taken in,
  // and `draw` (in [0, 1)) picks the jitter. The refused client counts as due back from then on.
  int Refuse(Clock::time_point now, std::size_t waiting, std::uint64_t registered, double draw);

  // Registrations per second, as last measured.
  double rate() const { return rate_; }
  // Refused clients whose Retry-After has not run out at `now`.
  std::size_t dueBack(Clock::time_point now);

 private:
  // A new sample of the rate once a second or more has passed since the last one; a longer
  // gap than kLongestWindow was a quiet time, which says nothing of the rate under load. A
  // higher sample is taken at once, a lower one halfway: a storm's first second, in which the
  // thread mostly answers upgrades, must not send the clients after it away for a minute.
  void Measure(Clock::time_point now, std::uint64_t registered);
  std::int64_t SecondOf(Clock::time_point now);
  void Expire(std::int64_t second);

  static constexpr auto kLongestWindow = std::chrono::seconds(10);

  double rate_;
  std::optional<Clock::time_point> window_start_;
  std::uint64_t window_count_ = 0;

  // Refused clients by the second they were told to come back in, a ring over the seconds
  // from now to now + kRetryAfterMax.
  std::optional<Clock::time_point> origin_;
  std::array<std::size_t, kRetryAfterMax + 1> due_{};
  std::int64_t expired_through_ = 0;  // seconds up to this one hold no one due back
  std::size_t due_back_ = 0;
};

}  // namespace endpoint
