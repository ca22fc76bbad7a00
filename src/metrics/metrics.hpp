#pragma once

// The relay's counters and histograms, for the metrics listener. Everything that counts runs on
// the relay's one io_context thread, so they are plain integers: counting is an increment, and
// a timed section two reads of the steady clock. Each place that counts makes one call of the
// functions below.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "support/async_mutex.hpp"

namespace metrics {

using Clock = std::chrono::steady_clock;

// Cumulative buckets in seconds, from 10 µs (a lock handed over at once) to 10 s (the bound of
// a backend call).
inline constexpr std::array<double, 16> kBuckets = {
    0.00001, 0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
    0.01,    0.025,   0.05,   0.1,     0.25,   0.5,   1.0,    10.0};

struct Histogram {
  std::array<std::uint64_t, kBuckets.size() + 1> counts{};  // per bucket, the last one +Inf
  double sum = 0;
  std::uint64_t count = 0;

  void Observe(Clock::duration d) {
    const double s = std::chrono::duration<double>(d).count();
    std::size_t i = 0;
    while (i < kBuckets.size() && s > kBuckets[i]) ++i;
    ++counts[i];
    sum += s;
    ++count;
  }
};

enum class Backend { kGetUserFollowingFollowers, kSendMessage, kCount };

struct Registry {
  std::uint64_t registrations = 0;
  std::uint64_t messagesReceived = 0;
  std::uint64_t messagesDelivered = 0;
  std::uint64_t receiverNotFound = 0;
  std::uint64_t wrongSender = 0;
  std::uint64_t storesOk = 0;
  std::uint64_t storesFailed = 0;
  std::uint64_t presenceWritten = 0;
  std::uint64_t writeTimeouts = 0;
  std::uint64_t controlTimeouts = 0;
  // Receipts written, by the mark they give: delivered, stored only, failed.
  std::array<std::uint64_t, 3> receipts{};
  // Registered connections beside the newest of their user (several devices per user).
  std::uint64_t olderDevices = 0;
  // Sessions upgraded and not yet through their registration (friend lookup, the lock).
  std::uint64_t registrationsWaiting = 0;
  std::array<Histogram, static_cast<std::size_t>(Backend::kCount)> backendCalls;
  Histogram lockWait;
  Histogram lockHeld;
};

// The process's one registry; only touched on the io_context's thread.
inline Registry registry;

inline void Registered() { ++registry.registrations; }
inline void MessageReceived() { ++registry.messagesReceived; }
inline void MessageDelivered() { ++registry.messagesDelivered; }
inline void ReceiverNotFound() { ++registry.receiverNotFound; }
inline void WrongSender() { ++registry.wrongSender; }
inline void Stored(bool ok) { ++(ok ? registry.storesOk : registry.storesFailed); }
inline void PresenceWritten(bool ok) {
  if (ok) ++registry.presenceWritten;
}
inline void ReceiptWritten(bool delivered, bool stored) {
  ++registry.receipts[delivered ? 0 : stored ? 1 : 2];
}
// A user's connection joins (+1) or leaves (-1) the ones beside its newest.
inline void OlderDevices(int change) { registry.olderDevices += change; }
// A session's registration begins (+1) or has returned (-1).
inline void RegistrationWaiting(int change) { registry.registrationsWaiting += change; }
// A data write (`dataWrite`) or a pong/close answer given up on its deadline.
inline void WebSocketTimedOut(bool dataWrite) {
  ++(dataWrite ? registry.writeTimeouts : registry.controlTimeouts);
}

// Observes the time from its making to its end into `h`.
class Timed {
 public:
  explicit Timed(Histogram& h) : h_(&h), start_(Clock::now()) {}
  Timed(Timed&& o) noexcept : h_(std::exchange(o.h_, nullptr)), start_(o.start_) {}
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;
  ~Timed() {
    if (h_) h_->Observe(Clock::now() - start_);
  }

 private:
  Histogram* h_;
  Clock::time_point start_;
};

// `auto timed = metrics::TimeBackendCall(Backend::kSendMessage);` around one backend call.
inline Timed TimeBackendCall(Backend method) {
  return Timed(registry.backendCalls[static_cast<std::size_t>(method)]);
}

// The manager's lock, taken with its wait and hold times observed:
// `auto guard = co_await metrics::LockTimed(lock);` in place of `co_await lock.Lock()`.
// The hold time ends just before the lock is released.
struct TimedGuard {
  support::AsyncMutex::Guard guard;
  Timed held;  // destroyed first
};

// `ahead`: waits ahead of the other waiters (AsyncMutex::Lock).
inline boost::asio::awaitable<TimedGuard> LockTimed(support::AsyncMutex& lock, bool ahead = false) {
  const auto asked = Clock::now();
  auto guard = co_await lock.Lock(ahead);
  registry.lockWait.Observe(Clock::now() - asked);
  co_return TimedGuard{std::move(guard), Timed(registry.lockHeld)};
}

// What the exposition needs besides the registry: read when the metrics are asked for.
struct Gauges {
  std::size_t connectionsOpen = 0;
  // Cluster mode only: in the cluster, or serving alone while Redis is lost; the messages from
  // other relays waiting in the inbox.
  bool clustered = false;
  bool clusterJoined = false;
  std::size_t inboxBacklog = 0;
};

// The process's open descriptors, at a cost that does not grow with them: the size that Linux
// (6.2 on) gives /proc/self/fd, one stat(). On an older kernel that size is 0, and the directory
// is walked instead, at most once a second.
std::size_t OpenDescriptors();

// The Prometheus text exposition (version 0.0.4) of `r` and `g`, with the process's resident
// memory and open descriptors (OpenDescriptors) read from /proc.
std::string Exposition(const Registry& r, const Gauges& g);

}  // namespace metrics
