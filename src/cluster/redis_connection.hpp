#pragma once

// One hiredis connection driven by Asio: hiredis keeps the protocol (command encoding, reply
// parsing, pipelining), Asio tells it when its non-blocking socket can be read or written.
// hiredis has adapters for other event loops but none for Asio, hence this small one.
// Internal to src/cluster; RedisClient and RedisSubscriber build on it. Only used from the
// io_context's one thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct redisAsyncContext;
struct redisReply;

namespace cluster {

class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
 public:
  // Called with each reply for the command, inline from hiredis; with null and the reason when
  // the connection goes away first. Returns true to stay registered for more replies (a
  // subscription).
  using ReplyFn = std::function<bool(const redisReply* reply, boost::system::error_code gone)>;
  using UpFn = std::function<void()>;
  using DownFn = std::function<void(boost::system::error_code)>;

  RedisConnection(boost::asio::any_io_executor ex, std::chrono::milliseconds commandTimeout);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Connects to a numeric address without blocking. `onUp` once the connection stands; `onDown`
  // once when it fails, is lost or a command runs out of time, never after Close(). Both are
  // posted, never called from inside hiredis.
  void Start(const std::string& ip, std::uint16_t port, std::chrono::milliseconds connectTimeout,
             UpFn onUp, DownFn onDown);

  // Queues one command (binary-safe arguments). `timed`: its reply must come within the command
  // time-out, else the connection is dropped. False if there is no connection to queue it on.
  bool Send(const std::vector<std::string>& args, ReplyFn fn, bool timed);

  // While paused nothing more is read from the socket, so the server holds what it has to
  // send (replies already read are still handed over). For a subscriber that cannot keep up.
  void SetReadPaused(bool paused);

  // Drops the connection; pending replies get null, no down report.
  void Close();

  // Drops the connection as if it had failed with `why`: pending replies get null with `why`,
  // and the down report follows.
  void Drop(boost::system::error_code why) { fail(why); }

  bool up() const { return up_; }

 private:
  static void onConnect(const redisAsyncContext* ac, int status);
  static void onReply(redisAsyncContext* ac, void* reply, void* privdata);
  static void addRead(void* self);
  static void delRead(void* self);
  static void addWrite(void* self);
  static void delWrite(void* self);
  static void cleanup(void* self);

  void waitRead();
  void waitWrite();
  void fail(boost::system::error_code why);
  void reportDown(boost::system::error_code why);
  void armWatchdog();

  boost::asio::any_io_executor ex_;
  std::chrono::milliseconds command_timeout_;
  redisAsyncContext* ac_ = nullptr;  // null once hiredis has freed it
  boost::asio::posix::stream_descriptor socket_;
  boost::asio::steady_timer connect_timer_;
  boost::asio::steady_timer watchdog_;
  bool want_read_ = false, want_write_ = false;
  bool read_waiting_ = false, write_waiting_ = false;
  bool read_paused_ = false;
  bool up_ = false, closing_ = false, reported_ = false;
  boost::system::error_code failure_;        // why we dropped it ourselves, if we did
  boost::system::error_code connect_error_;  // why connecting failed, if it did
  UpFn on_up_;
  DownFn on_down_;

  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, ReplyFn> replies_;
  struct Deadline {
    std::uint64_t id;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<Deadline> deadlines_;  // timed commands in the order sent, so replies come in order
};

}  // namespace cluster
