#include "metrics/metrics_server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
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
#include <optional>
#include <string>

#include "support/listener.hpp"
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
  std::size_t open = 0;  // connections being served
  // Why connections are being refused, for one log line per run of refusals of one kind.
  enum class Refusing { kNo, kCap, kReserve } refusing = Refusing::kNo;
  Clock::time_point nextScrape{};  // the earliest time the next exposition may be built
};

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// A scraper sends its request at once; an idle connection is let go after this long.
constexpr std::chrono::seconds kIdle{30};
constexpr std::size_t kHeaderLimit = 8192;
// Prometheus needs one connection; past this many, new ones are closed at once.
constexpr std::size_t kMaxConnections = 32;
// While fewer descriptors than this are left, new metrics connections are closed at once: they
// are for chat clients and backend calls.
constexpr std::size_t kReservedDescriptors = 64;
// Expositions are built at most this often, however many scrapers ask: a request that comes
// sooner waits its turn, so scraping takes a small, bounded share of the loop.
constexpr auto kScrapeGap = std::chrono::milliseconds(10);

struct Refusal {
  MetricsServer::State::Refusing kind;
  std::string why;
};

// Why a connection just accepted is closed at once, or nothing when it is served.
std::optional<Refusal> Refuse(const MetricsServer::State& state) {
  using Refusing = MetricsServer::State::Refusing;
  if (state.open >= kMaxConnections) {
    return Refusal{Refusing::kCap, support::Format("%s connections open, the most there may be",
                                                   {std::to_string(state.open)})};
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  const std::size_t open = OpenDescriptors();  // the one just accepted included
  if (open + kReservedDescriptors > limit.rlim_cur) {
    return Refusal{
        Refusing::kReserve,
        support::Format("%s of %s descriptors in use, the last %s are kept for chat clients "
                        "and backend calls",
                        {std::to_string(open), std::to_string(limit.rlim_cur),
                         std::to_string(kReservedDescriptors)})};
  }
  return {};
}

// Waits until this request may build an exposition, keeping the turns kScrapeGap apart.
asio::awaitable<void> WaitForScrapeTurn(MetricsServer::State& state) {
  const auto now = Clock::now();
  const auto turn = std::max(now, state.nextScrape);
  state.nextScrape = turn + kScrapeGap;
  if (turn == now) co_return;
  asio::steady_timer wait(co_await asio::this_coro::executor, turn);
  co_await wait.async_wait(kNoThrow);
}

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

// One connection counted in `open` from its accept to the end of its task.
class Counted {
 public:
  explicit Counted(std::shared_ptr<MetricsServer::State> state) : state_(std::move(state)) {
    ++state_->open;
  }
  Counted(Counted&& o) noexcept = default;
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() {
    if (state_) --state_->open;
  }
  MetricsServer::State& operator*() const { return *state_; }

 private:
  std::shared_ptr<MetricsServer::State> state_;
};

asio::awaitable<void> ServeConnection(tcp::socket socket, Counted state) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    stream.expires_after(kIdle);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    if (ec) break;
    const auto& req = parser.get();
    const bool scrape = req.target().substr(0, req.target().find('?')) == "/metrics" &&
                        (req.method() == http::verb::get || req.method() == http::verb::head);
    if (scrape) {
      co_await WaitForScrapeTurn(*state);
    }
    auto res = Answer(req, *state);
    const bool keepAlive = res.keep_alive();
    auto [wec, w] = co_await http::async_write(stream, res, kNoThrow);
    if (wec || !keepAlive) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

MetricsServer::MetricsServer(asio::any_io_executor ex, std::function<Gauges()> gauges)
    : ex_(ex), acceptor_(ex), state_(std::make_shared<State>(State{std::move(gauges), false})) {}

error_code MetricsServer::Listen(const tcp::endpoint& where) {
  return support::OpenListener(acceptor_, where);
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
    if (auto refusal = Refuse(*state_)) {
      if (state_->refusing != refusal->kind) {
        support::Logf("metrics connections closed at once: %v", refusal->why);
      }
      state_->refusing = refusal->kind;
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    state_->refusing = State::Refusing::kNo;
    asio::co_spawn(ex_, ServeConnection(std::move(socket), Counted(state_)), asio::detached);
  }
}

}  // namespace metrics
