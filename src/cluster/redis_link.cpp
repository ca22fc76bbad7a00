#include "cluster/redis_link.hpp"

#include <boost/asio/post.hpp>
#include <string>
#include <utility>

#include "cluster/redis_error.hpp"

namespace cluster {

namespace asio = boost::asio;
using boost::system::error_code;

RedisLink::RedisLink(asio::any_io_executor ex, RedisOptions options, PrepareFn prepare)
    : ex_(ex),
      options_(std::move(options)),
      prepare_(std::move(prepare)),
      resolver_(ex),
      retryTimer_(ex) {}

void RedisLink::Start(DoneFn done) {
  // One start per link: a second one reports where the first one stands.
  if (started_ || closed_) {
    error_code now =
        up_ ? error_code() : error_code(closed_ ? RedisErrc::closed : RedisErrc::not_connected);
    asio::post(ex_, [done = std::move(done), now] { done(now); });
    return;
  }
  started_ = true;
  startDone_ = std::move(done);
  attempt();
}

void RedisLink::Close() {
  closed_ = true;
  up_ = false;
  retryTimer_.cancel();
  resolver_.cancel();
  if (conn_) conn_->Close();
  conn_.reset();
  if (startDone_) asio::post(ex_, [done = std::move(startDone_)] { done(RedisErrc::closed); });
  startDone_ = nullptr;
}

void RedisLink::SetReadPaused(bool paused) {
  readPaused_ = paused;
  if (conn_) conn_->SetReadPaused(paused);
}

void RedisLink::attempt() {
  // Asked anew on every attempt: the server may have moved to another address meanwhile.
  resolver_.async_resolve(
      options_.server.host, std::to_string(options_.server.port),
      [self = shared_from_this()](error_code ec, asio::ip::tcp::resolver::results_type results) {
        if (self->closed_) return;
        if (ec) return self->attemptFailed(ec);
        self->addresses_.clear();
        for (const auto& entry : results) self->addresses_.push_back(entry.endpoint().address());
        self->lastError_ = RedisErrc::no_address;
        self->tryAddress(0);
      });
}

void RedisLink::tryAddress(std::size_t index) {
  if (index >= addresses_.size()) return attemptFailed(lastError_);
  auto conn = std::make_shared<RedisConnection>(ex_, options_.commandTimeout);
  conn->SetReadPaused(readPaused_);
  conn_ = conn;
  std::weak_ptr<RedisConnection> weak = conn;
  auto self = shared_from_this();
  conn->Start(
      addresses_[index].to_string(), options_.server.port, options_.connectTimeout,
      [self, weak, index] {
        auto conn = weak.lock();
        if (!conn || conn != self->conn_ || self->closed_) return;
        // The preparation may finish inside a hiredis callback; what follows runs after it.
        self->prepare_(*conn, [self, weak, index](error_code ec) {
          asio::post(self->ex_, [self, weak, index, ec] {
            auto conn = weak.lock();
            if (!conn || conn != self->conn_ || self->closed_) return;
            if (!ec) return self->becomeUp();
            conn->Close();
            self->conn_.reset();
            self->lastError_ = ec;
            self->tryAddress(index + 1);
          });
        });
      },
      [self, weak, index](error_code why) {
        auto conn = weak.lock();
        if (!conn || conn != self->conn_ || self->closed_) return;
        self->conn_.reset();
        if (!self->up_) {
          self->lastError_ = why;
          return self->tryAddress(index + 1);
        }
        self->up_ = false;
        if (self->onState_) self->onState_(false, why);
        self->attemptFailed(why);
      });
}

void RedisLink::attemptFailed(error_code why) {
  if (startDone_) {
    // The first connection failed: no retries, the owner decides (the relay exits).
    closed_ = true;
    auto done = std::move(startDone_);
    startDone_ = nullptr;
    return done(why);
  }
  retryTimer_.expires_after(options_.reconnectDelay);
  retryTimer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec && !self->closed_) self->attempt();
  });
}

void RedisLink::becomeUp() {
  up_ = true;
  if (startDone_) {
    auto done = std::move(startDone_);
    startDone_ = nullptr;
    return done({});
  }
  if (onState_) onState_(true, {});
}

}  // namespace cluster
