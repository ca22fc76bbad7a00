#include "cluster/redis_link.hpp"

#include <hiredis/hiredis.h>

#include <boost/asio/post.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "cluster/redis_error.hpp"
#include "cluster/sentinel.hpp"

namespace cluster {

namespace asio = boost::asio;
using boost::system::error_code;

RedisLink::RedisLink(asio::any_io_executor ex, RedisOptions options, PrepareFn prepare)
    : ex_(ex),
      options_(std::move(options)),
      prepare_(std::move(prepare)),
      resolver_(ex),
      retry_timer_(ex) {}

void RedisLink::Start(DoneFn done) {
  // One start per link: a second one reports where the first one stands.
  if (started_ || closed_) {
    error_code now =
        up_ ? error_code() : error_code(closed_ ? RedisErrc::kClosed : RedisErrc::kNotConnected);
    asio::post(ex_, [done = std::move(done), now] { done(now); });
    return;
  }
  started_ = true;
  start_done_ = std::move(done);
  attempt();
}

void RedisLink::Close() {
  closed_ = true;
  up_ = false;
  retry_timer_.cancel();
  resolver_.cancel();
  if (conn_) conn_->Close();
  conn_.reset();
  if (start_done_) asio::post(ex_, [done = std::move(start_done_)] { done(RedisErrc::kClosed); });
  start_done_ = nullptr;
}

void RedisLink::SetReadPaused(bool paused) {
  read_paused_ = paused;
  if (conn_) conn_->SetReadPaused(paused);
}

void RedisLink::Drop() {
  if (up_ && conn_) conn_->Drop(RedisErrc::kConnectionLost);
}

void RedisLink::attempt() {
  if (options_.sentinels.empty()) {
    target_ = options_.server;
    return resolve();
  }
  AskMaster(ex_, options_, sentinel_turn_,
            [self = shared_from_this()](error_code ec, const HostPort& master, std::size_t turn) {
              if (self->closed_) return;
              if (ec) return self->attemptFailed(ec);
              self->sentinel_turn_ = turn;
              self->target_ = master;
              self->resolve();
            });
}

void RedisLink::resolve() {
  // Asked anew on every attempt: the server may have moved to another address meanwhile.
  resolver_.async_resolve(
      target_.host, std::to_string(target_.port),
      [self = shared_from_this()](error_code ec, asio::ip::tcp::resolver::results_type results) {
        if (self->closed_) return;
        if (ec) return self->attemptFailed(ec);
        self->addresses_.clear();
        for (const auto& entry : results) self->addresses_.push_back(entry.endpoint().address());
        self->last_error_ = RedisErrc::kNoAddress;
        self->tryAddress(0);
      });
}

void RedisLink::tryAddress(std::size_t index) {
  if (index >= addresses_.size()) return attemptFailed(last_error_);
  auto conn = std::make_shared<RedisConnection>(ex_, options_.commandTimeout);
  conn->SetReadPaused(read_paused_);
  conn_ = conn;
  std::weak_ptr<RedisConnection> weak = conn;
  auto self = shared_from_this();
  conn->Start(
      addresses_[index].to_string(), target_.port, options_.connectTimeout,
      [self, weak, index] {
        auto conn = weak.lock();
        if (!conn || conn != self->conn_ || self->closed_) return;
        // The preparation may finish inside a hiredis callback; what follows runs after it.
        self->prepare(*conn, [self, weak, index](error_code ec) {
          asio::post(self->ex_, [self, weak, index, ec] {
            auto conn = weak.lock();
            if (!conn || conn != self->conn_ || self->closed_) return;
            if (!ec) return self->becomeUp();
            conn->Close();
            self->conn_.reset();
            self->last_error_ = ec;
            self->tryAddress(index + 1);
          });
        });
      },
      [self, weak, index](error_code why) {
        auto conn = weak.lock();
        if (!conn || conn != self->conn_ || self->closed_) return;
        self->conn_.reset();
        if (!self->up_) {
          self->last_error_ = why;
          return self->tryAddress(index + 1);
        }
        self->up_ = false;
        if (self->on_state_) self->on_state_(false, why);
        self->attemptFailed(why);
      });
}

// A sentinel's answer may be stale (a failover under way, the old master back as a replica):
// the server must say it is the master before anything else is sent to it.
void RedisLink::prepare(RedisConnection& conn, DoneFn done) {
  if (options_.sentinels.empty()) return prepare_(conn, std::move(done));
  RedisConnection* raw = &conn;
  bool queued = conn.Send(
      {"ROLE"},
      [self = shared_from_this(), raw, done](const redisReply* r, error_code gone) {
        if (r == nullptr) {
          done(gone);
        } else if (r->type != REDIS_REPLY_ARRAY || r->elements < 1 ||
                   (r->element[0]->type != REDIS_REPLY_STRING &&
                    r->element[0]->type != REDIS_REPLY_STATUS) ||
                   std::string_view(r->element[0]->str, r->element[0]->len) != "master") {
          done(RedisErrc::kNotMaster);
        } else {
          // Inside the reply's callback, on the connection it came from: still alive.
          self->prepare_(*raw, done);
        }
        return false;
      },
      true);
  if (!queued) done(RedisErrc::kNotConnected);
}

void RedisLink::attemptFailed(error_code why) {
  // The next attempt asks another sentinel first: this one's master did not work out.
  if (!options_.sentinels.empty())
    sentinel_turn_ = (sentinel_turn_ + 1) % options_.sentinels.size();
  if (start_done_) {
    // The first connection failed: no retries, the owner decides (the relay exits).
    closed_ = true;
    auto done = std::move(start_done_);
    start_done_ = nullptr;
    return done(why);
  }
  retry_timer_.expires_after(options_.reconnectDelay);
  retry_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec && !self->closed_) self->attempt();
  });
}

void RedisLink::becomeUp() {
  up_ = true;
  if (start_done_) {
    auto done = std::move(start_done_);
    start_done_ = nullptr;
    return done({});
  }
  if (on_state_) on_state_(true, {});
}

}  // namespace cluster
