/*
 * Runs the relay inside the test process on a thread of its own. The constructor ties a connection
 * manager to the front's WebSocket handler and starts that thread; the test then reaches the relay
 * through sockets and learns what it did by polling the captured log and the backend's call count.
 * Teardown waits for the io_context to run out of work.
 */
#include "relay_harness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "chat/chat_session.hpp"
#include "realtime/friends.hpp"
#include "servegrpc/client_grpc.hpp"

namespace endpoint_test {

LogCapture::LogCapture() {
  char path[] = "/tmp/relay-log-XXXXXX";
  int fd = ::mkstemp(path);
  path_ = path;
  // What is buffered so far belongs to the old standard error, so it goes out before the switch.
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

LogCapture::~LogCapture() {
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  // Shown on failure, so a failing test tells what the relay said.
  if (::testing::Test::HasFailure()) std::fprintf(stderr, "relay log:\n%s", Text().c_str());
  ::unlink(path_.c_str());
}

// Opens the file anew on each call, so reading starts at the first byte and leaves the writer's
// position alone.
std::string LogCapture::Text() const {
  std::ifstream in(path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool LogCapture::WaitFor(std::string_view needle) const {
  return Eventually([&] { return Text().find(needle) != std::string::npos; });
}

Relay::Relay(std::vector<std::string> trustedOrigins, endpoint::HttpTimeouts timeouts,
             RelayFeatures features) {
  namespace asio = boost::asio;
  servegrpc::InitBackendLink();
  servegrpc::SetBackendTarget(backend_.target());
  auto ex = io_.get_executor();
  front_ = std::make_unique<endpoint::HttpFront>(ex, endpoint::CorsLayer(std::move(trustedOrigins)),
                                                 timeouts);
  manager_ = realtime::NewConnectionManager(
      ex, [](const std::string& id) { return realtime::GetUserFriends(id); },
      &servegrpc::SendMessageClient);
  manager_->SetDelivery(features.delivery);
  // The handler shares ownership of the manager through this copy and needs no pointer to the
  // Relay.
  auto manager = manager_;
  const endpoint::SessionOptions session{features.receipts};
  front_->HandleWebSocket(
      [manager, session](endpoint::WsConnection c, std::string id, endpoint::WsEnded ended) {
        return endpoint::StartChatSession(std::move(c), std::move(id), manager, std::move(ended),
                                          session);
      });
  auto ec = front_->Listen({asio::ip::address_v4::loopback(), 0});
  EXPECT_FALSE(ec) << ec.message();
  port_ = front_->LocalEndpoint().port();
  // This only queues the accept loop; it first runs once the thread enters run(), which thus finds
  // work and does not return at once.
  asio::co_spawn(io_, front_->Serve(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

Relay::~Relay() {
  // Posted, so that the front is closed on the thread that runs it.
  boost::asio::post(io_, [this] { front_->Close(); });
  // Every session, fetch task and backend call ends by itself once the clients are gone;
  // then run() returns. Only a relay that hangs is stopped by force, and that fails the test.
  bool settled = Eventually([this] { return io_.stopped(); });
  EXPECT_TRUE(settled) << "the relay still had work after its clients had gone";
  if (!settled) io_.stop();
  thread_.join();
}

bool Relay::WaitForStores(size_t n) {
  return Eventually([&] { return backend_.CountCalls("SendMessage") >= n; });
}

// Whatever arrived behind the 101 stays in the client's buffer for its next read.
std::unique_ptr<RawClient> OpenChat(const Relay& relay, const std::string& path,
                                    const std::string& firstBytes, int receiveBuffer) {
  auto c = std::make_unique<RawClient>(relay.port(), receiveBuffer);
  c->Send(UpgradeRequest(path) + firstBytes);
  auto a = c->ReadAnswer();
  if (!a || a->status != 101) return nullptr;
  return c;
}

// The newline belongs to the record: "a", "b", "hi" give
// {"sender":"a","recever":"b","content":"hi"} and a line feed.
std::string Chat(const std::string& sender, const std::string& recever,
                 const std::string& content) {
  return R"({"sender":")" + sender + R"(","recever":")" + recever + R"(","content":")" + content +
         "\"}\n";
}

}  // namespace endpoint_test
