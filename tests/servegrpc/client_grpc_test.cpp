/*
 * Runs the gRPC client functions against a fake backend inside the test process and checks the
 * returned status, the decoded reply, the log lines and the connections used. The BackendLink
 * fixture points the client at its own backend; a test then sets replies or handlers, makes calls
 * through Friends and Store, and reads back what the backend recorded. Captured collects standard
 * error around the calls, because failures must be logged in a fixed form and successes must log
 * nothing. The backend target is state shared by the whole process, so the fixture sets it before
 * each test and changes it back afterwards.
 */
#include "servegrpc/client_grpc.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "grpc_fake_backend.hpp"
#include "ports.hpp"
#include "run_call.hpp"
#include "support/logger.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using FakeBackend = testing_support::GrpcFakeBackend;

namespace {

// As the relay does at start-up.
const bool kLinkReady = (servegrpc::InitBackendLink(), true);

// The client's view of a status the fake backend answers with.
servegrpc::Status AsClientStatus(const grpc::Status& s) {
  // The cast works because both enums use the standard gRPC status numbers.
  return servegrpc::Status(static_cast<servegrpc::StatusCode>(s.error_code()), s.error_message());
}

// Matched letter for letter against the log, so the odd spelling must stay as long as the client
// writes it. The store line below ends in a blank without a colon.
constexpr const char* kFriendsLine = "error with caliing getuserfollwingfollowers grpc: ";
constexpr const char* kStoreLine = "error while calling sendmessage grpc ";

using testing_support::RunCall;

// Runs the coroutine to its end and returns its result, so a test can make calls one after another
// without an io_context of its own.
servegrpc::FollowingFollowersResult Friends(std::string id) {
  return RunCall(servegrpc::GetFollowingFollowersClient(std::move(id)));
}

servegrpc::Status Store(std::string sender, std::string receiver, std::string content) {
  return RunCall(
      servegrpc::SendMessageClient(std::move(sender), std::move(receiver), std::move(content)));
}

// Turns the protobuf lists into plain vectors that compare directly with lists written in braces.
// Order, duplicates and empty lists are kept.
std::vector<std::vector<std::string>> Plain(const std::vector<UserIDsList>& lists) {
  std::vector<std::vector<std::string>> out;
  for (const auto& l : lists) out.emplace_back(l.useridslist().begin(), l.useridslist().end());
  return out;
}

// Runs `body` with standard error captured and returns what was written.
std::string Captured(const std::function<void()>& body) {
  // GoogleTest allows only one capture of standard error at a time, so `body` must not call
  // Captured itself.
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

// Every line written is one of the logger's: nothing of gRPC or protobuf reaches standard
// error unformatted.
void ExpectOnlyLoggerLines(const std::string& text) {
  // Static, so the pattern is compiled once. regex_match has to cover the whole line, so an empty
  // line fails too, while empty text has no lines and passes.
  static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  }
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the clock, so one that already holds returns true whatever the
  // bound.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// TCP connections of this machine in state ESTABLISHED with `port` at either end.
int EstablishedWith(int port) {
  // Client and backend run on the same machine, so one connection can be seen from both ends, with
  // the port local in one and remote in the other. The tests therefore only compare the count with
  // zero.
  return testing_support::TcpSockets(
      "01", [port](int local, int remote) { return local == port || remote == port; });
}

using testing_support::UnusedPort;

TEST(FormatRpcError, GoStyleCodeNames) {
  // The names follow gRPC's Go spelling, such as "Canceled" with one l. A number outside the known
  // codes must come out as "Code(20)".
  const std::pair<servegrpc::StatusCode, const char*> cases[] = {
      {servegrpc::StatusCode::OK, "OK"},
      {servegrpc::StatusCode::CANCELLED, "Canceled"},
      {servegrpc::StatusCode::UNKNOWN, "Unknown"},
      {servegrpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument"},
      {servegrpc::StatusCode::DEADLINE_EXCEEDED, "DeadlineExceeded"},
      {servegrpc::StatusCode::NOT_FOUND, "NotFound"},
      {servegrpc::StatusCode::ALREADY_EXISTS, "AlreadyExists"},
      {servegrpc::StatusCode::PERMISSION_DENIED, "PermissionDenied"},
      {servegrpc::StatusCode::RESOURCE_EXHAUSTED, "ResourceExhausted"},
      {servegrpc::StatusCode::FAILED_PRECONDITION, "FailedPrecondition"},
      {servegrpc::StatusCode::ABORTED, "Aborted"},
      {servegrpc::StatusCode::OUT_OF_RANGE, "OutOfRange"},
      {servegrpc::StatusCode::UNIMPLEMENTED, "Unimplemented"},
      {servegrpc::StatusCode::INTERNAL, "Internal"},
      {servegrpc::StatusCode::UNAVAILABLE, "Unavailable"},
      {servegrpc::StatusCode::DATA_LOSS, "DataLoss"},
      {servegrpc::StatusCode::UNAUTHENTICATED, "Unauthenticated"},
      {static_cast<servegrpc::StatusCode>(20), "Code(20)"},
  };
  for (const auto& [code, name] : cases) {
    EXPECT_EQ(servegrpc::FormatRpcError(servegrpc::Status(code, "some text")),
              std::string("rpc error: code = ") + name + " desc = some text");
  }
}

// GoogleTest builds a new fixture for each test, so each one has a backend of its own, with no
// calls recorded by another test.
class BackendLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test makes calls without a
    // backend port.
    ASSERT_NE(backend.port(), 0);
    servegrpc::SetBackendTarget(backend.target());
  }
  // The target outlives the fixture; without this, later calls would still go to the port of a
  // backend that is gone.
  void TearDown() override { servegrpc::SetBackendTarget("localhost:5001"); }

  FakeBackend backend;
};

TEST_F(BackendLink, RepliesArePassedOnAsReceived) {
  using Lists = std::vector<std::vector<std::string>>;
  // The rows hold a duplicate id, empty ids, an empty list, multi-byte characters and a user with
  // no lists, none of which may be merged, dropped or changed.
  const struct {
    std::string user;
    Lists lists;
  } cases[] = {
      {"alice", {{"bob", "carol"}, {"dave"}}},
      {"bob", {{"alice", "alice", ""}, {}, {"", "h\xc3\xa9", "\xf0\x9f\x98\x80"}}},
      {"nobody", {}},
  };
  for (const auto& c : cases) backend.SetFriends(c.user, c.lists);
  std::string log = Captured([&] {
    for (const auto& c : cases) {
      auto result = Friends(c.user);
      EXPECT_TRUE(result.status.ok()) << c.user << ": " << result.status.error_message();
      EXPECT_EQ(Plain(result.lists), c.lists) << c.user;
    }
    EXPECT_TRUE(Store("alice", "bob", "hi").ok());
  });
  EXPECT_EQ(log, "");

  auto calls = backend.calls();
  // Three friend lookups and one store. The calls ran one after another, so the records can be
  // checked by position.
  ASSERT_EQ(calls.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].method, "GetUserFollowingFollowers");
    EXPECT_EQ(calls[i].userid, cases[i].user);
  }
  EXPECT_EQ(calls[3].method, "SendMessage");
  EXPECT_EQ(calls[3].message.sender(), "alice");
  EXPECT_EQ(calls[3].message.receiver(), "bob");
  EXPECT_EQ(calls[3].message.content(), "hi");
  for (const auto& call : calls) {
    EXPECT_EQ(call.authority, "localhost:" + std::to_string(backend.port()));
    EXPECT_FALSE(call.has_deadline) << "the bound is the client's own, not a grpc-timeout";
  }
}

TEST_F(BackendLink, EmptyValuesAreStillSent) {
  EXPECT_TRUE(Friends("").status.ok());
  EXPECT_TRUE(Store("alice", "bob", "").ok());
  EXPECT_TRUE(Store("", "", "").ok());
  auto calls = backend.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].userid, "");
  EXPECT_EQ(calls[1].message.sender(), "alice");
  EXPECT_EQ(calls[1].message.content(), "");
  EXPECT_EQ(calls[2].method, "SendMessage");
  // proto3 leaves out string fields that are empty, so this message takes zero bytes and must
  // still arrive as a call.
  EXPECT_EQ(calls[2].message.ByteSizeLong(), 0u);
}

TEST_F(BackendLink, ErrorStatusIsPassedThroughAndLogged) {
  const grpc::Status statuses[] = {
      grpc::Status(grpc::StatusCode::NOT_FOUND, "no such user"),
      grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "line one\nline two"),
      grpc::Status(grpc::StatusCode::UNAVAILABLE, "backend going away"),
  };
  for (const auto& answer : statuses) {
    backend.SetFriendsHandler([&](const UserID&, UsersIDsListResponse* resp) {
      // The handler fills in a list along with the error status, so the check for empty lists
      // below shows that nothing of it gets through.
      resp->add_useridslists()->add_useridslist("ignored");
      return answer;
    });
    // Both handlers hold `answer` by reference and are replaced at the start of each round, before
    // the next calls are made.
    backend.SetStoreHandler([&](const MessageRequest&, MessageResponse*) { return answer; });
    servegrpc::FollowingFollowersResult friends;
    servegrpc::Status stored;
    std::string log = Captured([&] {
      friends = Friends("alice");
      stored = Store("alice", "bob", "hi");
    });
    for (const auto* status : {&friends.status, &stored}) {
      EXPECT_EQ(status->error_code(), AsClientStatus(answer).error_code());
      EXPECT_EQ(status->error_message(), answer.error_message());
    }
    EXPECT_TRUE(friends.lists.empty());
    // The description is a value: a line end in it is escaped, never a new line.
    const std::string err = support::Escape(servegrpc::FormatRpcError(AsClientStatus(answer)));
    EXPECT_NE(log.find(kFriendsLine + err + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(kStoreLine + err + "\n"), std::string::npos) << log;
    ExpectOnlyLoggerLines(log);
  }
}

TEST_F(BackendLink, NoBackendListeningGivesUnavailableAndTheProcessGoesOn) {
  // Nothing listens on this port, so connecting fails. The fixture's own backend keeps running and
  // is used again at the end of the test.
  servegrpc::SetBackendTarget("localhost:" + std::to_string(UnusedPort()));
  servegrpc::FollowingFollowersResult friends;
  servegrpc::Status stored;
  std::string log = Captured([&] {
    friends = Friends("alice");
    stored = Store("alice", "bob", "hi");
  });
  EXPECT_EQ(friends.status.error_code(), servegrpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(friends.lists.empty());
  EXPECT_EQ(stored.error_code(), servegrpc::StatusCode::UNAVAILABLE);
  // Compared only up to "desc = ", since the rest is not fixed by this test.
  EXPECT_NE(log.find(std::string(kFriendsLine) + "rpc error: code = Unavailable desc = "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(std::string(kStoreLine) + "rpc error: code = Unavailable desc = "),
            std::string::npos)
      << log;
  ExpectOnlyLoggerLines(log);

  // Once the backend is there again, calls go through as before.
  backend.SetFriends("alice", {{"bob"}});
  // Only the target changes back; the client needs no restart or new set-up after the failed
  // calls.
  servegrpc::SetBackendTarget(backend.target());
  auto again = Friends("alice");
  EXPECT_TRUE(again.status.ok());
  EXPECT_EQ(Plain(again.lists), (std::vector<std::vector<std::string>>{{"bob"}}));
}

TEST_F(BackendLink, CallsInARowHaveConnectionsOfTheirOwnClosedAfterThem) {
  // Begins from zero, so that a connection seen at the end can only come from the calls below.
  ASSERT_EQ(EstablishedWith(backend.port()), 0);
  // Back to back, so that a connection kept after its call would be taken up again.
  EXPECT_TRUE(Friends("alice").status.ok());
  EXPECT_TRUE(Friends("alice").status.ok());
  EXPECT_TRUE(Store("alice", "bob", "hi").ok());
  auto calls = backend.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The peer holds the client's address and port, so different peers mean different connections.
  EXPECT_NE(calls[0].peer, calls[1].peer);
  EXPECT_NE(calls[1].peer, calls[2].peer);
  EXPECT_NE(calls[0].peer, calls[2].peer);
  // Polled, because the closing may finish a little after the call has returned.
  EXPECT_TRUE(WaitUntil([&] { return EstablishedWith(backend.port()) == 0; }))
      << "a connection was left open";
}

TEST_F(BackendLink, CallsAtTheSameTimeHaveConnectionsOfTheirOwn) {
  // The backend holds each call until both have arrived, so both are in flight together.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  int met = 0;
  // A meeting point for the two handlers. If the calls ran one after the other, the first would
  // give up after 10 seconds uncounted and only the second would find two arrivals, leaving `met`
  // at 1. Only calls that overlap bring it to 2.
  auto both_in_flight = [&] {
    std::unique_lock<std::mutex> lock(m);
    ++arrived;
    cv.notify_all();
    if (cv.wait_for(lock, 10s, [&] { return arrived >= 2; })) ++met;
  };
  backend.SetFriendsHandler([&](const UserID&, UsersIDsListResponse* resp) {
    both_in_flight();
    resp->add_useridslists()->add_useridslist("bob");
    return grpc::Status::OK;
  });
  backend.SetStoreHandler([&](const MessageRequest&, MessageResponse*) {
    both_in_flight();
    return grpc::Status::OK;
  });

  asio::io_context io;
  servegrpc::FollowingFollowersResult friends;
  // Starts as an error, so a completion handler that never ran cannot pass for a successful store.
  servegrpc::Status stored(servegrpc::StatusCode::UNKNOWN, "not run");
  asio::co_spawn(io, servegrpc::GetFollowingFollowersClient("alice"),
                 [&](std::exception_ptr, servegrpc::FollowingFollowersResult r) { friends = r; });
  asio::co_spawn(io, servegrpc::SendMessageClient("alice", "bob", "hi"),
                 [&](std::exception_ptr, servegrpc::Status s) { stored = s; });
  // Both coroutines are only queued until here. They then share this one thread, so neither may
  // block it while waiting for its reply.
  io.run();

  EXPECT_TRUE(friends.status.ok()) << friends.status.error_message();
  EXPECT_EQ(Plain(friends.lists), (std::vector<std::vector<std::string>>{{"bob"}}));
  EXPECT_TRUE(stored.ok()) << stored.error_message();
  EXPECT_EQ(met, 2);
  auto calls = backend.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].peer, calls[1].peer);
  EXPECT_TRUE(WaitUntil([&] { return EstablishedWith(backend.port()) == 0; }));
}

TEST_F(BackendLink, ReplyOfFourMebibytesIsTheLimit) {
  constexpr size_t kLimit = 4 * 1024 * 1024;
  // An extra of 0 gives a reply of 4194304 bytes, which must pass; an extra of 1 gives 4194305,
  // which must be refused.
  for (size_t extra : {0, 1}) {
    UsersIDsListResponse reply;
    std::string* id = reply.add_useridslists()->add_useridslist();
    // The 10 is a first guess at the tags and lengths of the two nested fields; a length of about
    // four million takes four varint bytes. The loops below correct whatever is left.
    id->assign(kLimit - 10 + extra, 'a');
    // Varint lengths vary with the size: adjust until the reply is exactly the wanted size.
    while (reply.ByteSizeLong() < kLimit + extra) id->push_back('a');
    while (reply.ByteSizeLong() > kLimit + extra) id->pop_back();
    ASSERT_EQ(reply.ByteSizeLong(), kLimit + extra);
    backend.SetFriendsHandler([&](const UserID&, UsersIDsListResponse* resp) {
      *resp = reply;
      return grpc::Status::OK;
    });
    servegrpc::FollowingFollowersResult result;
    std::string log = Captured([&] { result = Friends("alice"); });
    if (extra == 0) {
      ASSERT_TRUE(result.status.ok()) << result.status.error_message();
      ASSERT_EQ(result.lists.size(), 1u);
      // Compares sizes only, so a failure does not print megabytes of text.
      EXPECT_EQ(result.lists[0].useridslist(0).size(), id->size());
      EXPECT_EQ(log, "");
    } else {
      EXPECT_EQ(result.status.error_code(), servegrpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_TRUE(result.lists.empty());
      EXPECT_NE(log.find(std::string(kFriendsLine) + "rpc error: code = ResourceExhausted"),
                std::string::npos)
          << log;
    }
  }
}

TEST_F(BackendLink, InvalidUtf8RequestFailsBeforeReachingTheBackend) {
  // The valid row ends in U+10FFFF, the highest code point, and the row with f4 90 80 80 is the
  // one just above it, so the limit is tested from both sides.
  const struct {
    std::string value;
    bool valid;
  } cases[] = {
      {"\xff", false},
      {"ab\x80", false},
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // cut short
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e \xf4\x8f\xbf\xbf", true},
  };
  for (const auto& c : cases) {
    backend.ClearCalls();
    servegrpc::FollowingFollowersResult friends;
    // One result for each string field of the message, with the bad value in one field at a time,
    // so a check missing for a single field would show.
    servegrpc::Status by_field[3];
    std::string log = Captured([&] {
      friends = Friends(c.value);
      by_field[0] = Store(c.value, "bob", "hi");
      by_field[1] = Store("alice", c.value, "hi");
      by_field[2] = Store("alice", "bob", c.value);
    });
    const std::string shown = support::Escape(c.value);
    if (c.valid) {
      EXPECT_TRUE(friends.status.ok()) << shown;
      for (const auto& s : by_field) EXPECT_TRUE(s.ok()) << shown;
      // One lookup and three stores, all of which reached the backend.
      EXPECT_EQ(backend.calls().size(), 4u) << shown;
      EXPECT_EQ(log, "");
      continue;
    }
    EXPECT_EQ(friends.status.error_code(), servegrpc::StatusCode::INTERNAL) << shown;
    for (const auto& s : by_field) {
      EXPECT_EQ(s.error_code(), servegrpc::StatusCode::INTERNAL) << shown;
    }
    // The backend recorded nothing, so the INTERNAL status comes from the client's side and not
    // from a reply.
    EXPECT_TRUE(backend.calls().empty()) << shown;
    EXPECT_NE(log.find(std::string(kFriendsLine) + "rpc error: code = Internal desc = "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(std::string(kStoreLine) + "rpc error: code = Internal desc = "),
              std::string::npos)
        << log;
    ExpectOnlyLoggerLines(log);
  }
}

TEST_F(BackendLink, InvalidUtf8ReplyFailsAndTheLibraryLogIsOurs) {
  backend.SetFriendsHandler([](const UserID&, UsersIDsListResponse* resp) {
    // The byte ff cannot occur in UTF-8, so the reply arrives but cannot be decoded.
    resp->add_useridslists()->add_useridslist("bad \xff id");
    return grpc::Status::OK;
  });
  servegrpc::FollowingFollowersResult result;
  std::string log = Captured([&] { result = Friends("alice"); });
  EXPECT_EQ(result.status.error_code(), servegrpc::StatusCode::INTERNAL);
  EXPECT_TRUE(result.lists.empty());
  EXPECT_NE(log.find(kFriendsLine), std::string::npos) << log;
  // protobuf complains about the string; its line comes through the logger.
  EXPECT_NE(log.find("protobuf error: "), std::string::npos) << log;
  ExpectOnlyLoggerLines(log);
}

TEST_F(BackendLink, HangingBackendIsGivenUpAfterTheBound) {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  backend.SetStoreHandler([&](const MessageRequest&, MessageResponse*) {
    std::unique_lock<std::mutex> lock(m);
    // Holds the call until the test releases it. The 60 seconds only keep a failed test from
    // blocking the backend for good.
    cv.wait_for(lock, 60s, [&] { return released; });
    return grpc::Status::OK;
  });
  servegrpc::Status stored;
  const auto start = std::chrono::steady_clock::now();
  std::string log = Captured([&] { stored = Store("alice", "bob", "hi"); });
  const auto waited = std::chrono::steady_clock::now() - start;
  {
    // Set under the lock, so the handler cannot miss the change between testing `released` and
    // going to sleep. The handler has to finish before the backend and the locals it refers to go
    // away.
    std::lock_guard<std::mutex> lock(m);
    released = true;
  }
  cv.notify_all();

  EXPECT_EQ(stored.error_code(), servegrpc::StatusCode::DEADLINE_EXCEEDED)
      << stored.error_message();
  // Only the lower bound is checked, since a busy machine may take longer to give up.
  EXPECT_GE(waited, servegrpc::kCallTimeout);
  // A single call was recorded, so a timed-out store is not sent again, which could store the
  // message twice.
  EXPECT_EQ(backend.CountCalls("SendMessage"), 1u);
  EXPECT_NE(log.find(std::string(kStoreLine) + "rpc error: code = DeadlineExceeded desc = "),
            std::string::npos)
      << log;
  // Giving up must also close the connection and not leave it open behind the abandoned call.
  EXPECT_TRUE(WaitUntil([&] { return EstablishedWith(backend.port()) == 0; }));
}

}  // namespace
