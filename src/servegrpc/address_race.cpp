/*
 * Connect is the one loop that starts attempts and judges the race, while each attempt runs in its
 * own detached coroutine, Run. The two sides meet in shared members: Run records its outcome in
 * attempts_, winner and the last error, then cancels the wake timer, and Connect goes round to
 * read them afresh. Once over_ is set, a later finisher closes its own connection and cannot
 * become the winner.
 */
#include "servegrpc/address_race.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <utility>

namespace servegrpc::h2 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string Describe(const tcp::endpoint& ep) {
  std::string addr = ep.address().to_string();
  // An IPv6 address has colons of its own, so brackets set the port apart, as in [::1]:443.
  if (ep.address().is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(ep.port());
}

}  // namespace

asio::awaitable<Status> Race::Connect(std::vector<tcp::endpoint> addresses,
                                      Clock::time_point call_deadline) {
  const auto ex = co_await asio::this_coro::executor;
  early_ = addresses.size() == 1;
  const auto connect_deadline = Clock::now() + kConnectTimeout;
  std::size_t next = 0;
  auto next_at = Clock::now();
  while (!winner) {
    const auto now = Clock::now();
    if (expired) {
      Decide();
      co_return Status(StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
    }
    // With no addresses this holds on the first pass, since AllFailed is true of an empty list.
    if (now >= connect_deadline || (next == addresses.size() && AllFailed())) {
      Decide();
      co_return Unreachable(now >= connect_deadline);
    }
    // With three addresses, the second starts 250 ms after a silent first; if it is refused at 260
    // ms, the third starts then and not at 500 ms.
    if (next < addresses.size() && (now >= next_at || LatestFailed())) {
      Start(ex, addresses[next++]);
      next_at = Clock::now() + kStagger;
      continue;
    }
    // The call's bound wakes this wait itself; the timer is armed only for what comes sooner.
    auto wake_at = connect_deadline < call_deadline ? connect_deadline : Clock::time_point::max();
    if (next < addresses.size()) wake_at = std::min(wake_at, next_at);
    wake.expires_at(wake_at);
    co_await wake.async_wait(Uncancellable());
  }
  Decide();
  co_return Status::OK;
}

void Race::Expire() {
  expired = true;
  wake.cancel();
  if (winner) winner->GiveUp();
}

void Race::Start(const asio::any_io_executor& ex, const tcp::endpoint& where) {
  attempts_.push_back({std::make_shared<Connection>(ex), false});
  attempts_.back().conn->request = &request;
  // The attempt gets its index, not a reference, because a later push_back can move the elements
  // of attempts_.
  asio::co_spawn(ex, Run(shared_from_this(), attempts_.size() - 1, where), asio::detached);
}

bool Race::AllFailed() const {
  return std::all_of(attempts_.begin(), attempts_.end(), [](const Attempt& a) { return a.done; });
}

void Race::Decide() {
  over_ = true;
  for (auto& a : attempts_) {
    if (a.conn != winner) a.conn->Close();
  }
}

Status Race::Unreachable(bool too_late) const {
  return Status(StatusCode::UNAVAILABLE,
                too_late ? "failed to connect to all addresses: no connection completed within " +
                               std::to_string(kConnectTimeout.count()) + " s"
                         : "failed to connect to all addresses; last error: " +
                               Describe(last_endpoint_) + ": " + last_error_.message());
}

asio::awaitable<void> Race::Run(std::shared_ptr<Race> self, std::size_t i, tcp::endpoint where) {
  auto conn = self->attempts_[i].conn;
  auto [ec] = co_await conn->socket.async_connect(where, Uncancellable());
  bool ok = false;
  if (!ec && !self->over_) {
    conn->socket.set_option(tcp::no_delay(true), ec);
    ok = co_await conn->Handshake(self->early_);
    if (!ok) ec = conn->io_error ? conn->io_error : make_error_code(asio::error::eof);
  }
  self->attempts_[i].done = true;
  if (ok && !self->over_) {
    self->winner = conn;
    self->over_ = true;
  } else {
    // An attempt that connected but came too late may have no error; the one recorded by an
    // earlier failure then stays.
    if (ec) {
      self->last_error_ = ec;
      self->last_endpoint_ = where;
    }
    conn->Close();
  }
  self->wake.cancel();
}

}  // namespace servegrpc::h2
