#pragma once

// The relay's front, manager and friend lookup in-process on a free loopback port, talking to
// a fake backend, with the relay's log captured. Its own thread runs the one io_context.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_backend.hpp"
#include "http/http_front.hpp"
#include "realtime/manager.hpp"
#include "test_client.hpp"

namespace endpoint_test {

// Sends standard error to a file for as long as it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string Text() const;
  // Waits, a bounded while, until the log holds `needle`; true if it does.
  bool WaitFor(std::string_view needle) const;

 private:
  std::string path_;
  int saved_ = -1;
};

// The settings of devices and receipts, all off by default.
struct RelayFeatures {
  realtime::DeliveryOptions delivery;
  bool receipts = false;
};

class Relay {
 public:
  explicit Relay(std::vector<std::string> trustedOrigins = {"https://trusted.example"},
                 endpoint::HttpTimeouts timeouts = {}, RelayFeatures features = {});
  // Stops accepting and lets the io_context run out of work (clients must be gone by then).
  ~Relay();

  unsigned short port() const { return port_; }
  testing_support::FakeBackend& backend() { return backend_; }
  const LogCapture& log() const { return log_; }

  // Waits, a bounded while, until the backend has had `n` SendMessage calls.
  bool WaitForStores(size_t n);

 private:
  LogCapture log_;
  testing_support::FakeBackend backend_;
  boost::asio::io_context io_{1};
  std::shared_ptr<realtime::ConnectionManager> manager_;
  std::unique_ptr<endpoint::HttpFront> front_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// Waits, a bounded while, for `done` to become true.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A client whose handshake on `path` was answered with 101, null otherwise. `firstBytes` go out
// in the same write as the request; `receiveBuffer` as for RawClient.
std::unique_ptr<RawClient> OpenChat(const Relay& relay, const std::string& path,
                                    const std::string& firstBytes = "", int receiveBuffer = 0);

// A chat record as the relay writes it (fields without escapes).
std::string Chat(const std::string& sender, const std::string& recever, const std::string& content);

}  // namespace endpoint_test
