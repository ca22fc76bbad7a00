#pragma once

// The relay's way out: on SIGTERM or SIGINT it stops accepting, sends every open WebSocket a
// close frame 1001, lets the work under way finish (the sessions end once their registration
// or delivery has returned), and exits with status 0, all within kDrainBound. A second signal
// ends the process at once.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "http/http_front.hpp"
#include "realtime/manager.hpp"

namespace relay {

inline constexpr std::chrono::seconds kDrainBound{10};

class Drain {
 public:
  // Takes SIGTERM and SIGINT from now on. `onStart` runs when the drain begins (the health
  // answer turns to 503).
  Drain(boost::asio::io_context& io, endpoint::HttpFront& front,
        std::shared_ptr<realtime::ConnectionManager> manager, std::function<void()> onStart = {});

  bool draining() const { return draining_; }

 private:
  boost::asio::awaitable<void> Run();

  boost::asio::signal_set signals_;
  endpoint::HttpFront& front_;
  std::shared_ptr<realtime::ConnectionManager> manager_;
  std::function<void()> onStart_;
  bool draining_ = false;
};

}  // namespace relay
