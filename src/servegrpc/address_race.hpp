#pragma once

// Pick-first over the resolved addresses: each attempt is TCP and the HTTP/2 SETTINGS exchange;
// the next starts when the latest has failed or has not completed within kStagger; the first to
// complete carries the call and the others are closed. Shared by the call and by every attempt
// it starts, so that late finishers find it alive and just close.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "servegrpc/h2_connection.hpp"
#include "servegrpc/status.hpp"

namespace servegrpc::h2 {

// A connection attempt (TCP and the HTTP/2 SETTINGS exchange) not completed by then is given
// up; the next address is tried when the current attempt has not completed after kStagger.
inline constexpr std::chrono::seconds kConnectTimeout{20};
inline constexpr std::chrono::milliseconds kStagger{250};

class Race : public std::enable_shared_from_this<Race> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Race(const boost::asio::any_io_executor& ex) : wake(ex) {}

  // Races `addresses` until one completes (OK, `winner` set), all have failed or the connect
  // bound has passed (UNAVAILABLE), or the call's bound has run out (DEADLINE_EXCEEDED).
  boost::asio::awaitable<Status> Connect(std::vector<boost::asio::ip::tcp::endpoint> addresses,
                                         Clock::time_point call_deadline);

  // The call's bound has run out: wakes the wait under way, or ends the winner's exchange.
  void Expire();

  // Wakes the call when the resolution or an attempt has finished, or the call's bound has
  // run out (`expired`). It runs out by itself only for a stagger or the connect bound.
  boost::asio::steady_timer wake;
  bool expired = false;
  std::shared_ptr<Connection> winner;

  // The call's request. Its path and authority are only read while the call waits for the
  // race; the message lives here, as long as any attempt.
  Request request;

 private:
  struct Attempt {
    std::shared_ptr<Connection> conn;
    bool done = false;
  };

  void Start(const boost::asio::any_io_executor& ex, const boost::asio::ip::tcp::endpoint& where);
  bool LatestFailed() const { return !attempts_.empty() && attempts_.back().done && !winner; }
  bool AllFailed() const;
  // Closes every attempt but the winner; late finishers close themselves.
  void Decide();
  Status Unreachable(bool too_late) const;
  static boost::asio::awaitable<void> Run(std::shared_ptr<Race> self, std::size_t i,
                                          boost::asio::ip::tcp::endpoint where);

  std::vector<Attempt> attempts_;
  boost::system::error_code last_error_;
  boost::asio::ip::tcp::endpoint last_endpoint_;
  bool over_ = false;  // the race is decided or given up; late finishers just close
  // A lone address has nothing to race: its attempt sends the request with its preface, which
  // saves the call a round trip.
  bool early_ = false;
};

}  // namespace servegrpc::h2
