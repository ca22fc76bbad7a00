#pragma once

// A TCP forwarder on a free loopback port in front of one server, for partition tests: while
// stalled it reads and accepts nothing, so what its clients send (and their closes) waits in
// the kernel's buffers and reaches the server once it heals, as after a healed partition.

#include <atomic>
#include <thread>

namespace cluster_test {

class StallProxy {
 public:
  explicit StallProxy(int serverPort);
  ~StallProxy();
  StallProxy(const StallProxy&) = delete;
  StallProxy& operator=(const StallProxy&) = delete;

  int port() const { return port_; }
  void Stall() { stalled_ = true; }
  void Heal() { stalled_ = false; }

 private:
  void run();

  int server_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace cluster_test
