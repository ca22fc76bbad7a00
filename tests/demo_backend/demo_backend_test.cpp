// Runs the demo backend binary on a free port with a fresh database and asks it through the
// relay's own call functions.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ports.hpp"
#include "run_call.hpp"
#include "servegrpc/client_grpc.hpp"

extern char** environ;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const bool kLinkReady = (servegrpc::InitBackendLink(), true);

using testing_support::RunCall;

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits at most `bound` for the process to end; its exit status, or -1 if it is still running.
int WaitExit(pid_t pid, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

using testing_support::UnusedPort;

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class DemoBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/demo-backend-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    db = (dir / "graph.db").string();
    seed = (dir / "seed.txt").string();
  }

  void TearDown() override {
    if (server > 0) {
      kill(server, SIGTERM);
      if (WaitExit(server, 5s) == -1) {
        kill(server, SIGKILL);
        WaitExit(server, 5s);
      }
    }
    servegrpc::SetBackendTarget("localhost:5001");
    fs::remove_all(dir);
  }

  fs::path dir;
  std::string db, seed;
  pid_t server = -1;
};

TEST_F(DemoBackend, SeedAskStoreAndReadBack) {
  std::ofstream(seed) << "# the demo graph\n"
                         "alice bob\n"
                         "\n"
                         "alice carol\n"
                         "  bob alice  \n"
                         "carol alice\n";
  // The sub-command adds one pair and exits.
  pid_t follow = Spawn({DEMO_BACKEND_PATH, "--db", db, "follow", "dave", "alice"});
  ASSERT_GT(follow, 0);
  ASSERT_EQ(WaitExit(follow, 10s), 0);

  const int port = UnusedPort();
  server = Spawn({DEMO_BACKEND_PATH, "--port", std::to_string(port), "--db", db, "--seed", seed});
  ASSERT_GT(server, 0);
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = Accepts(port);
    if (!up) {
      ASSERT_EQ(WaitExit(server, 20ms), -1) << "demo-backend ended early";
    }
  }
  ASSERT_TRUE(up) << "demo-backend did not come up on port " << port;
  servegrpc::SetBackendTarget("localhost:" + std::to_string(port));

  const struct {
    std::string user;
    std::vector<std::vector<std::string>> lists;  // following, then followers
  } cases[] = {
      {"alice", {{"bob", "carol"}, {"dave", "bob", "carol"}}},
      {"dave", {{"alice"}, {}}},
      {"nobody", {{}, {}}},
  };
  for (const auto& c : cases) {
    auto result = RunCall(servegrpc::GetFollowingFollowersClient(c.user));
    ASSERT_TRUE(result.status.ok()) << result.status.error_message();
    std::vector<std::vector<std::string>> got;
    for (const auto& l : result.lists)
      got.emplace_back(l.useridslist().begin(), l.useridslist().end());
    EXPECT_EQ(got, c.lists) << c.user;
  }

  const std::string content = "hi 'there'; DROP TABLE messages; --\n\xc3\xa9";
  ASSERT_TRUE(RunCall(servegrpc::SendMessageClient("alice", "bob", content)).ok());
  ASSERT_TRUE(RunCall(servegrpc::SendMessageClient("bob", "alice", "")).ok());

  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(conn,
                               "SELECT sender, receiver, content, created_at FROM messages "
                               "ORDER BY id",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  std::vector<std::vector<std::string>> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < 4; ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      row.emplace_back(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "alice");
  EXPECT_EQ(rows[0][1], "bob");
  EXPECT_EQ(rows[0][2], content);
  EXPECT_FALSE(rows[0][3].empty());
  EXPECT_EQ(rows[1][2], "");
}

TEST_F(DemoBackend, MalformedSeedLineStopsIt) {
  for (const char* text : {"alice\n", "alice bob carol\n"}) {
    std::ofstream(seed) << text;
    pid_t pid = Spawn(
        {DEMO_BACKEND_PATH, "--port", std::to_string(UnusedPort()), "--db", db, "--seed", seed});
    ASSERT_GT(pid, 0);
    int status = WaitExit(pid, 10s);
    if (status == -1) kill(pid, SIGKILL), WaitExit(pid, 5s);
    EXPECT_EQ(status, 1) << text;
  }
}

}  // namespace
