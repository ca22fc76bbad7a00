#pragma once

// A real redis-server for one test: on a free loopback port, in a temporary directory of its
// own, nothing saved to disk. It can be stopped, started again on the same port, and paused.
// Or a redis-sentinel, from the config lines given (its config file is its own to rewrite).

#include <sys/types.h>

#include <string>
#include <vector>

namespace cluster_test {

class RedisServer {
 public:
  // Starts it, with `extra` on its command line; a test fails if it cannot.
  explicit RedisServer(std::vector<std::string> extra = {});
  // A sentinel with these config lines.
  static RedisServer Sentinel(std::vector<std::string> config);
  RedisServer(RedisServer&& other) noexcept;
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  bool running() const { return pid_ > 0; }

  // Starts the server and waits, a bounded while, until it accepts connections.
  bool Start();
  // Ends the server (SIGTERM, then SIGKILL after a bounded wait) and reaps it.
  void Stop();
  // SIGKILL and reap: the server dies without a word.
  void Kill();
  // SIGSTOP / SIGCONT: the server keeps its connections but answers nothing.
  void Pause();
  void Resume();

 private:
  RedisServer(std::vector<std::string> extra, std::vector<std::string> sentinelConfig);

  std::string dir_;
  std::vector<std::string> extra_;
  bool sentinel_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace cluster_test
