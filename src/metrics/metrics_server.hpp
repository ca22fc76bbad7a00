#pragma once

// The operator's listener, beside the chat port and only when METRICS_ADDR is set:
// GET /metrics answers the Prometheus text exposition, GET /healthz 200 while serving ("ok", or
// "degraded" while a cluster node serves alone) and 503 ("draining") once the drain has begun. It
// runs on the relay's io_context, so reading the counters needs no lock.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/metrics.hpp"

namespace metrics {

class MetricsServer {
 public:
  MetricsServer(boost::asio::any_io_executor ex, std::function<Gauges()> gauges);

  boost::system::error_code Listen(const boost::asio::ip::tcp::endpoint& where);
  boost::asio::ip::tcp::endpoint LocalEndpoint() const;

  // /healthz answers 503 from now on.
  void SetDraining();

  // Accepts connections until accepting fails.
  boost::asio::awaitable<void> Serve();

  struct State;

 private:
  boost::asio::any_io_executor ex_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<State> state_;
};

}  // namespace metrics
