// The call functions against a second gRPC server that shares no code with gRPC C++:
// @grpc/grpc-js under Node.js (grpcjs/server.js), started here.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "calls.hpp"
#include "ports.hpp"
#include "support/logger.hpp"

namespace servegrpc_test {
namespace {

using Code = servegrpc::StatusCode;
using Lists = std::vector<std::vector<std::string>>;

// 4194304 bytes, the largest reply the client accepts: the cases ask for exactly this size and for
// one byte more.
constexpr std::size_t kLimit = 4 * 1024 * 1024;

// node server.js with its standard input and output on pipes; the port from its first line.
class GrpcJsServer {
 public:
  // Leaves port_ at 0 when the pipes cannot be made or no port line arrives, and SetUp turns that
  // into a test failure.
  GrpcJsServer() {
    int in[2], out[2];
    // O_CLOEXEC closes the original pipe ends when the child runs node, while the dup2 copies on 0
    // and 1 stay open. Without it the child would hold the write end of its own standard input and
    // never see it end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(GRPCJS_NODE, "node", GRPCJS_SERVER, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    std::string line;
    char c;
    pollfd p{stdout_, POLLIN, 0};
    // Reads byte by byte so as to stop at the newline. The 30 s bound applies to each wait for a
    // byte, not to the whole line; a timeout, an error or the end of the output leaves the line as
    // it is.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0 &&
           ::read(stdout_, &c, 1) == 1) {
      line.push_back(c);
    }
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  ~GrpcJsServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      // Its standard input is closed by now, and 100 rounds of 20 ms give node about 2 s to leave
      // by itself.
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) ::usleep(20000);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  int port_ = 0;
};

// One node process serves the whole suite, so the server is held in a static pointer that the
// suite's set-up and tear-down own.
class GrpcJs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new GrpcJsServer; }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server->port(), 0) << "node " GRPCJS_SERVER " did not start";
    servegrpc::SetBackendTarget("localhost:" + std::to_string(server->port()));
  }
  // The target is set through a free function, not on an object, so it would outlast the test if
  // it were not put back here.
  void TearDown() override { servegrpc::SetBackendTarget("localhost:5001"); }

  static GrpcJsServer* server;
};

GrpcJsServer* GrpcJs::server = nullptr;

// Turns the protobuf lists into plain vectors, which EXPECT_EQ can compare and print.
std::vector<std::vector<std::string>> Plain(const std::vector<UserIDsList>& lists) {
  Lists out;
  for (const auto& l : lists) out.emplace_back(l.useridslist().begin(), l.useridslist().end());
  return out;
}

// The cases run in order against the same server, and the order matters at the end: the lookup
// after "hang" shows that calls work again after a timeout.
TEST_F(GrpcJs, LookupsAnswerAsTheServerSaid) {
  struct Case {
    std::string name;
    std::string user;
    Code code;
    std::string desc = {};  // checked when the code is not OK and this is set
    Lists lists = {};
  };
  const std::vector<Case> cases = {
      {"success", "alice", Code::OK, "", {{"bob", "carol"}, {"dave"}}},
      {"empty reply", "nobody", Code::OK},
      {"error status, message percent-encoded on the wire", "error", Code::NOT_FOUND,
       "no such user: 100% caf\xc3\xa9\n2nd line"},
      {"error status as trailers-only, no message", "denied", Code::PERMISSION_DENIED, ""},
      {"reply of exactly 4 MiB", "big:" + std::to_string(kLimit), Code::OK},
      {"reply of 4 MiB + 1", "big:" + std::to_string(kLimit + 1), Code::RESOURCE_EXHAUSTED},
      {"stream reset: CANCEL", "reset:CANCEL", Code::CANCELLED},
      {"stream reset: REFUSED_STREAM", "reset:REFUSED_STREAM", Code::UNAVAILABLE},
      {"stream reset: INTERNAL_ERROR", "reset:INTERNAL_ERROR", Code::INTERNAL},
      {"connection closed mid-reply", "cut", Code::UNAVAILABLE},
      // After this one the link waits for a probe (a lookup of "", answered at once) before
      // RunCall returns, so the cases after it go through as usual.
      {"never answers", "hang", Code::DEADLINE_EXCEEDED},
      {"answering again after the probe", "alice", Code::OK, "", {{"bob", "carol"}, {"dave"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    servegrpc::FollowingFollowersResult result;
    std::string log = Captured([&] { result = Friends(c.user); });
    EXPECT_EQ(Name(result.status.error_code()), Name(c.code)) << result.status.error_message();
    if (c.code == Code::OK) {
      // A big reply is checked by size alone. The single id may fall 10 bytes short of the limit,
      // room for the protobuf tag and length of the two levels around it.
      if (c.user.rfind("big:", 0) == 0) {
        ASSERT_EQ(result.lists.size(), 1u);
        EXPECT_GE(result.lists[0].useridslist(0).size(), kLimit - 10);
      } else {
        EXPECT_EQ(Plain(result.lists), c.lists);
      }
      EXPECT_EQ(log, "");
      continue;
    }
    // An empty desc normally means that the text is not checked. PERMISSION_DENIED is the
    // exception, as there the empty text is itself the expected result.
    if (!c.desc.empty() || c.code == Code::PERMISSION_DENIED) {
      EXPECT_EQ(result.status.error_message(), c.desc);
    }
    EXPECT_TRUE(result.lists.empty());
    // The expected line is built from the returned status, so log and result must agree. The text
    // goes through Escape because the "error" case's message holds a newline.
    EXPECT_NE(log.find(std::string(kFriendsLine) + "rpc error: code = " + Name(c.code) +
                       " desc = " + support::Escape(result.status.error_message()) + "\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(GrpcJs, StoresGoThroughAndNoneListeningIsUnavailable) {
  EXPECT_TRUE(Store("alice", "bob", "hi").ok());
  EXPECT_TRUE(Store("", "", "").ok());

  // From here on nothing listens at the target; TearDown sets it back even if a check below fails.
  servegrpc::SetBackendTarget("localhost:" + std::to_string(testing_support::UnusedPort()));
  servegrpc::Status stored;
  std::string log = Captured([&] { stored = Store("alice", "bob", "hi"); });
  EXPECT_EQ(Name(stored.error_code()), "Unavailable") << stored.error_message();
  EXPECT_NE(log.find(std::string(kStoreLine) + "rpc error: code = Unavailable desc = "),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace servegrpc_test
