#include "metrics/metrics_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <chrono>

#include "support/logger.hpp"

namespace metrics {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

struct MetricsServer::State {
  std::function<Gauges()> gauges;
  bool draining = false;
};

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// A scraper sends its request at once; an idle connection is let go after this long.
constexpr std::chrono::seconds kIdle{30};
constexpr std::size_t kHeaderLimit = 8192;

http::response<http::string_body> Answer(const http::request<http::empty_body>& req,
                                         const MetricsServer::State& state) {
  std::string_view target = req.target();
  target = target.substr(0, target.find('?'));
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  const bool known = target == "/metrics" || target == "/healthz";
  if (!known) {
    res.result(http::status::not_found);
    res.body() = "not found\n";
  } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
    res.body() = "method not allowed\n";
  } else if (target == "/metrics") {
    res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    res.body() = Exposition(registry, state.gauges ? state.gauges() : Gauges{});
  } else if (state.draining) {
    res.result(http::status::service_unavailable);
    res.body() = "draining\n";
  } else {
    // Serving alone is still serving: 200, but an operator sees that pub/sub is gone.
    const Gauges g = state.gauges ? state.gauges() : Gauges{};
    res.body() = g.clustered && !g.clusterJoined ? "degraded\n" : "ok\n";
  }
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();
  return res;
}

asio::awaitable<void> ServeConnection(tcp::socket socket,
                                      std::shared_ptr<const MetricsServer::State> state) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    stream.expires_after(kIdle);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    if (ec) break;
    const auto& req = parser.get();
    auto res = Answer(req, *state);
    const bool keepAlive = res.keep_alive();
    auto [wec, w] = co_await http::async_write(stream, res, kNoThrow);
    if (wec || !keepAlive) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

std::optional<tcp::endpoint> ParseListenAddress(std::string_view text, std::string& error) {
  error = "METRICS_ADDR: \"" + support::Escape(text) +
          "\" is not an IP address and port such as 127.0.0.1:9464";
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  unsigned value = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec || perr != std::errc{} || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return std::nullopt;
  }
  error.clear();
  return tcp::endpoint(address, static_cast<unsigned short>(value));
}

MetricsServer::MetricsServer(asio::any_io_executor ex, std::function<Gauges()> gauges)
    : ex_(ex), acceptor_(ex), state_(std::make_shared<State>(State{std::move(gauges), false})) {}

error_code MetricsServer::Listen(const tcp::endpoint& where) {
  error_code ec;
  acceptor_.open(where.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(where, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
  }
  return ec;
}

tcp::endpoint MetricsServer::LocalEndpoint() const {
  error_code ec;
  return acceptor_.local_endpoint(ec);
}

void MetricsServer::SetDraining() { state_->draining = true; }

asio::awaitable<void> MetricsServer::Serve() {
  while (true) {
    auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: the chat port matters more; try again shortly.
      support::Logf("metrics accept failed: %v; retrying", ec.message());
      asio::steady_timer pause(ex_, std::chrono::milliseconds(100));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    asio::co_spawn(ex_, ServeConnection(std::move(socket), state_), asio::detached);
  }
}

}  // namespace metrics
