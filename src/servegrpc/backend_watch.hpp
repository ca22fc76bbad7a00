#pragma once

// Whether the backend answers. A call that runs out its bound makes the backend count as not
// answering: from then on calls fail at once, and a probe, away from any caller, asks the
// backend at intervals until it answers (any answer, an error status included). If the first
// call after that runs out its bound again, the next round of probes waits twice as long, up
// to kMaxProbeInterval. Calls that end in any other way, errors included, change nothing.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <utility>

namespace servegrpc {

inline constexpr std::chrono::milliseconds kProbeInterval{1000};
inline constexpr std::chrono::milliseconds kMaxProbeInterval{30000};

class BackendWatch {
 public:
  // One probe call; true when the backend answered it.
  using Probe = std::function<boost::asio::awaitable<bool>()>;

  explicit BackendWatch(Probe probe, std::chrono::milliseconds first = kProbeInterval,
                        std::chrono::milliseconds most = kMaxProbeInterval)
      : probe_(std::move(probe)), first_(first), most_(most), interval_(first) {}

  // False while the backend counts as not answering: the call is not to be made.
  bool Answering() const { return answering_; }

  // How a call that was made ended. A time-out while answering starts the probes on `ex`.
  void Ended(const boost::asio::any_io_executor& ex, bool timed_out);

  // Forgets everything (a new backend); probes under way stop at their next step. The hook
  // set by OnAnswering stays.
  void Reset();

  // Called each time a probe has found the backend answering again, after its log line.
  void OnAnswering(std::function<void()> hook) { on_answering_ = std::move(hook); }

  // The wait before each probe of the current round.
  std::chrono::milliseconds Interval() const { return interval_; }

 private:
  static boost::asio::awaitable<void> ProbeUntilAnswered(BackendWatch* self, unsigned generation);

  Probe probe_;
  std::function<void()> on_answering_;
  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds most_;
  bool answering_ = true;
  // The first call after a recovery decides the next round's interval.
  bool recovered_ = false;
  std::chrono::milliseconds interval_;
  unsigned generation_ = 0;
};

}  // namespace servegrpc
