// Runs the demo backend binary on a free port with a fresh database and asks it through the
// relay's own call functions.

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <iterator>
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

// Runs the link's setup during static initialization, before any test starts; the comma expression
// exists to give the constant a value.
const bool kLinkReady = (servegrpc::InitBackendLink(), true);

using testing_support::RunCall;

// `log`, when given, is the file that takes the process's standard error.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log = "") {
  // The pointers borrow the strings in `args`, which outlive the spawn call. The list must end in
  // a null pointer, and its first entry must be a path, as posix_spawn does not search PATH.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!log.empty()) {
    // O_TRUNC empties the file for each process, so a log shared by several runs holds the last
    // one's output alone.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits at most `bound` for the process to end; its exit status, or -1 if it is still running.
int WaitExit(pid_t pid, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    // A process ended by a signal gives 128, which keeps it apart from -1 for one still running. A
    // successful wait also reaps the process, so its pid must not be waited for again.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    // Checked after waitpid, so even a bound of zero looks at the process once.
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

using testing_support::UnusedPort;

// Probes with a real connection and drops it at once; true means that something listens on the
// port.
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

// Gives each test its own directory, database and seed path, and at most one running server.
// `server` stays -1 until Serve() has spawned one, and TearDown() relies on that.
class DemoBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/demo-backend-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    db = (dir / "graph.db").string();
    seed = (dir / "seed.txt").string();
  }

  void TearDown() override {
    // Without this guard a test that never served would call kill(-1, ...), which signals every
    // process the user may signal.
    if (server > 0) {
      kill(server, SIGTERM);
      if (WaitExit(server, 5s) == -1) {
        // The server had 5 s to end on SIGTERM; the second wait reaps it after the forced kill.
        kill(server, SIGKILL);
        WaitExit(server, 5s);
      }
    }
    // The target is set through a free function and outlasts the fixture, so it must not keep
    // pointing at a server that has ended.
    servegrpc::SetBackendTarget("localhost:5001");
    fs::remove_all(dir);
  }

  // Serves `db` (seeded from `seed` when given) on a free port and points the calls at it.
  void Serve(bool seeded) {
    const int port = UnusedPort();
    std::vector<std::string> args = {DEMO_BACKEND_PATH, "--port", std::to_string(port), "--db", db};
    if (seeded) args.insert(args.end(), {"--seed", seed});
    server = Spawn(args, (dir / "serve.log").string());
    ASSERT_GT(server, 0);
    bool up = false;
    // WaitExit is both the pause between tries and the check for an early death: -1 means still
    // running. With 500 tries of 20 ms the server gets about 10 s to come up.
    for (int i = 0; i < 500 && !up; ++i) {
      up = Accepts(port);
      if (!up) {
        ASSERT_EQ(WaitExit(server, 20ms), -1) << "demo-backend ended early";
      }
    }
    ASSERT_TRUE(up) << "demo-backend did not come up on port " << port;
    servegrpc::SetBackendTarget("localhost:" + std::to_string(port));
  }

  // The two lists of one lookup, following then followers.
  static std::vector<std::vector<std::string>> Lists(const std::string& user) {
    auto result = RunCall(servegrpc::GetFollowingFollowersClient(user));
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(result.status.ok()) << user << ": " << result.status.error_message();
    std::vector<std::vector<std::string>> got;
    for (const auto& l : result.lists)
      got.emplace_back(l.useridslist().begin(), l.useridslist().end());
    return got;
  }

  fs::path dir;
  std::string db, seed;
  pid_t server = -1;
};

TEST_F(DemoBackend, SeedAskStoreAndReadBack) {
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // another process reads it. Its lines cover a comment, a blank line and surrounding spaces.
  std::ofstream(seed) << "# the demo graph\n"
                         "alice bob\n"
                         "\n"
                         "alice carol\n"
                         "  bob alice  \n"
                         "carol alice\n";
  // The sub-command adds one pair and exits.
  pid_t follow = Spawn({DEMO_BACKEND_PATH, "--db", db, "follow", "dave", "alice"});
  ASSERT_GT(follow, 0);
  // The sub-command must finish before the server seeds the same database: dave's pair is then
  // stored first, which is why he leads alice's followers in the cases below.
  ASSERT_EQ(WaitExit(follow, 10s), 0);

  ASSERT_NO_FATAL_FAILURE(Serve(true));

  const struct {
    std::string user;
    std::vector<std::vector<std::string>> lists;  // following, then followers
  } cases[] = {
      {"alice", {{"bob", "carol"}, {"dave", "bob", "carol"}}},
      {"dave", {{"alice"}, {}}},
      {"nobody", {{}, {}}},
  };
  // An unknown user is no error: Lists() expects an OK status and two empty lists.
  for (const auto& c : cases) EXPECT_EQ(Lists(c.user), c.lists) << c.user;

  // Quotes, SQL text, a newline and a two-byte character must all come back byte for byte.
  const std::string content = "hi 'there'; DROP TABLE messages; --\n\xc3\xa9";
  ASSERT_TRUE(RunCall(servegrpc::SendMessageClient("alice", "bob", content)).ok());
  ASSERT_TRUE(RunCall(servegrpc::SendMessageClient("bob", "alice", "")).ok());

  sqlite3* conn = nullptr;
  // Opened read-only, since the server is still running on this database.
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
      // The byte count is asked for after the text, so it is the length of that UTF-8 form. A NULL
      // column becomes an empty string.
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
  // The time differs from run to run, so the test asks only that there is one.
  EXPECT_FALSE(rows[0][3].empty());
  EXPECT_EQ(rows[1][2], "");
}

TEST_F(DemoBackend, MalformedSeedLineStopsIt) {
  // One name and three names: a seed line needs exactly two.
  for (const char* text : {"alice\n", "alice bob carol\n"}) {
    std::ofstream(seed) << text;
    pid_t pid = Spawn(
        {DEMO_BACKEND_PATH, "--port", std::to_string(UnusedPort()), "--db", db, "--seed", seed});
    ASSERT_GT(pid, 0);
    int status = WaitExit(pid, 10s);
    // A process still running after 10 s took the bad seed; it is killed so that it does not
    // outlive the test, and the check below then fails on -1.
    if (status == -1) kill(pid, SIGKILL), WaitExit(pid, 5s);
    EXPECT_EQ(status, 1) << text;
  }
}

// Protobuf refuses a string that is not UTF-8, so such an ID is never stored, and one that an
// older database holds is left out of the answer rather than spoiling every lookup that lists it.
TEST_F(DemoBackend, IDsThatAreNotUtf8AreRefusedAndNeverAnswered) {
  // Each ID stands beside its form in the log, where a bad byte is written as four plain
  // characters and readable ones such as "ab" stay as they are.
  const std::pair<const char*, const char*> badIDs[] = {
      {"\xff", "\\xff"},
      {"ab\xc3", "ab\\xc3"},                // a sequence cut short
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"\xc0\xaf", "\\xc0\\xaf"},           // an overlong form
  };
  const std::string log = (dir / "follow.log").string();
  for (const auto& [id, logged] : badIDs) {
    // Each bad ID is tried in both places, as follower and as followee.
    for (const bool asFollower : {true, false}) {
      pid_t follow = Spawn({DEMO_BACKEND_PATH, "--db", db, "follow", asFollower ? id : "bob",
                            asFollower ? "bob" : id},
                           log);
      ASSERT_GT(follow, 0);
      EXPECT_EQ(WaitExit(follow, 10s), 1) << logged;
      const std::string text = ReadAll(log);
      EXPECT_NE(text.find(std::string("follow: user ID \"") + logged + "\" is not valid UTF-8"),
                std::string::npos)
          << text;
    }
  }
  std::ofstream(seed) << "alice bob\n\xff bob\n";
  pid_t seeding = Spawn(
      {DEMO_BACKEND_PATH, "--port", std::to_string(UnusedPort()), "--db", db, "--seed", seed}, log);
  ASSERT_GT(seeding, 0);
  const int status = WaitExit(seeding, 10s);
  if (status == -1) kill(seeding, SIGKILL), WaitExit(seeding, 5s);
  EXPECT_EQ(status, 1);
  EXPECT_NE(ReadAll(log).find("line 2: user ID \"\\xff\" is not valid UTF-8"), std::string::npos)
      << ReadAll(log);

  // A database written before IDs were checked.
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // Nothing here creates the table, so this relies on the earlier runs having left it in the
  // database.
  ASSERT_EQ(
      sqlite3_prepare_v2(conn, "INSERT OR IGNORE INTO follows (follower, followee) VALUES (?1, ?2)",
                         -1, &stmt, nullptr),
      SQLITE_OK);
  for (const auto& [follower, followee] : std::vector<std::pair<std::string, std::string>>{
           {"alice", "bob"}, {"\xff", "bob"}, {"bob", "\xed\xa0\x80"}, {"bob", "carol"}}) {
    // SQLITE_STATIC makes SQLite keep the pointer without a copy; the strings live in the loop's
    // vector until the step has used them.
    sqlite3_bind_text(stmt, 1, follower.data(), static_cast<int>(follower.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, followee.data(), static_cast<int>(followee.size()), SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    // A statement must be reset before new values can be bound to it.
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);

  ASSERT_NO_FATAL_FAILURE(Serve(false));
  // Bob has two stored followees and two stored followers, one of each unreadable as UTF-8, so one
  // name is left in each list.
  EXPECT_EQ(Lists("bob"), (std::vector<std::vector<std::string>>{{"carol"}, {"alice"}}));
  EXPECT_NE(
      ReadAll((dir / "serve.log").string())
          .find("GetUserFollowingFollowers bob: skipping stored ID \"\\xff\", not valid UTF-8"),
      std::string::npos);
}

}  // namespace
