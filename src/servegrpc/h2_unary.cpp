#include "servegrpc/h2_unary.hpp"

#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <utility>

#include "servegrpc/address_race.hpp"

namespace servegrpc::h2 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// The 5-byte prefix (not compressed, big-endian length) and the message in one buffer.
void Frame(const google::protobuf::MessageLite& message, std::string& framed) {
  const std::size_t size = message.ByteSizeLong();
  framed.resize(5 + size);
  framed[0] = 0;
  for (int i = 0; i < 4; ++i) framed[1 + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
  message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(framed.data() + 5));
}

// A name resolution in flight, kept alive by its handler should the call give up first.
struct Resolution {
  explicit Resolution(const asio::any_io_executor& ex) : resolver(ex) {}
  tcp::resolver resolver;
  bool resolving = true;
  error_code error;
  tcp::resolver::results_type results;
};

// The system's resolver, on Asio's resolver thread; no cache. Bounded like the rest of the
// call: the race's bound wakes the wait. Adds the addresses found to `addresses`.
asio::awaitable<Outcome> Resolve(const Target& target, std::shared_ptr<Race> race,
                                 std::vector<tcp::endpoint>& addresses) {
  auto resolution = std::make_shared<Resolution>(co_await asio::this_coro::executor);
  // A numeric port needs no services lookup.
  const bool numeric_port =
      !target.port.empty() && std::all_of(target.port.begin(), target.port.end(),
                                          [](char c) { return c >= '0' && c <= '9'; });
  resolution->resolver.async_resolve(
      target.host, target.port,
      numeric_port ? tcp::resolver::numeric_service : tcp::resolver::flags{},
      [resolution, race](const error_code& ec, tcp::resolver::results_type results) {
        resolution->error = ec;
        resolution->results = std::move(results);
        resolution->resolving = false;
        race->wake.cancel();
      });
  race->wake.expires_at(Clock::time_point::max());
  while (resolution->resolving && !race->expired) co_await race->wake.async_wait(Uncancellable());
  Outcome outcome;
  if (resolution->resolving) {
    resolution->resolver.cancel();
    outcome.timed_out = true;
    outcome.status = Status(StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  } else if (resolution->error || resolution->results.empty()) {
    outcome.status =
        Status(StatusCode::UNAVAILABLE,
               "name resolution failed for " + target.host + ":" + target.port +
                   (resolution->error ? ": " + resolution->error.message() : std::string()));
  }
  for (const auto& entry : resolution->results) addresses.push_back(entry.endpoint());
  co_return outcome;
}

// The call over `given` addresses, or over those `target` resolves to when there are none.
asio::awaitable<Outcome> Call(const Target& target, std::vector<tcp::endpoint> addresses,
                              std::string_view path, const google::protobuf::MessageLite& request,
                              Clock::duration timeout) {
  const auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + timeout;
  auto race = std::make_shared<Race>(ex);
  race->request.path = path;
  race->request.authority = target.authority;
  Frame(request, race->request.framed);

  // One timer bounds the whole call, armed once: when it runs out it wakes the wait under way
  // (resolution, connecting) or cancels the exchange's socket waits, and the stream is reset
  // on the way out. Cancelled on every way out: its handler keeps the race alive until it has
  // run.
  asio::steady_timer bound(ex);
  bound.expires_at(deadline);
  bound.async_wait([race](error_code ec) {
    if (!ec) race->Expire();
  });
  struct Disarm {
    asio::steady_timer& timer;
    ~Disarm() { timer.cancel(); }
  } disarm{bound};

  if (addresses.empty()) {
    Outcome resolved = co_await Resolve(target, race, addresses);
    if (!resolved.status.ok()) co_return resolved;
  }
  Outcome outcome;
  outcome.status = co_await race->Connect(std::move(addresses), deadline);
  if (!outcome.status.ok()) {
    outcome.timed_out = race->expired;
    co_return outcome;
  }
  std::shared_ptr<Connection> conn = race->winner;
  outcome.connected = true;
  // Connected in the turn in which the bound ran out, before the call saw it.
  if (race->expired) conn->gave_up = true;

  co_await conn->Exchange();
  bound.cancel();
  if (conn->gave_up && !conn->reply.over()) {
    outcome.timed_out = true;
    outcome.status = Status(StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  } else {
    outcome.status = conn->Result();
    if (outcome.status.ok()) outcome.reply = std::move(conn->reply.message());
  }
  conn->Close();
  co_return outcome;
}

}  // namespace

Target ParseTarget(std::string_view target) {
  Target t;
  const auto colon = target.rfind(':');
  std::string_view host = colon == std::string_view::npos ? target : target.substr(0, colon);
  t.port = colon == std::string_view::npos ? "443" : std::string(target.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  t.host = host.empty() ? "localhost" : std::string(host);
  t.authority = (host.empty() ? std::string("localhost") : std::string(target.substr(0, colon))) +
                ":" + t.port;
  return t;
}

asio::awaitable<Outcome> UnaryCall(const Target& target, std::string_view path,
                                   const google::protobuf::MessageLite& request,
                                   Clock::duration timeout) {
  co_return co_await Call(target, {}, path, request, timeout);
}

asio::awaitable<Outcome> UnaryCallAt(std::vector<tcp::endpoint> addresses, const Target& target,
                                     std::string_view path,
                                     const google::protobuf::MessageLite& request,
                                     Clock::duration timeout) {
  co_return co_await Call(target, std::move(addresses), path, request, timeout);
}

}  // namespace servegrpc::h2
