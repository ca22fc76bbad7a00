// The call functions on the wire: the request exactly as sent, and replies that no gRPC server
// sends (no grpc-status, HTTP errors, compressed or extra messages, GOAWAY in the middle),
// from a scripted HTTP/2 server; then a backend that never answers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>

#include "Chat.pb.h"
#include "calls.hpp"
#include "ports.hpp"
#include "rogue_backend.hpp"
#include "servegrpc/address_race.hpp"
#include "servegrpc/h2_unary.hpp"
#include "support/logger.hpp"

namespace servegrpc_test {
namespace {

namespace asio = boost::asio;
using testing_support::RogueBackend;
using Code = servegrpc::StatusCode;
using Ending = RogueBackend::Ending;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLimit = 4 * 1024 * 1024;

std::string Reply(std::vector<std::string> ids) {
  UsersIDsListResponse reply;
  auto* entry = reply.add_useridslists();
  for (auto& id : ids) entry->add_useridslist(std::move(id));
  return reply.SerializeAsString();
}

// Sockets in TIME_WAIT whose far end is the loopback port `port`: the client's side of
// connections to a server there that the client closed first.
int TimeWaitTowards(int port) {
  return testing_support::TcpSockets("06", [port](int, int remote) { return remote == port; });
}

class Wire : public ::testing::Test {
 protected:
  void SetUp() override { servegrpc::SetBackendTarget(backend.target()); }
  void TearDown() override { servegrpc::SetBackendTarget("localhost:5001"); }

  // What the connection of the `i`-th call brought, once the client has closed it.
  RogueBackend::Seen SeenClosed(std::size_t i) {
    EXPECT_TRUE(WaitUntil([&] {
      auto seen = backend.seen();
      return seen.size() > i && seen[i].closed;
    })) << "connection "
        << i << " was left open";
    return backend.seen().at(i);
  }

  RogueBackend backend;
};

TEST_F(Wire, RequestCarriesExactlyTheListedFieldsAndEndsWithGoAway) {
  servegrpc::Status stored;
  std::string log = Captured([&] {
    EXPECT_TRUE(Friends("alice").status.ok());
    stored = Store("alice", "bob", "");
  });
  EXPECT_TRUE(stored.ok()) << stored.error_message();
  EXPECT_EQ(log, "");

  const struct {
    std::string path;
    std::string body;
  } calls[] = {
      {"/CorvaneService/GetUserFollowingFollowers",
       [] {
         UserID id;
         id.set_userid("alice");
         return RogueBackend::Framed(id.SerializeAsString());
       }()},
      {"/CorvaneService/SendMessage",
       [] {
         MessageRequest m;
         m.set_sender("alice");
         m.set_receiver("bob");
         return RogueBackend::Framed(m.SerializeAsString());
       }()},
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    const auto seen = SeenClosed(i);
    ASSERT_EQ(seen.request.size(), 7u);
    const RogueBackend::Fields expected = {
        {":method", "POST"},
        {":scheme", "http"},
        {":path", calls[i].path},
        {":authority", backend.target()},
        {"content-type", "application/grpc"},
        {"user-agent", seen.request[5].second},
        {"te", "trailers"},
    };
    EXPECT_EQ(seen.request, expected);
    EXPECT_EQ(seen.request[5].second.rfind("chat-relay-backend-link/", 0), 0u)
        << seen.request[5].second;
    EXPECT_EQ(seen.body, calls[i].body) << "one uncompressed message";
    EXPECT_TRUE(seen.goaway) << "GOAWAY before the close";
    EXPECT_FALSE(seen.rst_cancel);
  }
  // A port held for a minute per call would fill the ephemeral range at a few hundred calls/s.
  EXPECT_EQ(TimeWaitTowards(backend.port()), 0) << "the client's ends left in TIME_WAIT";
}

TEST_F(Wire, RepliesNoGrpcServerSends) {
  const std::string ok = RogueBackend::Framed(Reply({"bob"}));
  struct Case {
    std::string name;
    RogueBackend::Answer answer;
    Code code;
    std::string desc = {};  // empty: any
  };
  const auto answer = [&](auto&& change) {
    RogueBackend::Answer a;
    a.data = ok;
    change(a);
    return a;
  };
  const std::vector<Case> cases = {
      {"no grpc-status in the trailers", answer([](auto& a) { a.trailers = {}; }), Code::INTERNAL},
      {"no trailers: END_STREAM on DATA", answer([](auto& a) { a.ending = Ending::kEndOnData; }),
       Code::INTERNAL},
      {"HTTP 404 without grpc-status", answer([](auto& a) {
         a.status = "404";
         a.content_type = "text/plain";
         a.trailers = {};
         a.ending = Ending::kTrailersOnly;
       }),
       Code::UNIMPLEMENTED},
      {"HTTP 503 without grpc-status", answer([](auto& a) {
         a.status = "503";
         a.content_type = "";
         a.trailers = {};
         a.ending = Ending::kTrailersOnly;
       }),
       Code::UNAVAILABLE},
      {"HTTP 429 with a body", answer([](auto& a) {
         a.status = "429";
         a.data = "slow down";
         a.trailers = {};
         a.ending = Ending::kEndOnData;
       }),
       Code::UNAVAILABLE},
      {"wrong content-type", answer([](auto& a) { a.content_type = "application/json"; }),
       Code::INTERNAL},
      {"compressed flag",
       answer([&](auto& a) { a.data = RogueBackend::Framed(Reply({"bob"}), true); }),
       Code::INTERNAL},
      {"two messages", answer([&](auto& a) { a.data = ok + ok; }), Code::INTERNAL},
      {"status OK without a message", answer([](auto& a) { a.data = ""; }), Code::INTERNAL},
      {"cut inside a message", answer([](auto& a) { a.data = RogueBackend::Prefix(10) + "abc"; }),
       Code::INTERNAL},
      {"message that does not parse",
       answer([](auto& a) { a.data = RogueBackend::Framed("\xff"); }), Code::INTERNAL},
      {"GOAWAY in the middle, then close", answer([](auto& a) {
         a.data = RogueBackend::Prefix(100) + "abc";
         a.ending = Ending::kGoAwayAndClose;
       }),
       Code::UNAVAILABLE},
      {"GOAWAY that refuses the stream", answer([](auto& a) {
         a.data = "";
         a.ending = Ending::kGoAwayAndClose;
         a.goaway_last_stream = 0;
       }),
       Code::UNAVAILABLE},
      // Refused from the prefix alone: were the client to wait for the rest, it would run out
      // its bound instead.
      {"prefix announcing more than 4 MiB, then nothing", answer([](auto& a) {
         a.data = RogueBackend::Prefix(kLimit + 1);
         a.ending = Ending::kHold;
       }),
       Code::RESOURCE_EXHAUSTED},
      {"error status in trailers-only form, percent-encoded message", answer([](auto& a) {
         a.data = "";
         a.trailers = {{"grpc-status", "5"}, {"grpc-message", "caf%C3%A9 100%25 %zz%4"}};
         a.ending = Ending::kTrailersOnly;
       }),
       Code::NOT_FOUND, "caf\xc3\xa9 100% %zz%4"},
      {"grpc-status that is not a number", answer([](auto& a) {
         a.trailers = {{"grpc-status", "x"}};
       }),
       Code::INTERNAL},
  };
  std::size_t call = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.AnswerNext(c.answer);
    servegrpc::FollowingFollowersResult result;
    std::string log = Captured([&] { result = Friends("alice"); });
    EXPECT_EQ(Name(result.status.error_code()), Name(c.code)) << result.status.error_message();
    if (!c.desc.empty()) {
      EXPECT_EQ(result.status.error_message(), c.desc);
    }
    EXPECT_TRUE(result.lists.empty());
    EXPECT_NE(log.find(std::string(kFriendsLine) + "rpc error: code = " + Name(c.code) +
                       " desc = " + support::Escape(result.status.error_message())),
              std::string::npos)
        << log;
    const auto seen = SeenClosed(call++);
    if (c.answer.ending != Ending::kGoAwayAndClose) {
      EXPECT_TRUE(seen.goaway) << "GOAWAY before the close";
    }
  }
  // Nothing of those replies stays behind: the next call goes through.
  std::string log = Captured([&] { EXPECT_TRUE(Friends("alice").status.ok()); });
  EXPECT_EQ(log, "");
}

TEST_F(Wire, ReplyOfExactlyFourMebibytesArrivesWhole) {
  UsersIDsListResponse reply;
  std::string* id = reply.add_useridslists()->add_useridslist();
  id->assign(kLimit - 10, 'a');
  while (reply.ByteSizeLong() < kLimit) id->push_back('a');
  ASSERT_EQ(reply.ByteSizeLong(), kLimit);
  RogueBackend::Answer a;
  a.data = RogueBackend::Framed(reply.SerializeAsString());
  backend.AnswerNext(a);
  auto result = Friends("alice");
  ASSERT_TRUE(result.status.ok()) << result.status.error_message();
  EXPECT_EQ(result.lists.at(0).useridslist(0), *id);
}

// Accepts one connection and never writes to it; tells when the client has closed it.
// Accepts one connection and reads it until it closes; with an `answer`, sends that after the
// first bytes and closes at once instead.
class SilentListener {
 public:
  explicit SilentListener(std::string answer = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (::recv(c, buf, sizeof buf, 0) > 0) {
        if (!answer.empty()) {
          ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
          break;
        }
      }
      closed_ = true;
      ::close(c);
    });
  }
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  unsigned short port() const { return static_cast<unsigned short>(port_); }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

TEST_F(Wire, PickFirstMovesOnFromAFailedOrStalledAddress) {
  using asio::ip::tcp;
  const auto at = [](int port) {
    return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  };
  const auto call = [&](std::vector<tcp::endpoint> addresses) {
    return testing_support::RunCall(servegrpc::h2::UnaryCallAt(
        std::move(addresses), servegrpc::h2::ParseTarget(backend.target()),
        "/CorvaneService/GetUserFollowingFollowers", UserID(), std::chrono::seconds(10)));
  };
  const int refused = testing_support::UnusedPort();

  auto outcome = call({at(refused), at(backend.port())});
  EXPECT_TRUE(outcome.status.ok()) << outcome.status.error_message();

  // The stalled attempt is left running for the stagger, then the next one wins and the
  // stalled one is closed.
  SilentListener silent;
  const auto start = Clock::now();
  outcome = call({at(silent.port()), at(backend.port())});
  const auto took = Clock::now() - start;
  EXPECT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_GE(took, servegrpc::h2::kStagger);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(WaitUntil([&] { return silent.closed(); })) << "the stalled attempt was left open";

  outcome = call({at(refused), at(refused)});
  EXPECT_EQ(Name(outcome.status.error_code()), "Unavailable");
  EXPECT_NE(outcome.status.error_message().find("failed to connect to all addresses"),
            std::string::npos)
      << outcome.status.error_message();

  // A lone address gets the request with the preface; a peer that answers it with anything
  // but its SETTINGS still counts as a failure to connect.
  SilentListener http1("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  outcome = call({at(http1.port())});
  EXPECT_EQ(Name(outcome.status.error_code()), "Unavailable") << outcome.status.error_message();
  EXPECT_NE(outcome.status.error_message().find("failed to connect to all addresses"),
            std::string::npos)
      << outcome.status.error_message();
}

// A backend that accepts and never answers: the call is cancelled at its bound; until a probe
// has had an answer, further calls fail at once without reaching the backend; then they go
// through again.
TEST_F(Wire, NeverAnsweringBackendIsCancelledThenCallsFailAtOnceUntilItAnswers) {
  RogueBackend::Answer hold;
  hold.data = "";
  hold.ending = Ending::kHold;
  backend.AnswerNext(hold);

  asio::io_context io;
  servegrpc::Status first, second, third;
  std::size_t connections_after_second = 0;
  std::string log = Captured([&] {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          first = co_await servegrpc::SendMessageClient("alice", "bob", "hi");
          second = co_await servegrpc::SendMessageClient("alice", "bob", "again");
          connections_after_second = backend.seen().size();
          // The probe comes a second after the time-out and is answered at once.
          asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(2));
          co_await wait.async_wait(asio::use_awaitable);
          third = co_await servegrpc::SendMessageClient("alice", "bob", "later");
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
  });

  EXPECT_EQ(Name(first.error_code()), "DeadlineExceeded") << first.error_message();
  EXPECT_EQ(Name(second.error_code()), "Unavailable");
  EXPECT_NE(second.error_message().find("backend not answering"), std::string::npos)
      << second.error_message();
  EXPECT_EQ(connections_after_second, 1u) << "the failed-at-once call reached the backend";
  EXPECT_TRUE(third.ok()) << third.error_message();

  const auto cancelled = SeenClosed(0);
  EXPECT_TRUE(cancelled.rst_cancel) << "RST_STREAM CANCEL at the bound";
  EXPECT_TRUE(cancelled.goaway);
  // The probe: a lookup of the empty user ID.
  const auto probe = SeenClosed(1);
  ASSERT_GE(probe.request.size(), 3u);
  EXPECT_EQ(probe.request[2].second, "/CorvaneService/GetUserFollowingFollowers");
  EXPECT_EQ(probe.body, RogueBackend::Framed(""));
  EXPECT_EQ(backend.seen().size(), 3u);

  EXPECT_NE(log.find(std::string(kStoreLine) + "rpc error: code = DeadlineExceeded desc = "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(std::string(kStoreLine) +
                     "rpc error: code = Unavailable desc = backend not answering"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace servegrpc_test
