#pragma once

// The relay's way out: on SIGTERM or SIGINT it stops accepting and sends every open WebSocket
// a close frame 1001. From then on a session takes no new message into delivery; it ends once
// its client answers or a second after the close frame, as soon as the registration or
// delivery it is in has returned. When the last session has ended the relay exits with
// status 0. At kDrainBound a store under way is let run to its own bound while stores not
// begun yet fail at once; whatever is still under way after that is logged as cut off, and the
// exit status is 1 whenever anything was cut. A second signal ends the process at once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <utility>

#include "http/http_front.hpp"
#include "realtime/manager.hpp"

namespace relay {

inline constexpr std::chrono::seconds kDrainBound{10};
// With SpreadReconnects, the close's reason asks each client to wait 1 to this many seconds.
inline constexpr int kReconnectSpreadMax = 10;

class Drain {
 public:
  // Takes SIGTERM and SIGINT from now on. `onStart` runs when the drain begins (the health
  // answer turns to 503).
  Drain(boost::asio::io_context& io, endpoint::HttpFront& front,
        std::function<void()> onStart = {});

  bool draining() const { return draining_; }

  // The manager's store call: `store` itself, watched so that the drain knows the stores under
  // way; past kDrainBound a store not begun yet fails at once with UNAVAILABLE (the manager
  // logs it as a failed store). The drain must outlive the returned function.
  realtime::MessageStore WatchStores(realtime::MessageStore store);

  // From now on the drain's close frames carry a delay: the reason is "going away; retry after
  // Ns", N drawn per connection from 1 to kReconnectSpreadMax, so that the clients of this
  // relay come back over some seconds rather than all at once. Without it the reason stays
  // "going away", which clients and peers already read.
  void SpreadReconnects() { spread_reconnects_ = true; }

  // `leave` starts when the drain begins, beside the sessions' ends, and the drain waits for
  // it as for them before the exit (cluster mode: the node's registrations leave Redis).
  void LeaveWith(std::function<boost::asio::awaitable<void>()> leave) { leave_ = std::move(leave); }

  // Called after each session has ended: the last one wakes the drain.
  void SessionEnded();

 private:
  boost::asio::awaitable<void> Run();
  boost::asio::awaitable<servegrpc::Status> Store(const realtime::MessageStore& store,
                                                  std::string sender, std::string receiver,
                                                  std::string content);
  // Until every session has ended and the leave is done, or `until` has come.
  boost::asio::awaitable<void> WaitForSessions(std::chrono::steady_clock::time_point until);
  // One line for each store under way, which the exit now cuts off.
  void LogStoresCutOff() const;

  boost::asio::signal_set signals_;
  boost::asio::steady_timer wake_;
  endpoint::HttpFront& front_;
  std::function<void()> on_start_;
  std::function<boost::asio::awaitable<void>()> leave_;
  bool leaving_ = false;  // while `leave_` runs
  bool draining_ = false;
  bool spread_reconnects_ = false;
  bool past_deadline_ = false;
  std::size_t stores_refused_ = 0;
  // Sender and receiver of each store under way.
  std::list<std::pair<std::string, std::string>> storing_;
};

}  // namespace relay
