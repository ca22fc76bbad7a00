#include "cluster/redis_connection.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <csignal>
#include <utility>

#include "cluster/redis_error.hpp"

namespace cluster {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

RedisConnection* owner(const redisAsyncContext* ac) {
  return static_cast<RedisConnection*>(ac->data);
}

error_code fromErrno(int e) {
  if (e == 0) return RedisErrc::kConnectFailed;
  return {e, boost::system::system_category()};
}

}  // namespace

RedisConnection::RedisConnection(asio::any_io_executor ex, std::chrono::milliseconds commandTimeout)
    : ex_(ex), command_timeout_(commandTimeout), socket_(ex), connect_timer_(ex), watchdog_(ex) {
  // hiredis writes with write(2), which raises SIGPIPE when Redis has gone; the default action
  // would end the relay. Asio's own sockets never raise it, so ignoring it changes nothing else.
  static const bool ignored = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)ignored;
}

RedisConnection::~RedisConnection() {
  closing_ = true;
  if (ac_ != nullptr) redisAsyncFree(ac_);
}

void RedisConnection::Start(const std::string& ip, std::uint16_t port,
                            std::chrono::milliseconds connectTimeout, UpFn onUp, DownFn onDown) {
  on_up_ = std::move(onUp);
  on_down_ = std::move(onDown);
  // A numeric address: hiredis' getaddrinfo then needs no lookup, so nothing here blocks.
  errno = 0;
  redisAsyncContext* ac = redisAsyncConnect(ip.c_str(), port);
  if (ac == nullptr) return reportDown(std::make_error_code(std::errc::not_enough_memory));
  if (ac->err != 0) {
    error_code why = fromErrno(errno);
    redisAsyncFree(ac);
    return reportDown(why);
  }
  ac_ = ac;
  ac->data = this;
  ac->ev.data = this;
  ac->ev.addRead = &RedisConnection::addRead;
  ac->ev.delRead = &RedisConnection::delRead;
  ac->ev.addWrite = &RedisConnection::addWrite;
  ac->ev.delWrite = &RedisConnection::delWrite;
  ac->ev.cleanup = &RedisConnection::cleanup;
  socket_.assign(ac->c.fd);
  // A Redis that vanished without a word (host down, cable out) is found by keep-alive probes.
  redisEnableKeepAlive(&ac->c);
  connect_timer_.expires_after(connectTimeout);
  connect_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec && self->ac_ != nullptr && !self->up_) self->fail(RedisErrc::kTimedOut);
  });
  // Setting the callback asks for the first write event, which tells that connect(2) is done.
  redisAsyncSetConnectCallback(ac, &RedisConnection::onConnect);
}

bool RedisConnection::Send(const std::vector<std::string>& args, ReplyFn fn, bool timed) {
  if (ac_ == nullptr || !up_ || closing_) return false;
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  const std::uint64_t id = next_id_++;
  replies_.emplace(id, std::move(fn));
  void* privdata = reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
  if (redisAsyncCommandArgv(ac_, &RedisConnection::onReply, privdata, static_cast<int>(args.size()),
                            argv.data(), lens.data()) != REDIS_OK) {
    replies_.erase(id);
    return false;
  }
  if (timed) {
    deadlines_.push_back({id, std::chrono::steady_clock::now() + command_timeout_});
    if (deadlines_.size() == 1) armWatchdog();
  }
  return true;
}

void RedisConnection::SetReadPaused(bool paused) {
  read_paused_ = paused;
  if (!paused && want_read_) waitRead();
}

void RedisConnection::Close() {
  closing_ = true;
  connect_timer_.cancel();
  watchdog_.cancel();
  if (ac_ != nullptr) redisAsyncFree(ac_);
}

void RedisConnection::onConnect(const redisAsyncContext* ac, int status) {
  RedisConnection* self = owner(ac);
  if (status != REDIS_OK) {
    // errno still holds the socket's error here; hiredis frees the context next (cleanup).
    self->connect_error_ = fromErrno(errno);
    return;
  }
  self->up_ = true;
  self->connect_timer_.cancel();
  asio::post(self->ex_, [fn = self->on_up_] { fn(); });
}

void RedisConnection::onReply(redisAsyncContext* ac, void* reply, void* privdata) {
  RedisConnection* self = owner(ac);
  const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(privdata));
  auto it = self->replies_.find(id);
  if (it == self->replies_.end()) return;
  if (!self->deadlines_.empty() && self->deadlines_.front().id == id) {
    self->deadlines_.pop_front();
    self->armWatchdog();
  }
  // Taken out first: the function may queue another command, which may rehash the table.
  ReplyFn fn = std::move(it->second);
  self->replies_.erase(it);
  error_code gone;
  if (reply == nullptr) {
    gone = self->failure_
               ? self->failure_
               : error_code(self->closing_ ? RedisErrc::kClosed : RedisErrc::kConnectionLost);
  }
  if (fn(static_cast<const redisReply*>(reply), gone) && reply != nullptr) {
    self->replies_.emplace(id, std::move(fn));
  }
}

void RedisConnection::addRead(void* p) {
  auto* self = static_cast<RedisConnection*>(p);
  self->want_read_ = true;
  self->waitRead();
}

void RedisConnection::delRead(void* p) { static_cast<RedisConnection*>(p)->want_read_ = false; }

void RedisConnection::addWrite(void* p) {
  auto* self = static_cast<RedisConnection*>(p);
  self->want_write_ = true;
  self->waitWrite();
}

void RedisConnection::delWrite(void* p) { static_cast<RedisConnection*>(p)->want_write_ = false; }

// hiredis is about to free its context (and close the socket): forget both, then tell.
void RedisConnection::cleanup(void* p) {
  auto* self = static_cast<RedisConnection*>(p);
  error_code why = self->failure_;
  if (!why) why = self->up_ ? error_code(RedisErrc::kConnectionLost) : self->connect_error_;
  if (!why) why = RedisErrc::kConnectFailed;
  self->want_read_ = self->want_write_ = false;
  if (self->socket_.is_open()) self->socket_.release();
  self->connect_timer_.cancel();
  self->watchdog_.cancel();
  self->deadlines_.clear();
  self->ac_ = nullptr;
  self->up_ = false;
  if (!self->closing_) self->reportDown(why);
}

// The waits hold the connection alive; once hiredis has freed its context they do nothing.
void RedisConnection::waitRead() {
  if (read_waiting_ || ac_ == nullptr || read_paused_) return;
  read_waiting_ = true;
  socket_.async_wait(asio::posix::descriptor_base::wait_read,
                     [self = shared_from_this()](error_code ec) {
                       self->read_waiting_ = false;
                       if (ec || self->ac_ == nullptr || !self->want_read_ || self->read_paused_) {
                         return;
                       }
                       redisAsyncHandleRead(self->ac_);
                       if (self->ac_ != nullptr && self->want_read_) self->waitRead();
                     });
}

void RedisConnection::waitWrite() {
  if (write_waiting_ || ac_ == nullptr) return;
  write_waiting_ = true;
  socket_.async_wait(asio::posix::descriptor_base::wait_write,
                     [self = shared_from_this()](error_code ec) {
                       self->write_waiting_ = false;
                       if (ec || self->ac_ == nullptr || !self->want_write_) return;
                       redisAsyncHandleWrite(self->ac_);
                       if (self->ac_ != nullptr && self->want_write_) self->waitWrite();
                     });
}

void RedisConnection::fail(error_code why) {
  if (ac_ == nullptr) return;
  failure_ = why;
  redisAsyncFree(ac_);
}

void RedisConnection::reportDown(error_code why) {
  if (reported_) return;
  reported_ = true;
  asio::post(ex_, [fn = on_down_, why] { fn(why); });
}

// One timer for all timed commands: replies come in the order sent, so the oldest one waiting
// is always the first to run out.
void RedisConnection::armWatchdog() {
  if (deadlines_.empty()) {
    watchdog_.cancel();
    return;
  }
  watchdog_.expires_at(deadlines_.front().at);
  watchdog_.async_wait([self = shared_from_this(), id = deadlines_.front().id](error_code ec) {
    if (ec) return;
    if (!self->deadlines_.empty() && self->deadlines_.front().id == id) {
      self->fail(RedisErrc::kTimedOut);
    }
  });
}

}  // namespace cluster
