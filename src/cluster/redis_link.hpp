#pragma once

// A Redis connection that keeps itself connected: it resolves the host (Asio's resolver, off
// the io_context thread), tries its addresses in order, runs a preparation step on each new
// connection (a PING, the subscriptions) and only then counts as up; once up, a lost
// connection is reported and retried every `reconnectDelay` until it stands again.
// With sentinels, each attempt first asks them which server is the master, and a server that
// does not say it is the master (ROLE) is not used.
// Internal to src/cluster. Only used from the io_context's one thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster/redis_connection.hpp"
#include "support/host_port.hpp"

namespace cluster {

using HostPort = support::HostPort;

struct RedisOptions {
  HostPort server;
  // Not empty: `server` is not used; the master of `masterName` is asked of these on each
  // attempt, each in turn.
  std::vector<HostPort> sentinels;
  std::string masterName;
  std::chrono::milliseconds connectTimeout{2000};  // per address
  std::chrono::milliseconds commandTimeout{1000};  // per command, from the moment it is queued
  std::chrono::milliseconds reconnectDelay{500};
};

// Reports a change of the link: up (why is empty), or down with the reason.
using RedisStateFn = std::function<void(bool up, boost::system::error_code why)>;

class RedisLink : public std::enable_shared_from_this<RedisLink> {
 public:
  using DoneFn = std::function<void(boost::system::error_code)>;
  // Gets each new connection before it counts as up, and calls `done` once when it is ready
  // (or with the reason it is not).
  using PrepareFn = std::function<void(RedisConnection& conn, DoneFn done)>;

  RedisLink(boost::asio::any_io_executor ex, RedisOptions options, PrepareFn prepare);

  void SetStateHandler(RedisStateFn fn) { on_state_ = std::move(fn); }

  // The first connection: `done` gets its outcome. On success the link keeps itself connected
  // from then on; on failure it stays closed (the caller's start-up fails).
  void Start(DoneFn done);
  void Close();

  // Applies to the connection of the moment and to every later one.
  void SetReadPaused(bool paused);

  // Drops the connection of the moment as lost (reported, then made anew), so that the next
  // attempt asks the sentinels again; commands waiting on it fail as if it had gone by itself.
  void Drop();

  // The server the connection of the moment goes to.
  const HostPort& server() const { return target_; }

  // The connection while the link is up, else null.
  RedisConnection* current() const { return up_ ? conn_.get() : nullptr; }
  const boost::asio::any_io_executor& executor() const { return ex_; }

 private:
  void attempt();
  void resolve();
  void prepare(RedisConnection& conn, DoneFn done);
  void tryAddress(std::size_t index);
  void attemptFailed(boost::system::error_code why);
  void becomeUp();

  boost::asio::any_io_executor ex_;
  RedisOptions options_;
  PrepareFn prepare_;
  RedisStateFn on_state_;
  DoneFn start_done_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer retry_timer_;
  std::vector<boost::asio::ip::address> addresses_;
  HostPort target_;                // the server of this attempt: `server`, or the sentinels' master
  std::size_t sentinel_turn_ = 0;  // the sentinel asked first
  std::shared_ptr<RedisConnection> conn_;
  boost::system::error_code last_error_;
  bool started_ = false, up_ = false, closed_ = false, read_paused_ = false;
};

// RedisLink::Start as an asynchronous operation: completes with the first connection's outcome.
template <class Token>
auto AsyncStart(std::shared_ptr<RedisLink> link, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<RedisLink> link) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        link->Start([shared](boost::system::error_code ec) { std::move (*shared)(ec); });
      },
      token, std::move(link));
}

}  // namespace cluster
